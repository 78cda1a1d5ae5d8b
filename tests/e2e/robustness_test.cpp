// Robustness end to end: lock files cut short at every boundary the walk
// crosses, a lock file truncated and regrown by another process while Korvane
// reads it, the real installations left exactly as they were, files held open
// and locked by another process, and hostile names that try to lead Korvane
// out of the lock file's directory or out of the mapped drives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/dos_text.h"
#include "support/harness.h"

using namespace fixtures;
using harness::Result;
using harness::TempDir;

namespace {

namespace fs = std::filesystem;

using harness::table_line;
using harness::lock_line;

// ---- The reference installation -----------------------------------------
// Block 0 the header, block 1 the table list, block 2 the lock block of
// ORDERS, block 3 the lock block of CUST.

const char* const opened = "\nOpened C:\\DATA\\PDOXUSRS.LCK\n";
const char* const net_opened = "Netfile directory is = N:\\\nOpened N:\\PDOXUSRS.NET\n";

Bytes reference_lock() {
    return BlockLockFile()
        .net_dir("N:\\")
        .table("ORDERS", block({record_lock(12, 3, 41), prevent_record_lock(12, 3, 42)}))
        .table("CUST", block({table_lock(7, 5, 0x67, "CUST")}))
        .build();
}

Bytes reference_net() { return NetFile(4).user(3, "ALICE", 12).user(5, "BOB", 7).build(); }

// Report lines up to and including the end of each table's lock block.
const std::string after_orders = table_line(0, "ORDERS") +
                                 lock_line(12, "ALICE", "Record Lock on record number 41") +
                                 lock_line(12, "ALICE", "Prevent Record Lock on record number 42");
const std::string full_report = std::string(opened) + net_opened + after_orders + table_line(1, "CUST") +
                                lock_line(7, "BOB", "WL on CUST");

struct Install {
    TempDir t;
    std::string lock_path;
    explicit Install(const Bytes& lock = reference_lock()) {
        lock_path = t.write("data/PDOXUSRS.LCK", lock);
        t.write("net/PDOXUSRS.NET", reference_net());
    }
    std::string drives() const { return "C=" + t.path() + ";N=" + (t / "net"); }
    Result run() const { return harness::run({"-q", "data"}, t.path(), drives()); }
};

// ---- Cut short -------------------------------------------------------------

TEST(Robustness, LockFileCutAtEachBoundaryEndsWithItsMessage) {
    const std::string help = harness::help;
    const Bytes whole = reference_lock();
    ASSERT_EQ(whole.size(), 4096u);
    const std::string head = std::string(opened) + net_opened;
    struct Case {
        std::size_t length;
        std::string out;
        int status;
    } cases[] = {
        {0, std::string(opened) + "Error: Zero byte file, no information.", 2},
        {1, std::string(opened) + "Error: File read error in header." + help, 1},
        {500, std::string(opened) + "Error: File read error in header." + help, 1},
        {1023, std::string(opened) + "Error: File read error in header." + help, 1},
        {1024, head + "Error: File read error in table block header.", 2},
        {1030, head + "Error: File read error in table block header.", 2},
        {1100, head + "Error: File read error in table list.", 2},
        {2047, head + "Error: File read error in table list.", 2},
        {2048, head + table_line(0, "ORDERS") + "Error: File read error in table block header.", 2},
        {2500, head + table_line(0, "ORDERS") + "Error: File read error in lock block list.", 2},
        {3072, head + after_orders + table_line(1, "CUST") + "Error: File read error in table block header.", 2},
        {4000, head + after_orders + table_line(1, "CUST") + "Error: File read error in lock block list.", 2},
        {4096, full_report, 0},
    };
    for (const Case& c : cases) {
        Install in(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.length)));
        const Result r = in.run();
        EXPECT_EQ(r.out, c.out) << "cut at " << c.length;
        EXPECT_EQ(r.status, c.status) << "cut at " << c.length;
    }
}

TEST(Robustness, CountsThatClaimMoreThanTheFileHolds) {
    const std::string head = std::string(opened) + net_opened;
    // The table list claims 5 blocks from block 1 of a file of 4.
    Bytes list_long = reference_lock();
    put8(list_long, 1024 + 2, 5);
    // ORDERS's lock block claims 2 blocks: the second is CUST's, still inside.
    Bytes orders_two = reference_lock();
    put8(orders_two, 2048 + 2, 2);
    // CUST's lock block claims 2 blocks, one past the end.
    Bytes cust_long = reference_lock();
    put8(cust_long, 3072 + 2, 2);
    // The table list points ORDERS at a block far past the end.
    Bytes far = reference_lock();
    put16(far, 1024 + 6, 0x7000);
    const struct {
        Bytes lock;
        std::string out;
    } cases[] = {
        {list_long, head + "Error: File read error in table list."},
        {orders_two, full_report},
        {cust_long, head + after_orders + table_line(1, "CUST") + "Error: File read error in lock block list."},
        {far, head + table_line(0, "ORDERS") + "Error: File read error in table block header."},
    };
    for (const auto& c : cases) {
        Install in(c.lock);
        const Result r = in.run();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.out == full_report ? 0 : 2);
    }
}

TEST(Robustness, RecordFormatAndNetFileCutShort) {
    const Bytes rec = RecordLockFile()
                          .net_dir("N:\\")
                          .record(table_record(0x00, 12, "ALICE", "ORDERS"))
                          .record(record_record(0x53, 7, "BOB", 9))
                          .build();
    ASSERT_EQ(rec.size(), 94u + 28 + 30);
    // The record layout names its users itself: no network control file.
    const std::string rec_head = std::string(opened) + "Netfile directory is = N:\\\n";
    const std::string first = "  1 PDOXUSRS                 \n" + lock_line(12, "ALICE", "     FL on ORDERS");
    const std::string cut_msg = "Error: File read error in lock block.";
    const struct {
        std::size_t length;
        std::string out;
        int status;
    } cases[] = {
        {50, std::string(opened) + "Error: File read error in header." + harness::help, 1},
        {94, rec_head + cut_msg, 2},
        {95, rec_head + cut_msg, 2},
        {110, rec_head + cut_msg, 2},
        {122, rec_head + first + cut_msg, 2},
        {140, rec_head + first + cut_msg, 2},
        {152, rec_head + first + "  2 PDOXUSRS                 \n" + lock_line(7, "BOB", "     PWL on record 9"), 0},
    };
    for (const auto& c : cases) {
        Install in(Bytes(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(c.length)));
        const Result r = in.run();
        EXPECT_EQ(r.out, c.out) << "cut at " << c.length;
        EXPECT_EQ(r.status, c.status) << "cut at " << c.length;
    }

    // A network control file cut inside its header is reported and the walk
    // goes on without user names; one cut inside its user list keeps the
    // users before the cut.
    const std::string head = std::string(opened) + net_opened;
    const Bytes net = reference_net();
    const struct {
        std::size_t length;
        std::string out;
    } net_cases[] = {
        {5, head +
                "Error: File read error in netfile header." + table_line(0, "ORDERS") +
                lock_line(12, "Unknown", "Record Lock on record number 41") +
                lock_line(12, "Unknown", "Prevent Record Lock on record number 42") + table_line(1, "CUST") +
                lock_line(7, "Unknown", "WL on CUST")},
        // Version 3 by length; its records are read from 10, so the slots shift.
        {200, head + table_line(0, "ORDERS") + lock_line(12, "Unknown", "Record Lock on record number 41") +
                  lock_line(12, "Unknown", "Prevent Record Lock on record number 42") + table_line(1, "CUST") +
                  lock_line(7, "Unknown", "WL on CUST")},
        // Version 4 by length, its user list cut after the users that hold locks.
        {8077, full_report},
    };
    for (const auto& c : net_cases) {
        Install in;
        in.t.write("net/PDOXUSRS.NET", Bytes(net.begin(), net.begin() + static_cast<std::ptrdiff_t>(c.length)));
        const Result r = in.run();
        EXPECT_EQ(r.out, c.out) << "net cut at " << c.length;
        EXPECT_EQ(r.status, 0) << "net cut at " << c.length;
    }
}

#ifndef _WIN32

// ---- Changed while being read ---------------------------------------------

// True when out is one of the ways a run over the reference file can end
// while another process cuts it and writes it back: the full report, or a
// beginning of it followed by the message of the read that fell short.
bool is_whole_outcome(const std::string& out, int status) {
    if (status == 0 && out == full_report) return true;
    const struct {
        const char* message;
        bool with_help;
    } endings[] = {
        {"Error: Zero byte file, no information.", false},
        {"Error: Unable to read first byte of file.", false},
        {"Error: File read error in header.", true},
        {"Error: File read error in table block header.", false},
        {"Error: File read error in table list.", false},
        {"Error: File read error in lock block list.", false},
        // A read that meets a block while the writer is filling it again
        // after cutting it sees zeros where its numbers will be.
        {"Error: Table Block is 0, file appears corrupt!", false},
        {"Error: Not enough memory for table list.", false},
        {"Error: Not enough memory for lock list.", false},
    };
    for (const auto& e : endings) {
        const std::string tail = std::string(e.message) + (e.with_help ? harness::help : "");
        if (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) continue;
        const std::string before = out.substr(0, out.size() - tail.size());
        if (before.size() < std::string(opened).size()) continue;
        if (full_report.compare(0, before.size(), before) == 0 && status == (e.with_help ? 1 : 2)) return true;
    }
    return false;
}

TEST(Robustness, LockFileCutAndRegrownByAnotherProcessWhileRead) {
    // A race with another process: under valgrind the reads are too slow
    // for the timing it is written for.
    KORVANE_NOT_UNDER_VALGRIND();
    Install in;
    const Bytes whole = reference_lock();
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Cuts the file to each boundary in turn and writes back what the cut
        // took, until it is stopped.  Only bytes past the cut are written:
        // the file grows a page at a time, so a read sees the file cut or
        // regrown, never a page half written (which no reader can avoid,
        // and which would be a tear, not a cut).
        const off_t cuts[] = {0, 1, 700, 1024, 1100, 2048, 2500, 3072, 4000};
        const int fd = ::open(in.lock_path.c_str(), O_WRONLY);
        if (fd < 0) _exit(2);
        for (unsigned i = 0;; ++i) {
            const off_t cut = cuts[i % (sizeof cuts / sizeof cuts[0])];
            if (::ftruncate(fd, cut) != 0) _exit(3);
            const auto rest = static_cast<ssize_t>(whole.size()) - cut;
            if (::pwrite(fd, whole.data() + cut, static_cast<std::size_t>(rest), cut) != rest) _exit(4);
        }
    }
    int runs = 0, whole_reports = 0, bad = 0;
    std::string first_bad;
    const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < stop) {
        const Result r = in.run();
        ++runs;
        if (r.out == full_report) ++whole_reports;
        if (!is_whole_outcome(r.out, r.status)) {
            if (bad++ == 0) first_bad = "status " + std::to_string(r.status) + ":\n" + r.out;
        }
    }
    ::kill(writer, SIGKILL);
    int ws = 0;
    ::waitpid(writer, &ws, 0);
    EXPECT_TRUE(WIFSIGNALED(ws)) << "the writer stopped by itself: " << ws;
    EXPECT_EQ(bad, 0) << "of " << runs << " runs; the first:\n" << first_bad;
    EXPECT_GT(runs, 0);
    // The file ends whole; one more run gives the whole report.
    fixtures::write_file(in.lock_path, whole);
    EXPECT_EQ(in.run().out, full_report);
    std::fprintf(stderr, "%d runs while the file changed, %d of them whole reports\n", runs, whole_reports);
}

// ---- Nothing written ------------------------------------------------------

struct FileState {
    Bytes bytes;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileState& o) const {
        return bytes == o.bytes && size == o.size && mtime_ns == o.mtime_ns;
    }
};

std::map<std::string, FileState> snapshot(const std::string& root) {
    std::map<std::string, FileState> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        FileState s;
        // A directory is only there or not: naming a report file in it
        // changes its modification time.
        if (S_ISDIR(st.st_mode)) {
            files[fs::relative(e.path(), root).string()] = s;
            continue;
        }
        if (S_ISREG(st.st_mode)) s.bytes = read_file(e.path().string());
        s.size = static_cast<std::uintmax_t>(st.st_size);
        s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        files[fs::relative(e.path(), root).string()] = s;
    }
    return files;
}

TEST(Robustness, RealInstallationsAreLeftExactlyAsTheyWere) {
    KORVANE_NEEDS_REALDATA();
    // Each real directory is copied where its lock file's net-file directory
    // finds it, so that the network control file is opened and read too.
    const struct {
        const char* site;
        const char* copy_to;
        const char* drives;  // directories relative to the temporary directory
        std::vector<std::string> locks;
        bool has_net;  // a network control file is found and read
    } sites[] = {
        {"site1", "p", "P=p", {"P:", "P:\\PARADOX.LCK"}, true},
        {"site2", "share/DATA", "\\\\SERVER\\CASH=share", {"\\\\SERVER\\CASH\\DATA"}, true},
        {"site3", "c/TEMP", "C=c", {"C:\\TEMP"}, false},
        {"site4", "d/CHAPITRE_DELPHI", "D=d", {"D:\\CHAPITRE_DELPHI", "D:\\chapitre_delphi\\paradox.lck"}, false},
        {"site5", "c", "C=c", {"C:\\", "C:\\BANCO"}, false},
        {"site6", "z", "C=z/Dados;Z=z", {"Z:", "Z:\\DADOS"}, true},
        {"site7", "c", "C=c", {"C:"}, false},
        {"site8", "c", "C=c", {"C:"}, false},
        {"site9", "c", "C=c", {"C:"}, false},
    };
    for (const auto& s : sites) {
        TempDir t;
        t.copy_realdata(s.site, s.copy_to);
        // "X=dir;..." with each dir made absolute.
        std::string drives;
        const std::string d = s.drives;
        for (std::size_t start = 0; start < d.size();) {
            std::size_t end = d.find(';', start);
            if (end == std::string::npos) end = d.size();
            const std::string entry = d.substr(start, end - start);
            const std::size_t eq = entry.find('=');
            drives += (drives.empty() ? "" : ";") + entry.substr(0, eq + 1) + (t / entry.substr(eq + 1));
            start = end + 1;
        }
        const std::string report_rel = std::string(s.copy_to) + "/REPORT.TXT";
        // Report files that are other names of what the site holds: the
        // lock file's case twin, a family extension, and a hard and a
        // symbolic link to its network control file or a table (else to
        // its record-format lock file).  Each is refused and changes nothing.
        const std::string dir = std::string(s.copy_to) + "/";
        std::string net, table;
        for (const auto& e : fs::directory_iterator(t / s.copy_to)) {
            const std::string ext = korvane::ascii_upper(e.path().extension().string());
            if (ext == ".NET" && net.empty()) net = e.path().filename().string();
            if (ext == ".DB" && table.empty()) table = e.path().filename().string();
        }
        std::vector<std::string> refused_reports{dir + "pdoxusrs.lck", dir + "paradox.Lck", dir + "REPORT.PX",
                                                 dir + "report.x0f", dir + "Report.Net"};
        for (const std::string& target : {net, table, std::string("PARADOX.LCK")}) {
            if (target.empty() || !fs::exists(t / (dir + target))) continue;
            const std::string stem = target.substr(0, target.find('.'));
            fs::create_hard_link(t / (dir + target), t / (dir + stem + "-link.txt"));
            fs::create_symlink(target, t / (dir + stem + "-sym.txt"));
            refused_reports.push_back(dir + stem + "-link.txt");
            refused_reports.push_back(dir + stem + "-sym.txt");
        }
        const auto before = snapshot(t.path());
        ASSERT_FALSE(before.empty()) << s.site;
        bool net_read = false;
        for (const std::string& lock : s.locks) {
            const std::vector<std::vector<std::string>> runs{
                {lock}, {"-q", lock, report_rel}, {"-r", lock}, {"-t", "-q", lock, report_rel}};
            for (const auto& args : runs) {
                const Result r = harness::run(args, t.path(), drives);
                EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << s.site << " " << lock << ": " << r.status;
                net_read = net_read || r.out.find("PDOXUSRS.NET\n") != std::string::npos ||
                           (fs::exists(t / report_rel) &&
                            read_text(t / report_rel).find("PDOXUSRS.NET\n") != std::string::npos);
            }
            const Result opens = harness::run({"-q", lock}, t.path(), drives);
            const bool lock_opens = opens.out.rfind("Error: unable to open inputfile", 0) != 0;
            for (const std::string& report : refused_reports) {
                for (const auto& args : std::vector<std::vector<std::string>>{{"-q", lock, report},
                                                                              {lock, report, "-r"}}) {
                    const Result r = harness::run(args, t.path(), drives);
                    EXPECT_EQ(r.status, 1) << s.site << " " << lock << " " << report;
                    EXPECT_EQ(r.out, "Error: unable to open " +
                                         (lock_opens ? "output file " + report : "inputfile " + lock) + "\n" +
                                         harness::help)
                        << s.site << " " << lock << " " << report;
                }
            }
        }
        auto after = snapshot(t.path());
        const std::string report_key = fs::path(report_rel).lexically_normal().string();
        const bool report_written = after.count(report_key) != 0;
        after.erase(report_key);
        EXPECT_EQ(after.size(), before.size()) << s.site;
        for (const auto& [name, state] : before) {
            auto it = after.find(name);
            ASSERT_NE(it, after.end()) << s.site << ": " << name << " is gone";
            EXPECT_TRUE(it->second == state) << s.site << ": " << name << " changed";
        }
        for (const auto& [name, state] : after)
            EXPECT_EQ(before.count(name), 1u) << s.site << ": " << name << " is new";
        EXPECT_EQ(net_read, s.has_net) << s.site;
        // The report is written wherever a lock file opened.
        EXPECT_EQ(report_written, std::string(s.site) != "site8" && std::string(s.site) != "site9") << s.site;
    }
}

// ---- Held open by others ----------------------------------------------------

TEST(Robustness, FilesHeldOpenAndLockedByAnotherProcessAreReadWhole) {
    KORVANE_NOT_UNDER_VALGRIND();
    Install in;
    const std::string net_path = in.t / "net/PDOXUSRS.NET";
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Holds both files open for reading and writing with a write lock on
        // a region of each, as a client of the database does, until told to go.
        ::close(ready[0]);
        ::close(done[1]);
        const int lock_fd = ::open(in.lock_path.c_str(), O_RDWR);
        const int net_fd = ::open(net_path.c_str(), O_RDWR);
        if (lock_fd < 0 || net_fd < 0) _exit(2);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 2048;
        if (::fcntl(lock_fd, F_SETLK, &fl) != 0) _exit(3);
        fl.l_start = 14;
        fl.l_len = 34 * 300;
        if (::fcntl(net_fd, F_SETLK, &fl) != 0) _exit(4);
        const char go = 'r';
        if (::write(ready[1], &go, 1) != 1) _exit(5);
        char c;
        while (::read(done[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    // The locks are really held by the other process.
    for (const std::string& path : {in.lock_path, net_path}) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct flock probe = {};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 100;
        probe.l_len = 1;
        ASSERT_EQ(::fcntl(fd, F_GETLK, &probe), 0);
        EXPECT_EQ(probe.l_type, F_WRLCK) << path;
        EXPECT_EQ(probe.l_pid, holder) << path;
        ::close(fd);
    }

    const Result r = in.run();
    const Result p = harness::run_process({"-q", "data"}, in.t.path(), in.drives());
    ::close(done[1]);
    int ws = 0;
    ::waitpid(holder, &ws, 0);
    ::close(ready[0]);
    EXPECT_EQ(r.out, full_report);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(p.out, full_report);
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
}

#ifdef KORVANE_READ_ERROR_SHIM

// ---- Reads that fail --------------------------------------------------------

namespace {

// Runs the built program on an installation with the reads of one of its
// files failing with EIO from byte from on (through a preloaded library).
Result run_with_failing_reads(const Install& in, const std::string& file, long long from) {
    harness::ProcessOptions o;
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env = {{"LD_PRELOAD", KORVANE_READ_ERROR_SHIM},
             {"KORVANE_EIO_FILE", file},
             {"KORVANE_EIO_FROM", std::to_string(from)},
             // A sanitized program wants its runtime loaded first; the
             // preloaded library carries no sanitizer and needs nothing of it.
             {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0"}};
    return harness::run_process({"-q", "data"}, in.t.path(), in.drives(), o);
}

}  // namespace

// Each step that reads names itself in its message, whatever the reason the
// read failed: a failing disk's I/O error reads as a read error, never a seek
// error, and comes at the same point of the report as a file cut there.
TEST(Robustness, ReadsThatFailWithAnIoErrorGiveTheMessageOfTheirStep) {
    {
        Install probe;
        const Result whole = run_with_failing_reads(probe, probe.lock_path, 1 << 30);
        if (whole.out != full_report || whole.status != 0)
            GTEST_SKIP() << "the program does not run with the read-error library preloaded: " << whole.err;
        const Result failing = run_with_failing_reads(probe, probe.lock_path, 0);
        if (failing.out == full_report)
            GTEST_SKIP() << "the program's reads do not pass through the preloaded read-error library";
    }
    const std::string help = harness::help;
    const std::string head = std::string(opened) + net_opened;
    Bytes list_two = reference_lock();  // the table list takes blocks 1 and 2
    put8(list_two, 1024 + 2, 2);
    Bytes orders_two = reference_lock();  // ORDERS's lock block takes blocks 2 and 3
    put8(orders_two, 2048 + 2, 2);
    const struct {
        const char* what;
        Bytes lock;
        long long from;
        std::string out;
        int status;
    } cases[] = {
        {"first byte", reference_lock(), 0, std::string(opened) + "Error: Unable to read first byte of file.", 2},
        {"header block", reference_lock(), 1, std::string(opened) + "Error: File read error in header." + help, 1},
        {"table list", reference_lock(), 1024, head + "Error: File read error in table block header.", 2},
        {"first lock block", reference_lock(), 2048,
         head + table_line(0, "ORDERS") + "Error: File read error in table block header.", 2},
        // The block header reads; the rest of the block does not.
        {"last byte of the last lock block", reference_lock(), 4095,
         head + after_orders + table_line(1, "CUST") + "Error: File read error in lock block list.", 2},
        {"second block of the table list", list_two, 2048, head + "Error: File read error in table list.", 2},
        {"second block of a lock block", orders_two, 3072,
         head + table_line(0, "ORDERS") + "Error: File read error in lock block list.", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Install in(c.lock);
        const Result r = run_with_failing_reads(in, in.lock_path, c.from);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
    }

    // The record layout: the size word and the record of each lock.
    const Bytes rec = RecordLockFile()
                          .net_dir("N:\\")
                          .record(table_record(0x00, 12, "ALICE", "ORDERS"))
                          .record(record_record(0x53, 7, "BOB", 9))
                          .build();
    const std::string rec_head = std::string(opened) + "Netfile directory is = N:\\\n";
    const std::string first = "  1 PDOXUSRS                 \n" + lock_line(12, "ALICE", "     FL on ORDERS");
    const struct {
        long long from;
        std::string out;
        int status;
    } rec_cases[] = {
        {50, std::string(opened) + "Error: File read error in header." + help, 1},
        {94, rec_head + "Error: File read error in lock block.", 2},
        {100, rec_head + "Error: File read error in lock block.", 2},
        {140, rec_head + first + "Error: File read error in lock block.", 2},
    };
    for (const auto& c : rec_cases) {
        SCOPED_TRACE("record layout from " + std::to_string(c.from));
        Install in(rec);
        const Result r = run_with_failing_reads(in, in.lock_path, c.from);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
    }

    // The network control file: its header, then its user list; the walk
    // goes on without user names.
    const std::string unnamed = table_line(0, "ORDERS") + lock_line(12, "Unknown", "Record Lock on record number 41") +
                                lock_line(12, "Unknown", "Prevent Record Lock on record number 42") +
                                table_line(1, "CUST") + lock_line(7, "Unknown", "WL on CUST");
    const struct {
        long long from;
        std::string out;
    } net_cases[] = {
        {0, head + "Error: File read error in netfile header." + unnamed},
        {14, head + "Error: File read error in netfile user list." + unnamed},
    };
    for (const auto& c : net_cases) {
        SCOPED_TRACE("network control file from " + std::to_string(c.from));
        Install in;
        const Result r = run_with_failing_reads(in, in.t / "net/PDOXUSRS.NET", c.from);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 0);
    }
}

#endif  // KORVANE_READ_ERROR_SHIM

#endif  // _WIN32

// ---- Hostile names ----------------------------------------------------------
//
// The lock directory is C:\DATA; tempting files lie outside it: a table and a
// network control file at the drive's root, and both again in a directory
// outside every mapped drive.  Their field and user names are distinctive, so
// a report shows at once whether one of them was read.

struct Hostile {
    TempDir t;
    Hostile() {
        const Bytes evil_db = TableHeader(12).field("OutsideField", 3, 2).build();
        const Bytes evil_net = NetFile(4).user(3, "OUTSIDER", 12).build();
        t.write("root/EVIL.DB", evil_db);
        t.write("root/PDOXUSRS.NET", evil_net);
        t.write("outside/EVIL.DB", evil_db);
        t.write("outside/PDOXUSRS.NET", evil_net);
        t.write("outside/OUTSIDE/EVIL.DB", evil_db);
        t.write("root/data/INSIDE.DB", TableHeader(12).field("InsideField", 3, 2).build());
        t.write("root/net/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
    }
    Result run(const Bytes& lock) const {
        t.write("root/data/PDOXUSRS.LCK", lock);
        return harness::run({"-q", "C:\\DATA"}, t.path(),
                            "C=" + (t / "root") + ";N=" + (t / "root/net") + ";\\\\HOST\\SHARE=" + (t / "root/net"));
    }
};

const std::string group_lock_line = lock_line(12, "ALICE", "Group Lock on the following fields:");

std::string not_available(const std::string& table) {
    return "     C:\\DATA\\" + table + ".DB not available so can't decode lock list:     80 05 \n";
}

TEST(Robustness, HostileTableNamesNeverOpenATableOutsideTheLockDirectory) {
    Hostile h;
    const std::string head = std::string(opened) + "Netfile directory is = N:\\\nOpened N:\\PDOXUSRS.NET\n";
    const Entry key5 = group_lock(12, 3, key_short(5));
    // The control: a plain name is read from the lock file's directory.
    EXPECT_EQ(h.run(BlockLockFile().net_dir("N:\\").table("INSIDE", block({key5})).build()).out,
              head + table_line(0, "INSIDE") + group_lock_line + "              [InsideField] 5\n\n");

    const std::string outside_abs = h.t / "outside/EVIL";
    const std::vector<std::string> names{"..\\EVIL",
                                         "../EVIL",
                                         "..\\..\\outside\\EVIL",
                                         "..\\..\\OUTSIDE\\EVIL",
                                         "C:\\EVIL",
                                         "C:..\\EVIL",
                                         "\\\\HOST\\SHARE\\..\\EVIL",
                                         outside_abs,
                                         std::string(250, 'E')};
    for (const std::string& name : names) {
        const Bytes lock = BlockLockFile().net_dir("N:\\").table(name, block({key5})).build();
        const std::string shown = name.substr(0, 199);
        std::string expected = head + table_line(0, shown) + group_lock_line + not_available(shown);
        // A name longer than its table-list entry runs over the next one: its
        // characters from the 21st are that entry's name, and its 15th and
        // 16th that entry's lock block number, far past the end of the file.
        if (name.size() > 20)
            expected += table_line(1, name.substr(20, 199)) + "Error: File read error in table block header.";
        EXPECT_EQ(h.run(lock).out, expected) << name;
    }

    // No terminator anywhere in the table list after the first entry's number.
    Bytes unended = BlockLockFile().net_dir("N:\\").table("T", block({key5})).build();
    for (std::size_t i = 1024 + 12; i < 2048; ++i) unended[i] = 'E';
    const std::string es(199, 'E');
    EXPECT_EQ(h.run(unended).out, head + table_line(0, es) + group_lock_line + not_available(es) +
                                      table_line(1, es) + "Error: File read error in table block header.");
}

TEST(Robustness, HostileNetFileDirectoriesNeverLeaveTheMappedDrives) {
    Hostile h;
    const std::string outside_abs = h.t / "outside/";
    const std::string unable = "Unable to open netfile in directory ";
    const std::string locks = table_line(0, "ORDERS");
    const std::string unknown = lock_line(12, "Unknown", "Record Lock on record number 41");
    const std::string alice = lock_line(12, "ALICE", "Record Lock on record number 41");
    const struct {
        std::string net_dir;
        std::string opened_net;  // empty: no network control file opens
        std::string user_line;
    } cases[] = {
        {"N:\\..\\..\\outside\\", "", unknown},
        {"N:\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\outside\\", "", unknown},
        {"C:\\..\\..\\outside\\", "", unknown},
        {"\\\\HOST\\SHARE\\..\\..\\outside\\", "", unknown},
        {"\\\\HOST\\OTHER\\", "", unknown},
        {outside_abs, "", unknown},
        {"X:\\", "", unknown},
        {std::string(132, 'B'), "", unknown},
        // ".." stops at the drive's root, as MS-DOS has it.
        {"N:\\..\\", "N:\\..\\PDOXUSRS.NET", alice},
        {"\\\\HOST\\SHARE\\..\\", "\\\\HOST\\SHARE\\..\\PDOXUSRS.NET", alice},
        // The control: a file inside a mapped drive opens and shows its users.
        {"C:\\", "C:\\PDOXUSRS.NET", lock_line(12, "OUTSIDER", "Record Lock on record number 41")},
    };
    for (const auto& c : cases) {
        Bytes lock = BlockLockFile().net_dir(c.net_dir).table("ORDERS", block({record_lock(12, 3, 41)})).build();
        // A directory that runs up to the table list's block number takes its
        // low byte as a last character.
        const std::string shown = c.net_dir.size() == 132 ? c.net_dir + "\x01" : c.net_dir;
        const std::string expected = std::string(opened) + "Netfile directory is = " + shown + "\n" +
                                     (c.opened_net.empty() ? unable + shown + "\n" : "Opened " + c.opened_net + "\n") +
                                     locks + c.user_line;
        const Result r = h.run(lock);
        EXPECT_EQ(r.out, expected) << c.net_dir;
        EXPECT_EQ(r.status, 0) << c.net_dir;
    }
}

}  // namespace
