// A file's identity is its device and its index together: two files with
// the same inode number on two file systems are two files, for the host
// layer's comparison, for the report file beside the lock file it reads,
// and for the scan's guard against walking a directory twice.  The two file
// systems are two fresh tmpfs mounts in a mount namespace of a child
// process's own (as root), whose first files get the same inode number.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/harness.h"

using namespace fixtures;
using harness::TempDir;

namespace {

namespace platform = korvane::platform;

// What the child saw, one fact a line, or "skip: REASON".
std::string in_two_file_systems(const TempDir& t) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: no mount namespace of its own: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("skip: mounts not private: ") + std::strerror(errno);
    for (const char* dir : {"a", "b"}) {
        const std::string at = t.mkdir(dir);
        if (::mount("korvane-test", at.c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("skip: no tmpfs: ") + std::strerror(errno);
    }
    // The first file of each: the lock file in a, the report file in b.
    const Bytes lock = BlockLockFile().table("ORDERS", block({record_lock(12, 3, 42)})).build();
    t.write("a/PDOXUSRS.LCK", lock);
    t.write("b/report.txt", Bytes(10, 'x'));
    t.write("b/PDOXUSRS.LCK", lock);
    struct stat sa {}, sb {};
    if (::stat((t / "a/PDOXUSRS.LCK").c_str(), &sa) != 0 || ::stat((t / "b/report.txt").c_str(), &sb) != 0)
        return std::string("skip: stat: ") + std::strerror(errno);
    if (sa.st_ino != sb.st_ino || sa.st_dev == sb.st_dev)
        return "skip: the two tmpfs mounts gave their first files inodes " + std::to_string(sa.st_ino) + " and " +
               std::to_string(sb.st_ino);
    std::string seen;

    platform::EntryType type;
    platform::FileId ia, ib, ia2;
    std::string reason;
    const bool got = platform::stat_path(t / "a/PDOXUSRS.LCK", type, ia, reason) &&
                     platform::stat_path(t / "b/report.txt", type, ib, reason) &&
                     platform::stat_path(t / "a/PDOXUSRS.LCK", type, ia2, reason);
    seen += std::string("identities ") + (!got ? "not taken: " + reason : ia == ib ? "equal" : ia == ia2 ? "differ" : "unstable") + "\n";

    const int fd = ::open((t / "a/PDOXUSRS.LCK").c_str(), O_RDONLY);
    seen += std::string("same_file across: ") + (platform::same_file(fd, t / "b/report.txt") ? "yes" : "no") + "\n";
    seen += std::string("same_file itself: ") + (platform::same_file(fd, t / "a/PDOXUSRS.LCK") ? "yes" : "no") + "\n";
    ::close(fd);

    const harness::Result r = harness::run({"-q", "a", "b\\report.txt"}, t.path(), "C=" + t.path());
    const std::string written = read_text(t / "b/report.txt");
    const harness::Result shown = harness::run({"-q", "a"}, t.path(), "C=" + t.path());
    seen += "report: status " + std::to_string(r.status) + ", " +
            (written == shown.out && !written.empty() ? "written" : "not written: " + written.substr(0, 80) + r.err) + "\n";

    const harness::Result s = harness::run({"--scan", "--json", "."}, t.path(), "C=" + t.path());
    std::string lock_files;
    try {
        const nlohmann::json doc = nlohmann::json::parse(s.out);
        for (const auto& l : doc.at("lock_files")) lock_files += " " + harness::with_dir_as_t(l.at("path"), t.path());
    } catch (const std::exception& e) {
        lock_files = std::string(" none: ") + e.what() + ": " + s.out.substr(0, 200);
    }
    seen += "scan:" + lock_files + "\n";
    return seen;
}

TEST(FileIdentity, SameInodeOnTwoFileSystemsIsTwoFiles) {
    KORVANE_NOT_UNDER_VALGRIND();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount two tmpfs file systems in a mount namespace";
    TempDir t;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        const std::string seen = in_two_file_systems(t);
        for (std::size_t done = 0; done < seen.size();) {
            const ssize_t n = ::write(fds[1], seen.data() + done, seen.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string seen;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (seen.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << seen.substr(6);
    EXPECT_EQ(seen, "identities differ\n"
                    "same_file across: no\n"
                    "same_file itself: yes\n"
                    "report: status 0, written\n"
                    "scan: {T}/a/PDOXUSRS.LCK {T}/b/PDOXUSRS.LCK\n");
}

}  // namespace
