// The report file is judged by the file it would write, not by the name
// typed: a second name of an input (a case twin, a hard link, a symbolic
// link), a file of a table's family or a control file is refused, and then
// nothing in the directory is created or changed.  A name that passes is
// matched as an input's name is, and a target that is not a regular file is
// opened without waiting for it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/harness.h"

using namespace fixtures;
using harness::TempDir;
using harness::differences;

namespace {

namespace fs = std::filesystem;

const std::string help = harness::help;

// Everything below root: kind, bytes, size, modification time and, for a
// symbolic link, its target.
struct Entry {
    unsigned mode = 0;
    Bytes bytes;
    long long size = 0;
    long long mtime_ns = 0;
    nlink_t links = 0;
    std::string target;
    bool operator==(const Entry& o) const {
        return mode == o.mode && bytes == o.bytes && size == o.size && mtime_ns == o.mtime_ns &&
               links == o.links && target == o.target;
    }
};

std::map<std::string, Entry> snapshot(const std::string& root) {
    std::map<std::string, Entry> all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        Entry s;
        s.mode = st.st_mode & S_IFMT;
        if (!S_ISDIR(st.st_mode)) {
            s.size = st.st_size;
            s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            s.links = st.st_nlink;
        }
        if (S_ISREG(st.st_mode)) s.bytes = read_file(e.path().string());
        if (S_ISLNK(st.st_mode)) s.target = fs::read_symlink(e.path()).string();
        all[fs::relative(e.path(), root).string()] = s;
    }
    return all;
}

// A lock directory C:\DATA with a table and its primary index, and the
// network control file in N:\; around them second names of each.
struct Site {
    TempDir t;
    Site() {
        t.write("data/PDOXUSRS.LCK",
                BlockLockFile().net_dir("N:\\").table("CUST", block({record_lock(12, 3, 41)})).build());
        t.write("net/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
        t.write("data/CUST.DB", TableHeader(12).field("Id", 3, 2).build());
        t.write("data/CHECK.PX", Bytes(300, 0x5A));
        t.write("data/other.txt", Bytes(100, 'o'));
        link("data/other.txt", "data/other-link.txt");
        link("net/PDOXUSRS.NET", "data/net-link.txt");
        link("data/CUST.DB", "data/cust-link.txt");
        symlink("../net/PDOXUSRS.NET", "data/net-sym.txt");
        symlink("CUST.DB", "data/cust-sym.txt");
        symlink("net-sym.txt", "data/chain.txt");
        symlink("NEWT.DB", "data/dangling.txt");
        symlink(t / "data/PDOXUSRS.LCK", "data/lock-sym.txt");
    }
    void link(const std::string& from, const std::string& to) const {
        EXPECT_EQ(::link((t / from).c_str(), (t / to).c_str()), 0) << to;
    }
    void symlink(const std::string& target, const std::string& at) const {
        EXPECT_EQ(::symlink(target.c_str(), (t / at).c_str()), 0) << at;
    }
    std::string drives() const { return "C=" + t.path() + ";N=" + (t / "net"); }
    harness::Result run(const std::string& report) const {
        return harness::run({"-q", "data", report}, t.path(), drives());
    }
};

const std::string full_report = "\nOpened C:\\DATA\\PDOXUSRS.LCK\nNetfile directory is = N:\\\n"
                                "Opened N:\\PDOXUSRS.NET\n" +
                                harness::table_line(0, "CUST") +
                                harness::lock_line(12, "ALICE", "Record Lock on record number 41");

}  // namespace

TEST(ReportTarget, RefusedNamesCreateAndChangeNothing) {
    Site s;
    const std::vector<std::string> refused{
        // The lock file itself, and its case twin beside it.
        "data/PDOXUSRS.LCK", "data/pdoxusrs.lck", "C:\\DATA\\pdoxusrs.LCK", s.t / "data/PdoxUsrs.Lck",
        // Existing members of a table's family, in any case.
        "data/CHECK.PX", "data/check.px", "data/Cust.db",
        // Names of those kinds that do not exist yet.
        "data/new.lck", "data/NEW.NET", "new.db", "new.PX", "new.mb", "new.Val", "new.tv", "new.FAM", "new.dro",
        "new.X0a", "new.yFF", "new.XG0", "new.yg9", "new.Y1F",
        // Trailing dots and spaces, which Windows drops.
        "data/CUST.DB.", "data/CUST.DB ", "new.PX. .",
        // Second names: hard links to the network control file, to a table
        // and to a file of no kind at all.
        "data/net-link.txt", "data/cust-link.txt", "data/other-link.txt", "data/OTHER.TXT",
        // Symbolic links to an input, directly, through another link, to a
        // family name that does not exist yet, and to the lock file.
        "data/net-sym.txt", "data/cust-sym.txt", "data/chain.txt", "data/dangling.txt", "data/lock-sym.txt"};
    const auto before = snapshot(s.t.path());
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        const harness::Result r = s.run(name);
        EXPECT_EQ(r.out, "Error: unable to open output file " + name + "\n" + help);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(differences(before, snapshot(s.t.path())), "");
    }
}

TEST(ReportTarget, AllowedNamesAreWrittenWhereTheyMatch) {
    const struct {
        std::string arg;
        std::string written;  // the file that receives the report, relative
    } cases[] = {
        {"new.txt", "new.txt"},
        // An existing file whose name differs only in case is the one written.
        {"data/STALE.TXT", "data/stale.txt"},
        {"DATA\\Stale.Txt", "data/stale.txt"},
        {"C:\\DATA\\STALE.TXT", "data/stale.txt"},
        // Near the refused extensions, but not of them.
        {"new.x0", "new.x0"},
        {"new.XGG", "new.XGG"},
        {"new.xg", "new.xg"},
        {"new.dbf", "new.dbf"},
        {"new.X0G", "new.X0G"},
        {"LCK", "LCK"},
        // A symbolic link to a file of no kind.
        {"data/to-stale.txt", "data/stale.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        Site s;
        s.t.write("data/stale.txt", Bytes(5000, 'x'));
        s.symlink("stale.txt", "data/to-stale.txt");
        auto before = snapshot(s.t.path());
        const harness::Result r = s.run(c.arg);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_text(s.t / c.written), full_report);
        auto after = snapshot(s.t.path());
        before.erase(c.written);
        after.erase(c.written);
        EXPECT_EQ(differences(before, after), "");
    }
}

// A target that is not a regular file is written without being emptied or
// judged by its name; one that cannot take the report at once is refused,
// with the system's reason, and never waited for.
TEST(ReportTarget, TargetsThatAreNotRegularFiles) {
    Site s;
    s.symlink("/dev/null", "data/null.txt");
    for (const std::string& name : {std::string("/dev/null"), std::string("data/null.txt")}) {
        SCOPED_TRACE(name);
        const harness::Result r = s.run(name);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }

    ASSERT_EQ(::mkfifo((s.t / "data/pipe.txt").c_str(), 0600), 0);
    const auto before = snapshot(s.t.path());
    harness::Result r = s.run("data/pipe.txt");
    EXPECT_EQ(r.out, "Error: unable to open output file data/pipe.txt\n" + help);
    EXPECT_EQ(r.err, "korvane: data/pipe.txt: No such device or address\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(differences(before, snapshot(s.t.path())), "");

    // With a reader, the report goes through the FIFO (it fits in its buffer).
    const int reader = ::open((s.t / "data/pipe.txt").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    r = s.run("data/pipe.txt");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(reader);
    EXPECT_EQ(got, full_report);
}

// A directory that does not exist or is not mapped gives the system's reason.
TEST(ReportTarget, UnreachableTargets) {
    Site s;
    const struct {
        std::string name;
        std::string reason;
    } cases[] = {
        {"missing/new.txt", "No such file or directory"},
        {"X:\\new.txt", "No such file or directory"},
        {"data", "Is a directory"},
        {"data/", "Is a directory"},
    };
    const auto before = snapshot(s.t.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const harness::Result r = s.run(c.name);
        EXPECT_EQ(r.out, "Error: unable to open output file " + c.name + "\n" + help);
        EXPECT_EQ(r.err, "korvane: " + c.name + ": " + c.reason + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(differences(before, snapshot(s.t.path())), "");
    }
}
