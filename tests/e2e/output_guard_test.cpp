// An output that is a regular file is never a file the run reads: the report
// file, standard output, standard error and the exposition file are
// compared, by identity, with every input as it is opened (the saved server
// document and the lists of paths among them), whatever path leads to either.  When
// they meet the run ends with status 1, the reason names both, and nothing
// at all is written to that output: the single report and the single scan
// hold what they write until every input has been compared, the watch and
// the repeated scan stop before their next line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/driver.h"
#include "platform/platform.h"
#include "support/harness.h"
#include "support/script_clock.h"

using namespace fixtures;
using harness::TempDir;

namespace {

namespace fs = std::filesystem;

// Every entry below root: the bytes of a regular file, the target of a link.
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (fs::is_symlink(e.symlink_status()))
            all[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (fs::is_regular_file(e.symlink_status()))
            all[rel] = read_text(e.path().string());
        else
            all[rel] = "(directory)";
    }
    return all;
}

// C:\DATA\PDOXUSRS.LCK with a group lock on FUZZ (so that FUZZ.DB is read)
// and a record lock on CUST; the network control file in N:\.  Outside
// both, netdata.bin and fuzzdata.bin: the network control file and the
// table under names of no kind, which the forms below make second paths to.
struct Site {
    TempDir t;
    Site() {
        t.write("data/PDOXUSRS.LCK", BlockLockFile()
                                         .net_dir("N:\\")
                                         .table("FUZZ", block({group_lock(12, 3, {0x41, 0x42})}))
                                         .table("CUST", block({record_lock(12, 3, 41)}))
                                         .build());
        t.write("netdata.bin", NetFile(4).user(3, "ALICE", 12).build());
        t.write("fuzzdata.bin", TableHeader(12).field("Id", 1, 2).build());
        t.mkdir("net");
        link("../netdata.bin", "net/PDOXUSRS.NET");
        link("../fuzzdata.bin", "data/FUZZ.DB");
    }
    void link(const std::string& target, const std::string& at) const {
        EXPECT_EQ(::symlink(target.c_str(), (t / at).c_str()), 0) << at;
    }
    std::string drives() const { return "C=" + t.path() + ";N=" + (t / "net"); }
    std::string refusal(const std::string& output, const std::string& input) const {
        return "korvane: refusing to write " + output + ": it is " + (t / input) + ", which this run reads\n";
    }
};

// A standard stream: the file at path, opened as a shell opens it for ">>"
// ("a"), "<>" ("r+", read-write, not emptied) or ">" ("w"); a nameless
// scratch file when path is empty.
struct Stream {
    std::string path;
    const char* mode = "a";
    std::FILE* open = nullptr;  // opened already (and closed by the run's caller)
};

// Runs in-process from cwd with standard output and standard error on the
// streams given; out and err of the result hold what went to a scratch one.
harness::Result run_streams(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
                            const Stream& out_to, const Stream& err_to, harness::ScriptClock* clock = nullptr) {
    const fs::path old = fs::current_path();
    const char* had = std::getenv("KORVANE_DRIVES");
    const std::string saved = had ? had : "";
    ::setenv("KORVANE_DRIVES", drives.c_str(), 1);
    fs::current_path(cwd);
    std::vector<const char*> argv{"korvane"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::FILE* out = out_to.path.empty() ? harness::scratch_stream() : std::fopen(out_to.path.c_str(), out_to.mode);
    std::FILE* err = err_to.open                ? err_to.open
                     : err_to.path.empty() ? harness::scratch_stream()
                                           : std::fopen(err_to.path.c_str(), err_to.mode);
    harness::Result r;
    if (out && err) {
        const int argc = static_cast<int>(args.size() + 1);
        r.status = clock ? korvane::run(argc, argv.data(), out, err, *clock) : korvane::run(argc, argv.data(), out, err);
    }
    fs::current_path(old);
    if (had)
        ::setenv("KORVANE_DRIVES", saved.c_str(), 1);
    else
        ::unsetenv("KORVANE_DRIVES");
    if (out && out_to.path.empty()) r.out = harness::contents(out);
    if (err && err_to.path.empty() && !err_to.open) r.err = harness::contents(err);
    if (out) std::fclose(out);
    if (err && !err_to.open) std::fclose(err);
    return r;
}

// Runs in-process from cwd with standard output on the file at out_path,
// opened as a shell opens it for ">>" (append) or "1<>" (read-write, not
// emptied).
harness::Result run_into(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
                         const std::string& out_path, const char* mode, harness::ScriptClock* clock = nullptr) {
    Stream out;
    out.path = out_path;
    out.mode = mode;
    return run_streams(args, cwd, drives, out, Stream{}, clock);
}

}  // namespace

// The report file is a second path to an input opened after it: the
// network control file (a link to it), a table (a link to it).  Refused
// when the input opens; the file keeps its bytes.
TEST(OutputGuard, ReportFileThatIsAnInputOpenedLater) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string report;  // relative to the site
        std::string input;   // the input it meets, relative to the site
    } cases[] = {
        {"PDOXUSRS.NET a link to the report file", {"-q", "."}, "netdata.bin", "net/PDOXUSRS.NET"},
        {"the same, with the banner", {"."}, "netdata.bin", "net/PDOXUSRS.NET"},
        {"the same, JSON", {"--json", "."}, "netdata.bin", "net/PDOXUSRS.NET"},
        {"FUZZ.DB a link to the report file", {"-q", "."}, "fuzzdata.bin", "data/FUZZ.DB"},
        {"the same, JSON", {"--json", "."}, "fuzzdata.bin", "data/FUZZ.DB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Site s;
        const auto before = tree(s.t.path());
        std::vector<std::string> args = c.args;
        args.push_back("../" + c.report);
        const harness::Result r = harness::run(args, s.t / "data", s.drives());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, s.refusal("report file ../" + c.report, c.input));
        EXPECT_EQ(tree(s.t.path()), before);
    }
}

// Standard output that is an input: the lock file, a table, the network
// control file, as ">>" and "1<>" give it, in every mode that reads them.
// Nothing is written to it, the banner and the help screen included.
TEST(OutputGuard, StandardOutputThatIsAnInput) {
    const struct {
        const char* what;
        std::vector<std::string> args;  // run from data
        std::string out;                // relative to the site
        const char* mode;
        std::string err;  // {T} for the site
    } cases[] = {
        {">> PDOXUSRS.LCK", {}, "data/PDOXUSRS.LCK", "a",
         "korvane: refusing to write standard output: it is {T}/data/PDOXUSRS.LCK, a Paradox file's name\n"},
        {">> PDOXUSRS.LCK, --json", {"--json"}, "data/PDOXUSRS.LCK", "a",
         "korvane: refusing to write standard output: it is {T}/data/PDOXUSRS.LCK, a Paradox file's name\n"},
        {">> FUZZ.DB (a link)", {}, "data/FUZZ.DB", "a",
         "korvane: refusing to write standard output: it is {T}/data/FUZZ.DB, which this run reads\n"},
        {">> ../fuzzdata.bin, the table FUZZ.DB", {}, "fuzzdata.bin", "a",
         "korvane: refusing to write standard output: it is {T}/data/FUZZ.DB, which this run reads\n"},
        {">> ../net/PDOXUSRS.NET", {}, "net/PDOXUSRS.NET", "a",
         "korvane: refusing to write standard output: it is {T}/net/PDOXUSRS.NET, which this run reads\n"},
        {"1<> ../net/PDOXUSRS.NET", {}, "net/PDOXUSRS.NET", "r+",
         "korvane: refusing to write standard output: it is {T}/net/PDOXUSRS.NET, which this run reads\n"},
        {"1<> ../net/PDOXUSRS.NET, a report file too", {".", "../report.txt"}, "net/PDOXUSRS.NET", "r+",
         "korvane: refusing to write standard output: it is {T}/net/PDOXUSRS.NET, which this run reads\n"},
        {"1<> ../net/PDOXUSRS.NET, the scan", {"--scan", "."}, "net/PDOXUSRS.NET", "r+",
         "korvane: refusing to write standard output: it is {T}/net/PDOXUSRS.NET, which this run reads\n"},
        {"1<> ../net/PDOXUSRS.NET, the scan's JSON", {"--scan", "--json", "."}, "net/PDOXUSRS.NET", "r+",
         "korvane: refusing to write standard output: it is {T}/net/PDOXUSRS.NET, which this run reads\n"},
        {"1<> ../net/PDOXUSRS.NET, the scan's exposition", {"--scan", "--prometheus", "."}, "net/PDOXUSRS.NET", "r+",
         "korvane: refusing to write standard output: it is {T}/net/PDOXUSRS.NET, which this run reads\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Site s;
        s.t.write("report.txt", Bytes(100, 'r'));
        const auto before = tree(s.t.path());
        const harness::Result r = run_into(c.args, s.t / "data", s.drives(), s.t / c.out, c.mode);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(harness::with_dir_as_t(r.err, s.t.path()), c.err);
        EXPECT_EQ(tree(s.t.path()), before);
    }
}

// The help screen to a Paradox file through "1<>": refused by the file's
// name, though no input is read.
TEST(OutputGuard, HelpScreenIntoAParadoxFile) {
    Site s;
    s.t.write("data/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-?"}, std::vector<std::string>{"--help"}, std::vector<std::string>{"--version"},
          std::vector<std::string>{"missing"}, std::vector<std::string>{".", "x.db"}}) {
        SCOPED_TRACE(args[0]);
        const auto before = tree(s.t.path());
        const harness::Result r = run_into(args, s.t / "data", s.drives(), s.t / "data/PDOXUSRS.NET", "r+");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(harness::with_dir_as_t(r.err, s.t.path()),
                  "korvane: refusing to write standard output: it is {T}/data/PDOXUSRS.NET, a Paradox file's name\n");
        EXPECT_EQ(tree(s.t.path()), before);
    }
}

// The watch writes as it goes, and stops before its next line: here the
// first read meets standard output in the network control file.  A watch
// whose standard output is another file writes it as before.
TEST(OutputGuard, WatchStopsBeforeItsNextLine) {
    Site s;
    const auto before = tree(s.t.path());
    harness::ScriptClock clock;
    clock.steps = 2;
    harness::Result r = run_into({"--watch=2", "."}, s.t / "data", s.drives(), s.t / "net/PDOXUSRS.NET", "a", &clock);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, s.refusal("standard output", "net/PDOXUSRS.NET"));
    EXPECT_EQ(tree(s.t.path()), before);

    // The link made only after the first read: what was written stays, nothing follows.
    Site later;
    later.t.write("events.txt", Bytes());
    ::unlink((later.t / "net/PDOXUSRS.NET").c_str());
    later.t.write("net/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
    harness::ScriptClock clock2;
    clock2.steps = 3;
    std::string written_before;
    clock2.on_step = [&](int step) {
        if (step != 2) return;
        written_before = read_text(later.t / "events.txt");
        ::unlink((later.t / "net/PDOXUSRS.NET").c_str());
        later.link("../events.txt", "net/PDOXUSRS.NET");
    };
    r = run_into({"-q", "--watch=2", "."}, later.t / "data", later.drives(), later.t / "events.txt", "a", &clock2);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, later.refusal("standard output", "net/PDOXUSRS.NET"));
    EXPECT_NE(written_before, "");
    EXPECT_EQ(read_text(later.t / "events.txt"), written_before);
}

// The exposition file a second path to the network control file: the
// single scan and the repeated scan refuse it, rename nothing over it and
// leave no temporary file behind.
TEST(OutputGuard, ExpositionThatIsAnInput) {
    for (const bool repeated : {false, true}) {
        SCOPED_TRACE(repeated ? "--scan --watch" : "--scan");
        Site s;
        const auto before = tree(s.t.path());
        std::vector<std::string> args{"--scan", "--prometheus=../netdata.bin", ".."};
        harness::ScriptClock clock;
        clock.steps = 2;
        harness::Result r;
        if (repeated) {
            args.insert(args.begin() + 1, "--watch=2");
            r = harness::run(args, s.t / "data", s.drives(), clock);
        } else {
            r = harness::run(args, s.t / "data", s.drives());
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, s.refusal("../netdata.bin", "net/PDOXUSRS.NET"));
        EXPECT_EQ(tree(s.t.path()), before);
    }
}

// What --prometheus= names that is not a regular file is said as what it is.
TEST(OutputGuard, ExpositionTargetsSaidAsWhatTheyAre) {
    TempDir t;
    t.mkdir("x");
    t.mkdir("dir.prom");
    ASSERT_EQ(::mkfifo((t / "fifo.prom").c_str(), 0600), 0);
    t.write("keep", Bytes{'k'});
    ASSERT_EQ(::symlink((t / "keep").c_str(), (t / "soft.prom").c_str()), 0);
    const struct {
        std::string file;
        std::string why;
    } cases[] = {
        {"/dev/full", "it is a device"},
        {t / "fifo.prom", "it is a FIFO"},
        {t / "dir.prom", "it is a directory"},
        {t / "soft.prom", "it is another file's second name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        for (const bool repeated : {false, true}) {
            harness::ScriptClock clock;
            std::vector<std::string> args{"--scan", "--prometheus=" + c.file, "x"};
            if (repeated) args.insert(args.begin() + 1, "--watch=2");
            const harness::Result r = repeated ? harness::run(args, t.path(), "C=" + t.path(), clock)
                                               : harness::run(args, t.path(), "C=" + t.path());
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "korvane: refusing to write " + c.file + ": " + c.why + "\n");
        }
    }
}

// A drive in --prometheus= is resolved as the report file's is.
TEST(OutputGuard, ExpositionOnADrive) {
    TempDir t;
    t.mkdir("x");
    t.mkdir("p");
    const harness::Result r =
        harness::run({"--scan", "--prometheus=P:\\x.prom", "x"}, t.path(), "C=" + t.path() + ";P=" + (t / "p"));
    EXPECT_EQ(r.err, "");
    EXPECT_NE(read_text(t / "p/x.prom").find("korvane_"), std::string::npos);
    EXPECT_FALSE(fs::exists(t / "P:\\x.prom"));
}

namespace {

std::string race_report;  // the report file the hook links the network control file to

void link_net_file_to_report(const std::string& host_path) {
    if (host_path.size() < 12 || host_path.compare(host_path.size() - 12, 12, "PDOXUSRS.NET") != 0) return;
    ::unlink(host_path.c_str());
    if (::symlink(race_report.c_str(), host_path.c_str()) != 0) ADD_FAILURE() << std::strerror(errno);
}

}  // namespace

// The race made certain: the network control file becomes a link to the
// report file after the report file was opened, just before the network
// control file is opened.  The run refuses; the report file keeps its bytes.
TEST(OutputGuard, LinkSwappedBetweenTheOpens) {
    Site s;
    ::unlink((s.t / "net/PDOXUSRS.NET").c_str());
    s.t.write("net/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
    s.t.write("report.txt", Bytes(5000, 'x'));
    race_report = s.t / "report.txt";
    korvane::platform::before_input_open = link_net_file_to_report;
    const harness::Result r = harness::run({"-q", "data", "report.txt"}, s.t.path(), s.drives());
    korvane::platform::before_input_open = nullptr;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, s.refusal("report file report.txt", "net/PDOXUSRS.NET"));
    EXPECT_EQ(read_file(s.t / "report.txt"), Bytes(5000, 'x'));
}

namespace {

std::map<std::string, std::string> seen_at_net_open;
std::string watched_dir;

void look_at_directory(const std::string& host_path) {
    if (host_path.find("PDOXUSRS.NET") == std::string::npos) return;
    seen_at_net_open = tree(watched_dir);
}

}  // namespace

// A report file that is not there is created only at the end: while the run
// reads, nothing new is in its directory (so a run killed then leaves
// nothing behind); a link to nothing is judged by the name of the file it
// would create, and nothing is created, not even for a moment.
TEST(OutputGuard, ReportFileCreatedOnlyAtTheEnd) {
    Site s;
    ::unlink((s.t / "net/PDOXUSRS.NET").c_str());
    s.t.write("net/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
    watched_dir = s.t / "data";
    const auto before = tree(watched_dir);
    korvane::platform::before_input_open = look_at_directory;
    harness::Result r = harness::run({"-q", "data", "data/new.txt"}, s.t.path(), s.drives());
    korvane::platform::before_input_open = nullptr;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(seen_at_net_open, before);
    EXPECT_NE(read_text(s.t / "data/new.txt"), "");

    s.link("NEWT.DB", "data/dangling.txt");
    s.link("../out/new.txt", "data/dangling-dir.txt");
    const int watch = ::inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (s.t / "data").c_str(), IN_CREATE), 0);
    r = harness::run({"-q", "data", "data/dangling.txt"}, s.t.path(), s.drives());
    EXPECT_EQ(r.status, 1);
    r = harness::run({"-q", "data", "data/dangling-dir.txt"}, s.t.path(), s.drives());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: data/dangling-dir.txt: No such file or directory\n");
    char buf[4096];
    EXPECT_LT(::read(watch, buf, sizeof buf), 0) << "something was created in the directory";
    ::close(watch);
    EXPECT_FALSE(fs::exists(s.t / "data/NEWT.DB"));
}

namespace {

// Runs fn in a child with a mount namespace of its own (and, when not
// root, a user namespace); false with the reason when the machine does not
// allow one.
bool own_mounts(std::string& why) {
    if (::unshare(::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        why = std::string("no mount namespace: ") + std::strerror(errno);
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("mounts cannot be made private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The reason a child could not set up what it was asked to, left in a file.
std::string skipped(const std::string& file) { return fs::exists(file) ? read_text(file) : ""; }

void leave_reason(const std::string& file, const std::string& why) {
    if (std::FILE* f = std::fopen(file.c_str(), "w")) {
        std::fputs(why.c_str(), f);
        std::fclose(f);
    }
    _exit(77);
}

}  // namespace

// Without /proc (a chroot, some containers) the names of open files cannot
// be asked for: the identity still is compared, so a link swapped in, or
// standard output appended to the lock file, is refused as before.
TEST(OutputGuard, WithoutProc) {
    KORVANE_NOT_UNDER_VALGRIND();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer finds the stack's bounds in /proc: without it, it reports the unwinding of "
                    "any exception as an overflow";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer finds the stack's bounds in /proc: without it, it reports the unwinding of "
                    "any exception as an overflow";
#endif
#endif
    Site s;
    s.t.write("report.txt", Bytes(300, 'x'));
    const std::string why_file = s.t / "skipped";
    const auto before = tree(s.t.path());
    for (const bool to_stdout : {false, true}) {
        SCOPED_TRACE(to_stdout ? ">> PDOXUSRS.LCK" : "PDOXUSRS.NET a link to the report file");
        harness::ProcessOptions options;
        options.in_child = [&] {
            std::string why;
            if (!own_mounts(why)) leave_reason(why_file, why);
            if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
                leave_reason(why_file, std::string("/proc cannot be covered: ") + std::strerror(errno));
            if (to_stdout && !std::freopen((s.t / "data/PDOXUSRS.LCK").c_str(), "a", stdout)) _exit(126);
        };
        const std::vector<std::string> args =
            to_stdout ? std::vector<std::string>{"-q", "data"} : std::vector<std::string>{"-q", "data", "netdata.bin"};
        const harness::Result r = harness::run_process(args, s.t.path(), s.drives(), options);
        if (r.status == 77 && !skipped(why_file).empty()) GTEST_SKIP() << skipped(why_file);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, to_stdout ? s.refusal("standard output", "data/PDOXUSRS.LCK")
                                   : s.refusal("report file netdata.bin", "net/PDOXUSRS.NET"));
        EXPECT_EQ(tree(s.t.path()), before);
    }
}

// A bind mount of the network control file under a harmless name is no
// link and has one name: only its identity gives it away.
TEST(OutputGuard, BindMountOfAnInput) {
    KORVANE_NOT_UNDER_VALGRIND();
    Site s;
    ::unlink((s.t / "net/PDOXUSRS.NET").c_str());
    s.t.write("net/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
    s.t.write("report.txt", Bytes(300, 'x'));
    const std::string why_file = s.t / "skipped";
    const auto before = tree(s.t.path());
    harness::ProcessOptions options;
    options.in_child = [&] {
        std::string why;
        if (!own_mounts(why)) leave_reason(why_file, why);
        if (::mount((s.t / "net/PDOXUSRS.NET").c_str(), (s.t / "report.txt").c_str(), nullptr, MS_BIND, nullptr) != 0)
            leave_reason(why_file, std::string("no bind mount: ") + std::strerror(errno));
    };
    const harness::Result r = harness::run_process({"-q", "data", "report.txt"}, s.t.path(), s.drives(), options);
    if (r.status == 77 && !skipped(why_file).empty()) GTEST_SKIP() << skipped(why_file);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, s.refusal("report file report.txt", "net/PDOXUSRS.NET"));
    EXPECT_EQ(tree(s.t.path()), before);
}

// As a user without root's rights over the files, the same refusal: the
// symbolic link forms run as nobody when the tests run as root.
TEST(OutputGuard, AsAnotherUser) {
    KORVANE_NOT_UNDER_VALGRIND();
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the other tests already run as a user without root's rights";
    Site s;
    for (const auto& e : fs::recursive_directory_iterator(s.t.path()))
        if (!fs::is_symlink(e.symlink_status())) ::chmod(e.path().c_str(), e.is_directory() ? 0777 : 0666);
    ::chmod(s.t.path().c_str(), 0777);
    const auto before = tree(s.t.path());
    harness::ProcessOptions options;
    options.in_child = [] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(126);
    };
    harness::Result r = harness::run_process({"-q", "data", "netdata.bin"}, s.t.path(), s.drives(), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, s.refusal("report file netdata.bin", "net/PDOXUSRS.NET"));
    r = harness::run_process({"-q", "data", "fuzzdata.bin"}, s.t.path(), s.drives(), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, s.refusal("report file fuzzdata.bin", "data/FUZZ.DB"));
    EXPECT_EQ(tree(s.t.path()), before);
}

// Where the report file's directory takes no temporary file, the report is
// held in the temporary directory, and there only up to 256 MiB: a longer
// one ends the run with status 1 and the reason, the report file as it was
// and nothing left in the temporary directory.  (900 tables that all name
// one lock block of 5,000 locks: some 280 MB of text.)
TEST(OutputGuard, HeldElsewhereOnlyUpTo256MiB) {
    KORVANE_NOT_UNDER_VALGRIND();
    TempDir t;
    std::vector<Entry> locks;
    for (int i = 0; i < 5000; ++i) locks.push_back(record_lock(12, 3, i));
    BlockLockFile lock;
    lock.table("T0", block(locks));
    for (int i = 1; i < 900; ++i) {
        Table shared;
        shared.name = "T" + std::to_string(i);
        shared.lock_block_no = 1 + 900 / 50 + 1;  // the block of T0, after the table list
        lock.table(shared);
    }
    t.write("data/PDOXUSRS.LCK", lock.build());
    t.write("out/report.txt", Bytes(10, 'x'));
    t.mkdir("tmp");
    for (const std::string& p : {t.path(), t / "data", t / "tmp"}) ::chmod(p.c_str(), 0777);
    ::chmod((t / "data/PDOXUSRS.LCK").c_str(), 0644);
    ::chmod((t / "out/report.txt").c_str(), 0666);
    ::chmod((t / "out").c_str(), 0555);
    harness::ProcessOptions options;
    options.env = {{"TMPDIR", t / "tmp"}};
    options.in_child = [] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(126);
    };
    const harness::Result r = harness::run_process({"-q", "data", "out/report.txt"}, t.path(), "C=" + t.path(), options);
    ::chmod((t / "out").c_str(), 0755);
    if (r.status == 0 && ::geteuid() != 0 && ::access((t / "out").c_str(), W_OK) == 0)
        GTEST_SKIP() << "a directory of mode 0555 takes files for this user";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: error writing report file out/report.txt: more than 256 MiB to hold until every input "
                     "has been read, and no temporary file could be made beside it\n");
    EXPECT_EQ(read_text(t / "out/report.txt"), "xxxxxxxxxx");
    EXPECT_TRUE(fs::is_empty(t / "tmp"));
}

namespace {

// A file's bytes and modification time.
struct Seen {
    std::string bytes;
    long long mtime_ns = 0;
    bool operator==(const Seen& o) const { return bytes == o.bytes && mtime_ns == o.mtime_ns; }
};

std::map<std::string, Seen> seen(const std::string& root) {
    std::map<std::string, Seen> all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!fs::is_regular_file(e.symlink_status())) continue;
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        all[fs::relative(e.path(), root).string()] =
            Seen{read_text(e.path().string()),
                 static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return all;
}


}  // namespace

// Standard error that is an input: the lock file, the network control file
// and a table, as "2>>", "2<>" and "2>" give it, by a Paradox name or by a
// harmless one that leads to the same file, in the single report, --json,
// the scan and the repeated scan.  Nothing is written to it (the warning
// about the drive map that start-up says before any input opens included):
// every input keeps its bytes and its modification time (after what the
// shell's own ">" did); the reason goes to standard output, with --json as
// the document's error, and the run ends with status 1.
TEST(OutputGuard, StandardErrorThatIsAnInput) {
    const std::string by_name = "korvane: refusing to write standard error: it is {T}/{F}, a Paradox file's name";
    const std::string by_identity = "korvane: refusing to write standard error: it is {T}/{F}, which this run reads";
    const struct {
        const char* what;
        std::vector<std::string> args;  // run from data
        std::string err;                // relative to the site
        std::string input;              // the input it is, relative to the site
        bool named;                     // refused by its name, before any input opens
    } forms[] = {
        {"PDOXUSRS.LCK", {"-q", "."}, "data/PDOXUSRS.LCK", "data/PDOXUSRS.LCK", true},
        {"../net/PDOXUSRS.NET (a link to netdata.bin)", {"-q", "."}, "net/PDOXUSRS.NET", "net/PDOXUSRS.NET", false},
        {"../netdata.bin, the network control file", {"-q", "."}, "netdata.bin", "net/PDOXUSRS.NET", false},
        {"../fuzzdata.bin, the table FUZZ.DB", {"-q", "."}, "fuzzdata.bin", "data/FUZZ.DB", false},
        {"../fuzzdata.bin, with the banner", {"."}, "fuzzdata.bin", "data/FUZZ.DB", false},
        {"../netdata.bin, --json", {"--json", "."}, "netdata.bin", "net/PDOXUSRS.NET", false},
        {"../fuzzdata.bin, --json", {"--json", "."}, "fuzzdata.bin", "data/FUZZ.DB", false},
        {"PDOXUSRS.LCK, --json", {"--json", "."}, "data/PDOXUSRS.LCK", "data/PDOXUSRS.LCK", true},
        {"../netdata.bin, the scan", {"--scan", ".."}, "netdata.bin", "net/PDOXUSRS.NET", false},
        {"../netdata.bin, the scan's JSON", {"--scan", "--json", ".."}, "netdata.bin", "net/PDOXUSRS.NET", false},
        {"PDOXUSRS.LCK, the scan", {"--scan", ".."}, "data/PDOXUSRS.LCK", "data/PDOXUSRS.LCK", true},
        {"../netdata.bin, the repeated scan", {"--scan", "--watch=2", "--prometheus=../out.prom", ".."},
         "netdata.bin", "net/PDOXUSRS.NET", false},
        {"../netdata.bin, the watch", {"-q", "--watch=2", "."}, "netdata.bin", "net/PDOXUSRS.NET", false},
        {"../netdata.bin, --locks --watch", {"--locks", "--watch=2", ".."}, "netdata.bin", "net/PDOXUSRS.NET", false},
        {"PDOXUSRS.LCK, --locks --watch", {"--locks", "--watch=2", ".."}, "data/PDOXUSRS.LCK", "data/PDOXUSRS.LCK",
         true},
    };
    const char* const modes[] = {"a", "r+", "w"};
    for (const auto& f : forms) {
        for (const char* mode : modes) {
            SCOPED_TRACE(std::string(f.what) + ", mode " + mode);
            Site s;
            // Opened as the shell opens it, before the run starts (">"
            // empties it then).
            std::FILE* err = std::fopen((s.t / f.err).c_str(), mode);
            ASSERT_NE(err, nullptr);
            const auto before = seen(s.t.path());
            harness::ScriptClock clock;
            clock.steps = 2;
            const bool repeated = std::find(f.args.begin(), f.args.end(), "--watch=2") != f.args.end();
            const harness::Result r = run_streams(f.args, s.t / "data", s.drives() + ";X=" + (s.t / "missing"),
                                                  Stream{}, Stream{"", mode, err}, repeated ? &clock : nullptr);
            std::fclose(err);
            EXPECT_EQ(r.status, 1);
            std::string reason = f.named ? by_name : by_identity;
            reason.replace(reason.find("{F}"), 3, f.named ? f.err : f.input);
            reason = harness::with_dir_as_t(reason, "{T}");
            std::string out = harness::with_dir_as_t(r.out, s.t.path());
            const bool json = std::find(f.args.begin(), f.args.end(), "--json") != f.args.end();
            if (json) {
                // Standard output carries the document alone.
                const nlohmann::json doc = nlohmann::json::parse(r.out);
                EXPECT_EQ(harness::with_dir_as_t(doc.at("error").at("message").get<std::string>(), s.t.path()), reason);
                EXPECT_EQ(doc.at("status"), 1);
                std::string why;
                EXPECT_TRUE(harness::schema_holds(r.out, doc.at("kind") == "scan" ? "scan" : "report", why)) << why;
            } else {
                // The reason is the last line.
                ASSERT_GE(out.size(), reason.size() + 1) << out;
                EXPECT_EQ(out.substr(out.size() - reason.size() - 1), reason + "\n");
                if (f.named) {
                    EXPECT_EQ(out, reason + "\n");
                }
            }
            EXPECT_EQ(seen(s.t.path()), before);
        }
    }
}

// Standard error that is no input gets what start-up said, in order, once
// the inputs have been compared; under --log each line has its priority.
TEST(OutputGuard, StandardErrorHeldUntilTheInputsAreCompared) {
    Site s;
    s.t.write("err.txt", Bytes{'o', 'l', 'd', '\n'});
    const std::string drives = s.drives() + ";X=" + (s.t / "missing");
    harness::Result r = run_streams({"-q", "."}, s.t / "data", drives, Stream{}, Stream{s.t / "err.txt", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(harness::with_dir_as_t(read_text(s.t / "err.txt"), s.t.path()),
              "old\nkorvane: ignoring KORVANE_DRIVES entry \"X={T}/missing\"\n");
    harness::ScriptClock clock;
    clock.steps = 2;
    r = run_streams({"--scan", "--watch=2", "--log", "--prometheus=../out.prom", ".."}, s.t / "data", drives, Stream{},
                    Stream{}, &clock);
    EXPECT_EQ(r.status, 0);
    const std::string first = r.err.substr(0, r.err.find('\n') + 1);
    EXPECT_EQ(harness::with_dir_as_t(first, s.t.path()),
              "<4>korvane: ignoring KORVANE_DRIVES entry \"X={T}/missing\"\n");
    std::size_t at = 0;
    for (std::size_t nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_TRUE(r.err[at] == '<' && r.err[at + 2] == '>') << r.err.substr(at, nl - at);
}

// The files a run reads besides the lock files are inputs too: the saved
// server document (--smb=FILE) and the list of paths (--paths-from), met by
// the exposition file, standard output (">>", "1<>") or standard error.
TEST(OutputGuard, DocumentAndListAreInputs) {
    const std::string doc_json =
        "{\"timestamp\":\"2026-12-21T08:00:00.000000+0000\",\"version\":\"4.17.12-Debian\","
        "\"smb_conf\":\"/etc/samba/smb.conf\",\"sessions\":{},\"tcons\":{},\"open_files\":{},"
        "\"byte_range_locks\":{}}\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
        Stream out, err;
        std::string refusal;  // {T} for the site
    } cases[] = {
        {"--smb=doc.json --prometheus=doc.json", {"--scan", "--smb=doc.json", "--prometheus=doc.json", "data"}, {}, {},
         "korvane: refusing to write doc.json: it is {T}/doc.json, which this run reads\n"},
        {"the same, repeated", {"--scan", "--watch=2", "--smb=doc.json", "--prometheus=doc.json", "data"}, {}, {},
         "korvane: refusing to write doc.json: it is {T}/doc.json, which this run reads\n"},
        {"--paths-from=list.txt --prometheus=list.txt", {"--scan", "--paths-from=list.txt", "--prometheus=list.txt"},
         {}, {}, "korvane: refusing to write list.txt: it is {T}/list.txt, which this run reads\n"},
        {">>doc.json", {"--scan", "--smb=doc.json", "data"}, {"doc.json", "a"}, {},
         "korvane: refusing to write standard output: it is {T}/doc.json, which this run reads\n"},
        {">>list.txt", {"--scan", "--paths-from=list.txt"}, {"list.txt", "a"}, {},
         "korvane: refusing to write standard output: it is {T}/list.txt, which this run reads\n"},
        {"1<>list.txt", {"--scan", "--paths-from=list.txt"}, {"list.txt", "r+"}, {},
         "korvane: refusing to write standard output: it is {T}/list.txt, which this run reads\n"},
        {"2>>list.txt", {"--scan", "--paths-from=list.txt"}, {}, {"list.txt", "a"},
         "korvane: refusing to write standard error: it is {T}/list.txt, which this run reads\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Site s;
        s.t.write("doc.json", Bytes(doc_json.begin(), doc_json.end()));
        s.t.write("list.txt", Bytes{'d', 'a', 't', 'a', '\n'});
        const auto before = seen(s.t.path());
        Stream out = c.out, err = c.err;
        if (!out.path.empty()) out.path = s.t / out.path;
        if (!err.path.empty()) err.path = s.t / err.path;
        harness::ScriptClock clock;
        clock.steps = 2;
        const bool repeated = std::find(c.args.begin(), c.args.end(), "--watch=2") != c.args.end();
        const harness::Result r = run_streams(c.args, s.t.path(), s.drives(), out, err, repeated ? &clock : nullptr);
        EXPECT_EQ(r.status, 1);
        // The refusal on standard error, or on standard output when standard error is the input.
        EXPECT_EQ(harness::with_dir_as_t(err.path.empty() ? r.err : r.out, s.t.path()), c.refusal);
        if (err.path.empty() && out.path.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(seen(s.t.path()), before);
    }
}

// The report held for the identity check when no temporary file can be had
// at all (standard output's name gone, as after "exec 3>f; rm f", and
// TMPDIR missing or a regular file) is held in memory: the report is
// written whole, status 0.  (The file keeps a second name for the test to
// read it by; the name the run was given is the one removed.)
TEST(OutputGuard, HeldInMemoryWithoutATemporaryFile) {
    KORVANE_NOT_UNDER_VALGRIND();
    Site s;
    s.t.write("not-a-dir", Bytes{'x'});
    s.t.mkdir("kept");
    const harness::Result expected = harness::run({"-q", "."}, s.t / "data", s.drives());
    ASSERT_EQ(expected.status, 0);
    ASSERT_NE(expected.out, "");
    for (const std::string& tmpdir : {s.t / "nonexistent", s.t / "not-a-dir"}) {
        SCOPED_TRACE(tmpdir);
        const std::string given = s.t / "gone.txt", kept = s.t / "kept/out.txt";
        ::unlink(kept.c_str());
        harness::ProcessOptions options;
        options.env = {{"TMPDIR", tmpdir}};
        options.in_child = [given, kept] {
            const int fd = ::open(given.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::link(given.c_str(), kept.c_str()) != 0 || ::unlink(given.c_str()) != 0 ||
                ::dup2(fd, 1) != 1)
                _exit(126);
            ::close(fd);
        };
        const harness::Result r = harness::run_process({"-q", "."}, s.t / "data", s.drives(), options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, expected.err);
        EXPECT_EQ(read_text(kept), expected.out);
    }
}

// The page's server scans in a thread of its own: standard error met there
// (a second name of the network control file) stops the server by itself,
// status 1, the reason on standard output and nothing written to the file,
// not even the line that says where it serves.  (On 127.0.0.1, a port of
// the system's choosing; an alarm ends a server that does not stop.)
TEST(OutputGuard, ServerStopsWhenStandardErrorIsAnInput) {
#ifndef KORVANE_HAVE_SERVE
    GTEST_SKIP() << "this build has no --serve";
#else
    KORVANE_NOT_UNDER_VALGRIND();
    Site s;
    const auto before = seen(s.t.path());
    const std::string err_file = s.t / "netdata.bin";
    harness::ProcessOptions options;
    options.in_child = [err_file] {
        const int fd = ::open(err_file.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || ::dup2(fd, 2) != 2) _exit(126);
        ::close(fd);
        ::alarm(30);
    };
    const harness::Result r =
        harness::run_process({"--serve=127.0.0.1:0", "--scan", "--watch=1", ".."}, s.t / "data", s.drives(), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, s.refusal("standard error", "net/PDOXUSRS.NET"));
    EXPECT_EQ(seen(s.t.path()), before);
#endif
}
