// Lock files built to hurt: a lock block whose runs lead back to an entry
// already listed, names that carry terminal escapes, a report stream that
// fails part-way, and a record-format file whose records add up past 2^31
// bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include "driver/driver.h"
#include "support/harness.h"

using namespace fixtures;
using harness::lock_line;
using harness::TempDir;
using harness::table_line;

namespace {

const char* const cycle_notice = "korvane: a lock block leads back to an entry already listed; its walk ends there\n";

// One record lock at 24 whose first run ends right after it; the second
// run is said to begin at 24 again, so the walk would list the same entry
// up to 65,535 times.
LockBlock cycling_block() {
    LockBlock b = block({record_lock(12, 3, 42)});
    b.resume_offset = 24 - 6;
    b.entry_count = 0xFFFF;
    return b;
}

TEST(Damage, LockBlockThatLeadsBackEndsThereOncePerRun) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string report;
    };
    const std::string one = lock_line(12, "Unknown", "Record Lock on record number 42");
    const std::vector<Case> cases = {
        {"every table that points at the block lists its entry once",
         {"-q", "data"},
         "\nOpened C:\\DATA\\PDOXUSRS.LCK\nNetfile directory is = \n" + table_line(0, "ORDERS") + one +
             table_line(1, "CUST") + one + table_line(2, "ITEMS") +
             lock_line(7, "Unknown", "Record Lock on record number 9")},
        {"the walk goes on after it, with -T too",
         {"-q", "-T", "data"},
         "\nOpened C:\\DATA\\PDOXUSRS.LCK\nNetfile directory is = \n" + table_line(0, "ORDERS") +
             table_line(1, "CUST") + table_line(2, "ITEMS")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        Table cust{"CUST", {}, 2};  // the lock block of ORDERS, at block 2
        t.write("data/PDOXUSRS.LCK", BlockLockFile()
                                          .table("ORDERS", cycling_block())
                                          .table(cust)
                                          .table("ITEMS", block({record_lock(7, 1, 9)}))
                                          .build());
        const harness::Result r = harness::run(c.args, t.path(), "C=" + t.path());
        EXPECT_EQ(r.out, c.report);
        // -T leaves the record locks out, but the walk still meets the cycle.
        EXPECT_EQ(r.err, cycle_notice);
        EXPECT_EQ(r.status, 0);
    }
}

#ifndef _WIN32

std::string read_all_fd(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}

// A lock file whose table name, user-facing texts and net-file directory
// carry escape sequences, BEL, CR and DEL.
const std::string evil_table = std::string("A\x1b[2J\x07") + "B\rC\x7f";
const std::string evil_net = "N:\\\x1b]0;owned\x07\\";

Bytes evil_lock() {
    return BlockLockFile()
        .net_dir(evil_net)
        .table(evil_table, block({table_lock(12, 3, 0x67, "X\x1b[K")}))
        .build();
}

TEST(Damage, ControlBytesFromFilesReachATerminalAsQuestionMarks) {
    TempDir t;
    t.write("data/PDOXUSRS.LCK", evil_lock());

    // On a terminal: every control byte of a text from the file is "?".
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
    std::FILE* tty = ::fdopen(slave, "w");
    ASSERT_NE(tty, nullptr);
    std::FILE* err = harness::scratch_stream();
    const std::string drives = "C=" + t.path();
    ::setenv("KORVANE_DRIVES", drives.c_str(), 1);
    const std::string cwd = t.path();
    const std::vector<const char*> argv{"korvane", "-q", "data", nullptr};
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    const int status = korvane::run(3, argv.data(), tty, err);
    ASSERT_EQ(::chdir(old), 0);
    ::unsetenv("KORVANE_DRIVES");
    std::fclose(tty);
    std::fclose(err);
    const int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    const std::string shown = read_all_fd(master);
    ::close(master);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shown, "\nOpened C:\\DATA\\PDOXUSRS.LCK\n"
                     "Netfile directory is = N:\\?]0;owned?\\\n"
                     "Unable to open netfile in directory N:\\?]0;owned?\\\n" +
                         table_line(0, "A?[2J?B?C?") + lock_line(12, "Unknown", "WL on X?[K"));

    // To a pipe or a file the bytes stay exactly as they are.
    const harness::Result r = harness::run({"-q", "data"}, t.path(), "C=" + t.path());
    EXPECT_EQ(r.out, "\nOpened C:\\DATA\\PDOXUSRS.LCK\nNetfile directory is = " + evil_net +
                         "\nUnable to open netfile in directory " + evil_net + "\n" + table_line(0, evil_table) +
                         lock_line(12, "Unknown", "WL on X\x1b[K"));
}

TEST(Damage, AFailedReportStreamEndsTheRunAtOnce) {
    // Far more than one buffer of report lines before a last table whose
    // cycling lock block would say so on standard error: a run that walked
    // on after the failed write would reach it.
    std::vector<Entry> many;
    for (int i = 0; i < 3000; ++i) many.push_back(record_lock(12, 3, i));
    LockBlock big = block(many);
    TempDir t;
    t.write("data/PDOXUSRS.LCK",
            BlockLockFile().table("ORDERS", big).table("LAST", cycling_block()).build());
    t.write("data/report.txt", Bytes{});
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr) << "no /dev/full";
    std::FILE* err = harness::scratch_stream();
    struct Form {
        const char* what;
        std::vector<const char*> argv;
    };
    // Standard output on a full device, and the report going to it as a file.
    const std::vector<Form> forms = {
        {"standard output", {"korvane", "-q", "data", nullptr}},
        {"report file", {"korvane", "-q", "data", "/dev/full", nullptr}},
    };
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(t.path().c_str()), 0);
    const std::string drives = "C=" + t.path();
    ::setenv("KORVANE_DRIVES", drives.c_str(), 1);
    for (const Form& f : forms) {
        SCOPED_TRACE(f.what);
        std::FILE* e = harness::scratch_stream();
        std::FILE* out = f.argv.size() == 4 ? full : harness::scratch_stream();
        const int status = korvane::run(static_cast<int>(f.argv.size() - 1), f.argv.data(), out, e);
        std::fflush(e);
        std::rewind(e);
        char buf[512] = {};
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, e);
        const std::string said(buf, n);
        std::fclose(e);
        if (out != full) std::fclose(out);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(said.find("a lock block leads back"), std::string::npos) << said;
        EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    }
    ::unsetenv("KORVANE_DRIVES");
    ASSERT_EQ(::chdir(old), 0);
    std::fclose(full);
    std::fclose(err);
}

// A directory for a file too large to keep in memory: made on disk below
// the first of $TMPDIR, /var/tmp and /tmp that is not a file system held in
// memory and has room for the file and 512 MiB more, and removed with
// everything in it however the test ends (a failed assertion returns
// through its destructor too).  path() is empty when no place had room.
class DiskScratchDir {
public:
    explicit DiskScratchDir(unsigned long long bytes) {
        std::vector<std::string> bases;
        if (const char* t = std::getenv("TMPDIR"); t && *t) bases.push_back(t);
        bases.push_back("/var/tmp");
        bases.push_back("/tmp");
        for (const std::string& base : bases) {
            tried_ += (tried_.empty() ? "" : ", ") + base;
            struct statvfs vfs {};
            if (in_memory(base) || ::statvfs(base.c_str(), &vfs) != 0 ||
                static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < bytes + (512ULL << 20))
                continue;
            std::string tmpl = base + "/korvane-big-XXXXXX";
            if (::mkdtemp(tmpl.data())) {
                path_ = tmpl;
                return;
            }
        }
    }
    ~DiskScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    DiskScratchDir(const DiskScratchDir&) = delete;
    DiskScratchDir& operator=(const DiskScratchDir&) = delete;
    const std::string& path() const { return path_; }
    const std::string& tried() const { return tried_; }  // the places looked at
    static bool in_memory(const std::string& dir) {
#ifdef __linux__
        constexpr long tmpfs = 0x01021994, ramfs = 0x858458f6;
        struct statfs fs {};
        return ::statfs(dir.c_str(), &fs) == 0 && (fs.f_type == tmpfs || fs.f_type == ramfs);
#else
        (void)dir;
        return false;
#endif
    }

private:
    std::string path_, tried_;
};

// The scratch directory of the 2 GiB file is on disk, and is gone with
// what was written in it after a test that ends (a failed assertion ends it
// early the same way) and after one that throws.
TEST(Damage, ScratchDirectoryOfTheLargeFileIsOnDiskAndGoesOnEveryPath) {
    std::string seen;
    const auto a_test_that_ends = [&] {
        DiskScratchDir d(1 << 20);
        ASSERT_FALSE(d.path().empty()) << "no room on disk in " << d.tried();
        seen = d.path();
        fixtures::write_file(seen + "/PDOXUSRS.LCK", Bytes(4096, 0x23));
        EXPECT_FALSE(DiskScratchDir::in_memory(seen)) << seen;
    };
    a_test_that_ends();
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(std::filesystem::exists(seen)) << seen;
    seen.clear();
    EXPECT_THROW(
        {
            DiskScratchDir d(1 << 20);
            seen = d.path();
            fixtures::write_file(seen + "/PDOXUSRS.LCK", Bytes(4096, 0x23));
            throw std::runtime_error("the test failed");
        },
        std::runtime_error);
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(std::filesystem::exists(seen)) << seen;
}

// The position of this process's open descriptor on path, once one is open
// and has been read from; -1 while there is none.
long long read_position_of(const std::string& path) {
    for (int fd = 3; fd < 1024; ++fd) {
        char link[4096];
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
        if (n <= 0 || std::string(link, static_cast<std::size_t>(n)) != path) continue;
        std::FILE* info = std::fopen(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), "r");
        if (!info) continue;
        long long pos = -1;
        if (std::fscanf(info, "pos: %lld", &pos) != 1) pos = -1;
        std::fclose(info);
        if (pos > 0) return pos;
    }
    return -1;
}

// The records of a record-format file add up past 2^31 bytes while it is
// read: the file is just under 2 GiB when the run measures it, and grows by
// three records once the run has begun to read.  65,539 records of 32,767
// bytes against a records length of 0x7FFFFFFF: a total kept in 32 bits
// wraps negative with the last record and reads on past the end of the file.
TEST(Damage, RecordTotalsPastTwoGigabytesWhileTheFileGrows) {
    if (const char* p = std::getenv("LD_PRELOAD"); p && std::string(p).find("vgpreload") != std::string::npos)
        GTEST_SKIP() << "2 GiB of reads are too slow under valgrind";
    constexpr unsigned long long record_size = 32767, at_start = 65536, records = 65539;
    constexpr unsigned long long file_size = 94 + record_size * records;
    const DiskScratchDir root(file_size);
    if (root.path().empty()) GTEST_SKIP() << "no room on disk for a 2 GiB file in " << root.tried();
    const std::string path = root.path() + "/PDOXUSRS.LCK";
    const Bytes rec = raw_record(static_cast<unsigned>(record_size), 0x00, 5, "ALICE").bytes;
    std::vector<std::uint8_t> chunk;
    for (int i = 0; i < 256; ++i) chunk.insert(chunk.end(), rec.begin(), rec.end());
    {
        Bytes header = RecordLockFile().records_length(0x7FFFFFFF).build();
        header.resize(94);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(header.data(), 1, header.size(), f), header.size());
        for (unsigned long long left = at_start; left > 0;) {
            const unsigned long long n = left < 256 ? left : 256;
            ASSERT_EQ(std::fwrite(chunk.data(), 1, n * record_size, f), n * record_size);
            left -= n;
        }
        ASSERT_EQ(std::fclose(f), 0);
    }
    // The writer: three more records once the run has begun to read.
    std::thread writer([&] {
        while (read_position_of(path) < 0) std::this_thread::yield();
        std::FILE* f = std::fopen(path.c_str(), "ab");
        if (!f) return;
        std::fwrite(chunk.data(), 1, (records - at_start) * record_size, f);
        std::fclose(f);
    });
    std::FILE* out = harness::scratch_stream();
    std::FILE* err = harness::scratch_stream();
    const std::vector<const char*> argv{"korvane", "-q", "-R", path.c_str(), nullptr};
    const int status = korvane::run(4, argv.data(), out, err);
    writer.join();
    std::fflush(out);
    if (std::fseek(out, -200, SEEK_END) != 0) std::rewind(out);
    char tail[201] = {};
    const std::size_t n = std::fread(tail, 1, 200, out);
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(status, 0);
    const std::string last(tail, n);
    // The last numbered line and its lock line, and no error after them.
    // The record counter is 16-bit: record 65,539 is numbered 3.
    char want[128];
    std::snprintf(want, sizeof want, "%3d %-25s\n", static_cast<int>((records - 1) % 65536 + 1), "PDOXUSRS");
    const std::string end = std::string(want) + lock_line(5, "ALICE", "     UNKNOWN lockblock type 7FFF");
    ASSERT_GE(last.size(), end.size()) << last;
    EXPECT_EQ(last.substr(last.size() - end.size()), end) << last;
}

#endif

}  // namespace

namespace {

// Notes on standard error about the files around the lock file: each table
// file that does not open once, and a network control file that holds none
// of the sessions that hold locks.
TEST(Notes, NeighboursThatDoNotFitAreSaidOnce) {
    struct Case {
        const char* what;
        Bytes lock;
        std::string err;
    };
    const Bytes key = key_short(5);
    const std::vector<Case> cases = {
        {"a missing table file, twice",
         BlockLockFile().net_dir("N:\\").table("ORDERS", block({group_lock(12, 3, key), group_lock(12, 3, key)})).build(),
         "korvane: C:\\DATA\\ORDERS.DB ({T}/data/ORDERS.DB): No such file or directory\n"},
        {"no lock's session in the network control file",
         BlockLockFile().net_dir("N:\\").table("ORDERS", block({record_lock(7, 5, 1), record_lock(8, 6, 2)})).build(),
         "korvane: N:\\PDOXUSRS.NET holds none of the sessions that hold the locks of this lock file\n"},
        {"one lock's session there",
         BlockLockFile().net_dir("N:\\").table("ORDERS", block({record_lock(7, 5, 1), record_lock(12, 3, 2)})).build(),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        t.write("data/PDOXUSRS.LCK", c.lock);
        t.write("net/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
        const harness::Result r = harness::run({"-q", "data"}, t.path(), "C=" + t.path() + ";N=" + t / "net");
        EXPECT_EQ(harness::with_dir_as_t(r.err, t.path()), c.err);
        EXPECT_EQ(r.status, 0);
    }
}

}  // namespace
