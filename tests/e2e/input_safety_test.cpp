// What Korvane reads it never writes to: run with standard descriptors
// closed, the lock file does not take their place; every input is opened for
// reading only, so a file or a whole mount that grants only reading gives
// the same report; and a FIFO named like a table is never opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.h"

using namespace fixtures;
using harness::TempDir;

namespace {

namespace fs = std::filesystem;

std::string golden(const std::string& name) {
    return read_text(std::string(KORVANE_SOURCE_DIR) + "/tests/golden/" + name);
}

struct FileState {
    Bytes bytes;
    long long size = 0;
    long long mtime_ns = 0;
    bool operator==(const FileState& o) const {
        return bytes == o.bytes && size == o.size && mtime_ns == o.mtime_ns;
    }
};

// Every regular file below root: bytes, size, modification time.
std::map<std::string, FileState> files_below(const std::string& root) {
    std::map<std::string, FileState> all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        FileState s;
        s.bytes = read_file(e.path().string());
        s.size = st.st_size;
        s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        all[fs::relative(e.path(), root).string()] = s;
    }
    return all;
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs argv (argv[0] the program, found on PATH) from cwd with the drive map
// drives; each descriptor in closed (0, 1, 2) is closed in the child before
// the exec, the others lead to files read back afterwards (standard input
// to /dev/null).
Outcome spawn(std::vector<std::string> argv, const std::string& cwd, const std::string& drives,
              const std::vector<int>& closed = {}) {
    TempDir tmp;
    const std::string out_path = tmp / "out", err_path = tmp / "err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) _exit(126);
        ::setenv("KORVANE_DRIVES", drives.c_str(), 1);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        if (::dup2(in, 0) != 0 || ::dup2(out, 1) != 1 || ::dup2(err, 2) != 2) _exit(126);
        for (int fd : {in, out, err})
            if (fd > 2) ::close(fd);
        for (int fd : closed) ::close(fd);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    Outcome o;
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return o;
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    o.out = read_text(out_path);
    o.err = read_text(err_path);
    return o;
}

bool closes(const std::vector<int>& closed, int fd) {
    for (int c : closed)
        if (c == fd) return true;
    return false;
}

}  // namespace

// A closed descriptor is opened on the null device before the lock file is
// opened: the lock file never becomes standard output, the report is never
// written into it, and the run ends as it would have.
TEST(InputSafety, ClosedStandardDescriptors) {
    KORVANE_NEEDS_REALDATA();
    const struct {
        const char* what;  // as a shell would write it
        std::vector<int> closed;
    } cases[] = {
        {">&-", {1}},
        {"<&-", {0}},
        {"2>&-", {2}},
        {"<&- >&- 2>&-", {0, 1, 2}},
    };
    for (bool to_file : {false, true}) {
        std::vector<std::string> argv{KORVANE_BINARY, "-q", "site3"};
        if (to_file) argv.push_back("report.txt");
        // The run with every descriptor open, to compare with.
        Outcome want;
        std::string want_report;
        {
            TempDir t;
            t.copy_realdata("site3", "site3");
            want = spawn(argv, t.path(), "C=" + t.path());
            want.err = harness::with_dir_as_t(want.err, t.path());
            if (to_file) want_report = read_text(t / "report.txt");
        }
        ASSERT_EQ(want.status, 0);
        if (to_file)
            ASSERT_NE(want_report, "");
        else
            ASSERT_EQ(want.out, golden("site3_pdoxusrs.txt"));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (to_file ? ", report file" : ""));
            TempDir t;
            t.copy_realdata("site3", "site3");
            const auto before = files_below(t.path());
            const Outcome o = spawn(argv, t.path(), "C=" + t.path(), c.closed);
            EXPECT_EQ(o.status, want.status);
            if (!closes(c.closed, 1)) {
                EXPECT_EQ(o.out, want.out);
            }
            if (!closes(c.closed, 2)) {
                EXPECT_EQ(harness::with_dir_as_t(o.err, t.path()), want.err);
            }
            auto after = files_below(t.path());
            if (to_file) {
                EXPECT_EQ(read_text(t / "report.txt"), want_report);
                after.erase("report.txt");
            }
            EXPECT_EQ(after.size(), before.size());
            for (const auto& [name, state] : before) {
                auto it = after.find(name);
                ASSERT_NE(it, after.end()) << name;
                EXPECT_TRUE(it->second == state) << name << " changed";
            }
        }
    }
}

namespace {

// A copy of site1 (lock file and network control file) where every file
// grants only reading, to everyone.
struct ReadOnlySite {
    TempDir t;
    std::string drives;
    ReadOnlySite() {
        t.copy_realdata("site1", "site1");
        drives = "C=" + t.path() + ";P=" + (t / "site1");
        for (const auto& e : fs::recursive_directory_iterator(t.path())) {
            if (e.is_directory())
                fs::permissions(e.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
            else
                fs::permissions(e.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        }
        fs::permissions(t.path(), fs::perms::all, fs::perm_options::add);
    }
};

}  // namespace

TEST(InputSafety, FilesThatGrantOnlyReadingAsAnUnprivilegedUser) {
    KORVANE_NEEDS_REALDATA();
    ReadOnlySite s;
    const std::vector<std::string> as_nobody =
        ::geteuid() == 0 ? std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}
                         : std::vector<std::string>{};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> argv = as_nobody;
        argv.insert(argv.end(), tail.begin(), tail.end());
        return argv;
    };
    const std::string lock = s.t / "site1/PDOXUSRS.LCK", net = s.t / "site1/PDOXUSRS.NET";
    // The user reads both files and may write neither.
    const Outcome probe = spawn(with({"sh", "-c", "test -r \"$0\" && test -r \"$1\" && ! test -w \"$0\" && ! test -w "
                                                  "\"$1\" && test -x \"$2\"",
                                      lock, net, KORVANE_BINARY}),
                                "/", s.drives);
    if (probe.status != 0)
        GTEST_SKIP() << "no unprivileged user that reads but cannot write " << lock
                     << " (setpriv missing, or no permission): status " << probe.status;
    const auto before = files_below(s.t.path());
    const Outcome o = spawn(with({KORVANE_BINARY, "-q", "P:\\"}), s.t.path(), s.drives);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, golden("site1_pdoxusrs.txt"));
    EXPECT_TRUE(harness::only_notes_about_neighbours(o.err)) << o.err;
    EXPECT_TRUE(files_below(s.t.path()) == before);
}

// Even root cannot open a file for writing on a read-only mount.
TEST(InputSafety, ReadOnlyMount) {
    KORVANE_NEEDS_REALDATA();
    ReadOnlySite s;
    const std::string dir = s.t / "site1";
    // In a mount namespace of its own, the directory is bound read-only onto
    // itself; 77 says the machine does not allow it.
    const std::string script =
        "mount --bind \"$0\" \"$0\" 2>/dev/null && mount -o remount,ro,bind \"$0\" 2>/dev/null || exit 77\n"
        "if touch \"$0/probe\" 2>/dev/null; then exit 78; fi\n"
        "cd \"$1\" && exec \"$2\" -q 'P:\\'\n";
    const auto before = files_below(s.t.path());
    const Outcome o =
        spawn({"unshare", "-m", "--propagation", "private", "sh", "-c", script, dir, s.t.path(), KORVANE_BINARY},
              "/", s.drives);
    if (o.status == 77 || o.status == 126 || o.status == 127 || (o.status == 1 && o.out.empty()))
        GTEST_SKIP() << "no read-only bind mount here (unshare -m and mount): status " << o.status << " " << o.err;
    ASSERT_NE(o.status, 78) << "the bind mount was still writable";
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, golden("site1_pdoxusrs.txt"));
    EXPECT_TRUE(harness::only_notes_about_neighbours(o.err)) << o.err;
    EXPECT_TRUE(files_below(s.t.path()) == before);
}

// The system's own record of what was opened: the inputs are closed without
// having been written, and a FIFO named like a table is never opened.
TEST(InputSafety, NoInputIsOpenedForWritingAndNoFifoIsOpened) {
    TempDir t;
    t.write("data/PDOXUSRS.LCK",
            BlockLockFile()
                .net_dir("N:\\")
                .table("CUST", block({group_lock(12, 3, {0x80, 0x2A})}))
                .table("PIPE", block({group_lock(12, 3, {0x80, 0x2A})}))
                .build());
    t.write("net/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
    t.write("data/CUST.DB", TableHeader(12).field("Id", 3, 2).build());
    ASSERT_EQ(::mkfifo((t / "data/PIPE.DB").c_str(), 0644), 0);

    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    const std::uint32_t mask = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY | IN_ATTRIB;
    const int data_watch = ::inotify_add_watch(in, (t / "data").c_str(), mask);
    const int net_watch = ::inotify_add_watch(in, (t / "net").c_str(), mask);
    ASSERT_GE(data_watch, 0);
    ASSERT_GE(net_watch, 0);
    const harness::Result r = harness::run({"-q", "data"}, t.path(), "C=" + t.path() + ";N=" + (t / "net"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("PIPE.DB not available"), std::string::npos) << r.out;

    // name -> the events seen, in order: O open, R closed unwritten, W closed
    // written, M modified, A attributes changed.
    std::map<std::string, std::string> seen;
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            const std::string name = (e->wd == net_watch ? "net/" : "data/") + std::string(e->len ? e->name : "");
            if (e->mask & IN_OPEN) seen[name] += 'O';
            if (e->mask & IN_CLOSE_NOWRITE) seen[name] += 'R';
            if (e->mask & IN_CLOSE_WRITE) seen[name] += 'W';
            if (e->mask & IN_MODIFY) seen[name] += 'M';
            if (e->mask & IN_ATTRIB) seen[name] += 'A';
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(in);
    const std::map<std::string, std::string> expected{
        {"data/PDOXUSRS.LCK", "OR"}, {"data/CUST.DB", "OR"}, {"net/PDOXUSRS.NET", "OR"}};
    // Directories are listed to match names (an open of the directory itself).
    seen.erase("data/");
    seen.erase("net/");
    EXPECT_EQ(seen, expected);
}
