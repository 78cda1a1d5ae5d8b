// The repeated scan (--scan --watch=SECONDS --prometheus=FILE) in-process on
// a clock of the test's own: the age gauges of each (tree before, tree
// after), ages that grow with the clock and start again when a lock goes,
// the alert count, the exposition file replaced whole every time, write
// failures said once, the command lines, the process's stop on a signal,
// memory over many scans, and the log's lines (--log).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/driver.h"
#include "support/harness.h"
#include "support/script_clock.h"

using namespace fixtures;
using harness::Result;
using harness::ScriptClock;
using harness::TempDir;
namespace fs = std::filesystem;

namespace {

// A share: lock directories below t, the network control file in net/ (N:).
struct Share {
    TempDir t;
    std::string drives = "C=" + t.path() + ";N=" + t.mkdir("net");
    std::string prom = t.mkdir("out") + "/korvane.prom";
    Share() { t.write("net/PDOXUSRS.NET", users()); }

    static Bytes users(bool bob = true) {
        NetFile n(4);
        n.user(1, "ALICE", 12);
        if (bob) n.user(2, "BOB", 7);
        return n.build();
    }
    Result scan(std::vector<std::string> args, ScriptClock& clock) const {
        args.insert(args.begin(), {"--scan", "--prometheus=" + prom});
        return harness::run(args, t.path(), drives, clock);
    }
};

// A block-format lock file naming N: whose ORDERS table holds entries.
Bytes orders(const std::vector<Entry>& entries) {
    BlockLockFile f;
    f.net_dir("N:\\");
    if (!entries.empty()) f.table("ORDERS", block(entries));
    return f.build();
}

// A lock file cut short: its header counts more blocks than it holds.
Bytes torn(const std::vector<Entry>& entries) {
    Bytes b = orders(entries);
    b.resize(b.size() - 600);
    return b;
}

const Entry alice42 = record_lock(12, 1, 42);
const Entry bob17 = record_lock(7, 2, 17);

// The age series of an exposition ("korvane_oldest_lock_age_seconds{data}"
// for the directory t/data) and the count of incomplete lock files over
// every lock directory;
// every line checked to be whole.
std::map<std::string, std::string> ages_of(const std::string& text, const std::string& root) {
    std::map<std::string, std::string> series;
    std::istringstream in(text);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        last = line;
        for (const char* family : {"korvane_oldest_lock_age_seconds", "korvane_locks_over_alert_age"}) {
            const std::string head = std::string(family) + "{directory=\"" + root + "/";
            if (line.compare(0, head.size(), head) != 0) continue;
            const std::size_t end = line.find("\"} ");
            const std::string name = std::string(family) + "{" + line.substr(head.size(), end - head.size()) + "}";
            EXPECT_EQ(series.count(name), 0u) << "a series twice: " << line;
            series[name] = line.substr(end + 3);
        }
        // The incomplete lock files, added up over the lock directories.
        if (line == "# TYPE korvane_lock_files_incomplete gauge") series["incomplete"] = "0";
        const std::string incomplete = "korvane_lock_files_incomplete{directory=\"" + root + "/";
        if (line.compare(0, incomplete.size(), incomplete) == 0)
            series["incomplete"] =
                std::to_string(std::stoul(series["incomplete"]) + std::stoul(line.substr(line.find("\"} ") + 3)));
    }
    EXPECT_EQ(last.rfind("korvane_scan_duration_seconds ", 0), 0u) << "not a whole exposition:\n" << text;
    EXPECT_TRUE(!text.empty() && text.back() == '\n');
    return series;
}

std::map<std::string, std::string> gauges(const std::string& dir, const std::string& age, const std::string& over,
                                          const std::string& incomplete = "0") {
    return {{"korvane_oldest_lock_age_seconds{" + dir + "}", age},
            {"korvane_locks_over_alert_age{" + dir + "}", over},
            {"incomplete", incomplete}};
}

// Runs a repeated scan of t whose step k (k = 1, 2, ...) comes after the
// k-th interval's sleep; gives back the exposition after each scan.
std::vector<std::string> expositions(const Share& s, int steps, const std::vector<std::string>& args,
                                     const std::function<void(int)>& change, Result* result = nullptr,
                                     const std::function<void(int)>& at_retry = nullptr) {
    std::vector<std::string> seen;
    ScriptClock clock;
    clock.steps = steps;
    clock.on_step = [&](int step) {
        seen.push_back(read_text(s.prom));
        change(step);
    };
    clock.on_retry = at_retry;
    const Result r = s.scan(args, clock);
    seen.push_back(read_text(s.prom));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    if (result) *result = r;
    return seen;
}

struct Change {
    const char* name;
    std::function<void(const TempDir&)> before, after;
    std::map<std::string, std::string> expected;  // after the second scan, 2 s after the first
    std::function<void(const TempDir&)> at_retry = nullptr;
};

void put_lock(const TempDir& t, const Bytes& b, const std::string& dir = "data") { t.write(dir + "/PDOXUSRS.LCK", b); }

TEST(ScanWatch, AgesOfEachChange) {
    const std::vector<Change> cases = {
        {"a lock that stays", [](const TempDir& t) { put_lock(t, orders({alice42})); },
         [](const TempDir& t) { put_lock(t, orders({alice42})); }, gauges("data", "2", "1")},
        {"a lock that comes beside it", [](const TempDir& t) { put_lock(t, orders({alice42})); },
         [](const TempDir& t) { put_lock(t, orders({bob17, alice42})); }, gauges("data", "2", "1")},
        {"a lock that comes alone", [](const TempDir& t) { put_lock(t, orders({})); },
         [](const TempDir& t) { put_lock(t, orders({bob17})); }, gauges("data", "0", "0")},
        {"one of two that goes", [](const TempDir& t) { put_lock(t, orders({alice42, bob17})); },
         [](const TempDir& t) { put_lock(t, orders({alice42})); }, gauges("data", "2", "1")},
        {"every lock gone, the lock file left", [](const TempDir& t) { put_lock(t, orders({alice42})); },
         [](const TempDir& t) { put_lock(t, orders({})); }, gauges("data", "0", "0")},
        {"another record number is another lock", [](const TempDir& t) { put_lock(t, orders({alice42})); },
         [](const TempDir& t) { put_lock(t, orders({record_lock(12, 1, 43)})); }, gauges("data", "0", "0")},
        {"another table-lock kind is another lock", [](const TempDir& t) { put_lock(t, orders({table_lock(12, 1, 0x00, "DB")})); },
         [](const TempDir& t) { put_lock(t, orders({table_lock(12, 1, 0x53, "DB")})); }, gauges("data", "0", "0")},
        // Each second identity below the first: the one seen before is not passed over on the way to it.
        {"another key is another lock", [](const TempDir& t) { put_lock(t, orders({group_lock(7, 2, {0, 43})})); },
         [](const TempDir& t) { put_lock(t, orders({group_lock(7, 2, {0, 42})})); }, gauges("data", "0", "0")},
        {"another table-lock target is another lock",
         [](const TempDir& t) { put_lock(t, orders({table_lock(12, 1, 0x00, "DIR")})); },
         [](const TempDir& t) { put_lock(t, orders({table_lock(12, 1, 0x00, "DB")})); }, gauges("data", "0", "0")},
        {"another table is another lock", [](const TempDir& t) { put_lock(t, orders({alice42})); },
         [](const TempDir& t) {
             put_lock(t, BlockLockFile().net_dir("N:\\").table("STOCK", block({alice42})).build());
         },
         gauges("data", "0", "0")},
        {"the holder logs out: the same lock", [](const TempDir& t) { put_lock(t, orders({bob17})); },
         [](const TempDir& t) { t.write("net/PDOXUSRS.NET", Share::users(false)); }, gauges("data", "2", "1")},
        {"a spacer is no lock", [](const TempDir& t) { put_lock(t, orders({spacer(12, 1)})); },
         [](const TempDir&) {}, gauges("data", "0", "0")},
        {"the record format", [](const TempDir& t) {
             t.write("data/PARADOX.LCK", RecordLockFile().record(table_record(0x67, 3, "CAROL", "STOCK")).build());
         },
         [](const TempDir& t) {
             t.write("data/PARADOX.LCK", RecordLockFile()
                                             .record(record_record(0x00, 4, "DAVE", 9))
                                             .record(table_record(0x67, 3, "CAROL", "STOCK"))
                                             .build());
         },
         gauges("data", "2", "1")},
        {"the record format: another record number is another lock", [](const TempDir& t) {
             t.write("data/PARADOX.LCK", RecordLockFile().record(record_record(0x00, 4, "DAVE", 10)).build());
         },
         [](const TempDir& t) {
             t.write("data/PARADOX.LCK", RecordLockFile().record(record_record(0x00, 4, "DAVE", 9)).build());
         },
         gauges("data", "0", "0")},
        {"the record format: a record of a spacer's code is a lock", [](const TempDir& t) {
             t.write("data/PARADOX.LCK", RecordLockFile().record(table_record(0x01, 3, "CAROL", "STOCK")).build());
         },
         [](const TempDir&) {}, gauges("data", "2", "1")},
        {"two lock files in one directory: one series of their locks added up",
         [](const TempDir& t) {
             put_lock(t, orders({alice42}));
             t.write("data/PARADOX.LCK", RecordLockFile().record(table_record(0x67, 3, "CAROL", "STOCK")).build());
         },
         [](const TempDir&) {}, gauges("data", "2", "2")},
        {"the lock file goes: its directory's series with it", [](const TempDir& t) { put_lock(t, orders({alice42})); },
         [](const TempDir& t) { fs::remove(t / "data/PDOXUSRS.LCK"); }, {{"incomplete", "0"}}},
        {"a directory that comes", [](const TempDir& t) { put_lock(t, orders({alice42})); },
         [](const TempDir& t) { put_lock(t, orders({bob17}), "more"); },
         {{"korvane_oldest_lock_age_seconds{data}", "2"}, {"korvane_locks_over_alert_age{data}", "1"},
          {"korvane_oldest_lock_age_seconds{more}", "0"}, {"korvane_locks_over_alert_age{more}", "0"},
          {"incomplete", "0"}}},
        {"a lock file torn, then whole once more after the pause", [](const TempDir& t) { put_lock(t, orders({alice42})); },
         [](const TempDir& t) { put_lock(t, torn({alice42, bob17})); }, gauges("data", "2", "1"),
         [](const TempDir& t) { put_lock(t, orders({alice42, bob17})); }},
        {"a lock file torn on both reads keeps the ages it had",
         [](const TempDir& t) { put_lock(t, orders({alice42})); },
         [](const TempDir& t) { put_lock(t, torn({bob17})); }, gauges("data", "2", "1", "1")},
    };
    for (const Change& c : cases) {
        SCOPED_TRACE(c.name);
        Share s;
        c.before(s.t);
        const auto seen = expositions(s, 1, {"--watch=2", "--alert-age=2s", "."}, [&](int) { c.after(s.t); }, nullptr,
                                      [&](int) {
                                          if (c.at_retry) c.at_retry(s.t);
                                      });
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(ages_of(seen[1], s.t.path()), c.expected) << seen[1];
    }
}

TEST(ScanWatch, AgesGrowWithTheClockAndStartAgainWhenALockGoes) {
    Share s;
    put_lock(s.t, orders({alice42}));
    // 0 s: ALICE's lock; 5 s: still; 10 s: BOB's comes; 15 s: ALICE's goes;
    // 20 s: ALICE's comes back, a new lock.
    const auto seen = expositions(s, 4, {"--watch=5", "--alert-age=10s"}, [&](int step) {
        if (step == 2) put_lock(s.t, orders({alice42, bob17}));
        if (step == 3) put_lock(s.t, orders({bob17}));
        if (step == 4) put_lock(s.t, orders({bob17, alice42}));
    });
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"0", "0"}, {"5", "0"}, {"10", "1"}, {"5", "0"}, {"10", "1"}};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(ages_of(seen[i], s.t.path()), gauges("data", expected[i].first, expected[i].second))
            << "scan " << i << "\n" << seen[i];
    // The help texts say what an age is, and the alert age in use.
    EXPECT_NE(seen[0].find("# HELP korvane_oldest_lock_age_seconds Age of the oldest lock, by lock directory (0: "
                           "none): the time since the repeated scan first saw it; for a lock held when the scan "
                           "began, at least the time watched.\n# TYPE korvane_oldest_lock_age_seconds gauge\n"),
              std::string::npos);
    EXPECT_NE(seen[0].find("# HELP korvane_locks_over_alert_age Locks held at least the alert age (--alert-age, 10 "
                           "seconds), by lock directory; an age is at least the time watched.\n"),
              std::string::npos);
    // Each file says when its scan ended, on the repeated scan's clock.
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_NE(seen[i].find("\nkorvane_last_success_timestamp_seconds " +
                               std::to_string(harness::base_time + 5 * static_cast<std::time_t>(i)) + "\n"),
                  std::string::npos)
            << seen[i];
}

TEST(ScanWatch, DefaultAlertAgeAndFractionsOfASecond) {
    Share s;
    put_lock(s.t, orders({alice42}));
    // Half an hour in 10 s intervals: past 30m at the last scan.
    std::string before_30m;
    ScriptClock clock;
    clock.steps = 180;
    clock.on_step = [&](int step) {
        if (step == 180) before_30m = read_text(s.prom);
    };
    EXPECT_EQ(s.scan({"--watch=10", "data"}, clock).status, 0);
    EXPECT_EQ(ages_of(before_30m, s.t.path()), gauges("data", "1790", "0"));
    EXPECT_EQ(ages_of(read_text(s.prom), s.t.path()), gauges("data", "1800", "1"));

    ScriptClock fast;
    fast.steps = 2;
    EXPECT_EQ(s.scan({"--watch=0.4", "data"}, fast).status, 0);
    EXPECT_EQ(ages_of(read_text(s.prom), s.t.path()), gauges("data", "0.8", "0"));
}

// The file is replaced, never written in place: a reader that opened it
// before a scan still reads the whole exposition of the scan before, each
// scan's file is a new one, and no temporary file is left beside it.
TEST(ScanWatch, FileReplacedWholeEveryTime) {
    Share s;
    put_lock(s.t, orders({alice42}));
    std::vector<std::unique_ptr<std::ifstream>> readers;
    std::vector<std::string> texts;
    std::vector<ino_t> inodes;
    ScriptClock clock;
    clock.steps = 5;
    clock.on_step = [&](int step) {
        texts.push_back(read_text(s.prom));
        readers.push_back(std::make_unique<std::ifstream>(s.prom, std::ios::binary));
        struct stat st {};
        ASSERT_EQ(::stat(s.prom.c_str(), &st), 0);
        inodes.push_back(st.st_ino);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(s.t / "out")) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"korvane.prom"});
        put_lock(s.t, orders(step % 2 ? std::vector<Entry>{alice42, bob17} : std::vector<Entry>{alice42}));
    };
    const Result r = s.scan({"--watch=2", "data"}, clock);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(readers.size(), 5u);
    for (std::size_t i = 0; i < readers.size(); ++i) {
        std::stringstream held;
        held << readers[i]->rdbuf();
        EXPECT_EQ(held.str(), texts[i]) << "scan " << i;
        EXPECT_EQ(ages_of(held.str(), s.t.path()).at("korvane_oldest_lock_age_seconds{data}"), std::to_string(2 * i));
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(inodes[i], inodes[j]) << i << " " << j;
    }
}

// An exposition that would say what the file says already (apart from the
// scan's own time) leaves the file alone: same inode, same modification
// time, its scan's time as it was; a change replaces it (a new file, the
// old one still whole for a reader that holds it), and so does a minute
// without a write, a file gone and a file put in its place.
TEST(ScanWatch, IdleShareLeavesTheFileAlone) {
    Share s;
    put_lock(s.t, orders({}));
    struct Step {
        std::function<void()> before;  // the change before the scan
        bool rewritten;                // the file is a new one after the scan
        int written_at;                // the time of the scan that wrote it (s after the first)
    };
    const std::vector<Step> steps = {
        {nullptr, true, 0},
        {nullptr, false, 0},
        {nullptr, false, 0},
        {[&] { put_lock(s.t, orders({alice42})); }, true, 30},
        {[&] { put_lock(s.t, orders({})); }, true, 40},
        {nullptr, false, 40},
        {nullptr, false, 40},
        {nullptr, false, 40},
        {nullptr, false, 40},
        {nullptr, false, 40},   // 90 s: 50 s after the write
        {nullptr, true, 100},   // 60 s after it
        {[&] { fs::remove(s.prom); }, true, 110},
        {[&] { write_file(s.prom, Bytes{'#', '\n'}); }, true, 120},  // written in place by another
        {[&] {
             write_file(s.prom + ".new", Bytes{'#', '\n'});
             fs::rename(s.prom + ".new", s.prom);
         }, true, 130},
    };
    struct Seen {
        std::string text;
        ino_t inode = 0;
        struct timespec mtime {};
        std::unique_ptr<std::ifstream> reader;  // keeps the inode from being used again
    };
    std::vector<Seen> seen;
    const auto look = [&] {
        Seen v;
        v.text = read_text(s.prom);
        struct stat st {};
        EXPECT_EQ(::stat(s.prom.c_str(), &st), 0);
        v.inode = st.st_ino;
        v.mtime = st.st_mtim;
        v.reader = std::make_unique<std::ifstream>(s.prom, std::ios::binary);
        seen.push_back(std::move(v));
    };
    ScriptClock clock;
    clock.steps = static_cast<int>(steps.size()) - 1;
    clock.on_step = [&](int step) {
        look();
        if (steps[static_cast<std::size_t>(step)].before) steps[static_cast<std::size_t>(step)].before();
    };
    const Result r = s.scan({"--watch=10", "data"}, clock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    look();
    ASSERT_EQ(seen.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("scan " + std::to_string(i) + " at " + std::to_string(10 * i) + " s");
        EXPECT_NE(seen[i].text.find("\nkorvane_last_success_timestamp_seconds " +
                                    std::to_string(harness::base_time + steps[i].written_at) + "\n"),
                  std::string::npos)
            << seen[i].text;
        EXPECT_EQ(ages_of(seen[i].text, s.t.path()),
                  gauges("data", "0", "0"));
        EXPECT_EQ(seen[i].text.find("korvane_locks{") != std::string::npos, steps[i].written_at == 30);
        if (i == 0) continue;
        const Seen& before = seen[i - 1];
        if (steps[i].rewritten) {
            EXPECT_NE(seen[i].inode, before.inode);
        } else {
            EXPECT_EQ(seen[i].inode, before.inode);
            EXPECT_EQ(seen[i].mtime.tv_sec, before.mtime.tv_sec);
            EXPECT_EQ(seen[i].mtime.tv_nsec, before.mtime.tv_nsec);
            EXPECT_EQ(seen[i].text, before.text);
        }
    }
    // Every file a reader held is still whole as it read it (but the one
    // the test wrote in place).
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (i == 11) continue;
        std::stringstream held;
        held << seen[i].reader->rdbuf();
        EXPECT_EQ(held.str(), seen[i].text) << "scan " << i;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(s.t / "out")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"korvane.prom"});
}

// A file that cannot be written is said once, and once more when it is
// written again; the scans go on and the run ends with status 0.
TEST(ScanWatch, WriteFailuresSaidOnce) {
    Share s;
    put_lock(s.t, orders({alice42}));
    ScriptClock clock;
    clock.steps = 4;
    clock.on_step = [&](int step) {
        if (step == 1) fs::remove_all(s.t / "out");
        if (step == 3) s.t.mkdir("out");
    };
    const Result r = s.scan({"--watch=2", "data"}, clock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvane: error writing " + s.prom + ": No such file or directory (tried again every interval)\n"
                     "korvane: " + s.prom + " written again\n");
    EXPECT_EQ(ages_of(read_text(s.prom), s.t.path()), gauges("data", "8", "0"));
}

TEST(ScanWatch, CommandLines) {
    Share s;
    put_lock(s.t, orders({alice42}));
    const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
        {{"--scan", "--watch=2"},
         "korvane: --scan --watch writes only its exposition file: name it with --prometheus=FILE (try --help)\n"},
        {{"--scan", "--watch=2", "--prometheus"},
         "korvane: --scan --watch writes only its exposition file: name it with --prometheus=FILE (try --help)\n"},
        {{"--scan", "--watch=2", "--json", "--prometheus=" + s.prom},
         "korvane: --json does not go with --scan --watch, which writes only its exposition file (try --help)\n"},
        {{"--scan", "--alert-age=1h", "--prometheus=" + s.prom}, "korvane: --alert-age goes with --watch (try --help)\n"},
        {{"--scan", "--watch=0.1", "--prometheus=" + s.prom},
         "korvane: --watch takes a number of seconds, at least 0.2, not 0.1 (try --help)\n"},
        {{"--scan", "--watch", "--rescan=5", "--prometheus=" + s.prom},
         "korvane: --rescan takes a number with s, m or h (at least 1s), not 5 (try --help)\n"},
        {{"--scan", "--watch", "--rescan=0.5s", "--prometheus=" + s.prom},
         "korvane: --rescan takes a number with s, m or h (at least 1s), not 0.5s (try --help)\n"},
        {{"--scan", "--rescan=10m", "--prometheus=" + s.prom},
         "korvane: --rescan goes with --scan --watch --prometheus=FILE (try --help)\n"},
        {{"--watch", "--rescan=10m"}, "korvane: --rescan goes with --scan --watch --prometheus=FILE (try --help)\n"},
        {{"--locks", "--watch", "--rescan=10m"},
         "korvane: --rescan goes with --scan --watch --prometheus=FILE (try --help)\n"},
        {{"--scan", "--watch", "--prometheus=" + (s.t / "out/k.lck")},
         "korvane: refusing to write " + (s.t / "out/k.lck") + ": a Paradox file's name\n"},
    };
    for (const auto& c : usage) {
        ScriptClock clock;
        const Result r = harness::run(c.first, s.t.path(), s.drives, clock);
        EXPECT_EQ(r.status, 1) << c.second;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.second);
    }
    EXPECT_FALSE(fs::exists(s.prom));
    EXPECT_FALSE(fs::exists(s.t / "out/k.lck"));

    // A single scan has no ages: the gauges are left out.
    const Result once = harness::run({"--scan", "--prometheus", "data"}, s.t.path(), s.drives);
    EXPECT_EQ(once.out.find("korvane_oldest_lock_age_seconds"), std::string::npos);
    EXPECT_EQ(once.out.find("korvane_locks_over_alert_age"), std::string::npos);
    // Without --alert-age the repeated scan's alert age is 30 minutes.
    ScriptClock clock;
    EXPECT_EQ(s.scan({"--watch", "data"}, clock).status, 0);
    EXPECT_NE(read_text(s.prom).find("(--alert-age, 1800 seconds)"), std::string::npos);
}

// The program's own repeated scan ends with status 0 on SIGINT, SIGTERM and SIGHUP.
TEST(ScanWatch, EndsOnSignals) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        Share s;
        put_lock(s.t, orders({alice42}));
        harness::Child child =
            harness::start_process({"--scan", "--watch=0.2", "--prometheus=" + s.prom, "data"}, s.t.path(), s.drives);
        for (int i = 0; i < 2000 && !fs::exists(s.prom); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(child.pid, sig);
        EXPECT_EQ(harness::finish(child).status, 0) << "signal " << sig;
        ages_of(read_text(s.prom), s.t.path());
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_UNDER_ASAN 1
#endif
#endif

// 5,000 scans of a share whose lock files a writer keeps changing (fewer
// than the watch's 20,000 reads: each scan also writes and syncs its file):
// the memory in use after them is what it was after the first 100, within
// 1 MiB.
TEST(ScanWatch, MemoryStaysFlat) {
#if defined(KORVANE_UNDER_ASAN) || !defined(__GLIBC__)
    GTEST_SKIP() << "the sanitizers' allocator hides the heap's use";
#else
    if (harness::under_valgrind()) GTEST_SKIP() << "valgrind's allocator hides the heap's use";
    Share s;
    // Versions of one length, written over the files in place.
    std::vector<Bytes> versions;
    for (int v = 0; v < 5; ++v) {
        BlockLockFile f;
        f.net_dir("N:\\");
        for (int t = 0; t < 6; ++t) {
            std::vector<Entry> entries{record_lock(12, 1, t * 100 + v), bob17};
            if (v % 2) entries.push_back(table_lock(12, 1, 0x00, "DB"));
            else entries.push_back(spacer(12, 1, 12));
            f.table("T" + std::to_string(t), block(entries));
        }
        versions.push_back(f.build());
    }
    for (const Bytes& b : versions) ASSERT_EQ(b.size(), versions[0].size());
    for (const char* dir : {"a", "b", "c/d"}) put_lock(s.t, versions[0], dir);
    std::size_t after_100 = 0, highest = 0;
    ScriptClock clock;
    clock.steps = 5000;
    clock.on_step = [&](int step) {
        if (step >= 100) {
            const std::size_t used = mallinfo2().uordblks;
            if (step == 100) after_100 = used;
            if (used > highest) highest = used;
        }
        int n = 0;
        for (const char* dir : {"a", "b", "c/d"}) {
            const Bytes& b = versions[static_cast<std::size_t>(step + n++) % versions.size()];
            std::FILE* f = std::fopen((s.t / dir + "/PDOXUSRS.LCK").c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
            std::fclose(f);
        }
    };
    const Result r = s.scan({"--watch=2", "--alert-age=1h", "."}, clock);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(after_100, 0u);
    EXPECT_LE(highest, after_100 + 1024 * 1024) << "after 100 scans: " << after_100 << " bytes, at most " << highest;
    EXPECT_EQ(ages_of(read_text(s.prom), s.t.path()).at("korvane_oldest_lock_age_seconds{a}"), "10000");
#endif
}

}  // namespace

// Standard error with the share's directory written as T.
std::string logged(const Result& r, const Share& s) {
    std::string text = r.err;
    const std::string root = s.t.path();
    for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "T");
    return text;
}

// With --log the repeated scan writes to standard error, for the journal:
// the first scan's summary and findings, then one line for each change,
// each with its syslog priority, and nothing while nothing changes (steps
// 1, 3 and 8 change nothing).  A lock file torn keeps its locks and
// findings; texts from files have their control bytes escaped.
TEST(ScanWatchLog, OneLinePerEventNothingWhenIdle) {
    Share s;
    put_lock(s.t, orders({alice42}));
    const Entry stale9 = record_lock(9, 3, 5);  // session 9: not in the network control file
    Result r;
    expositions(s, 10, {"--watch=2", "--log", "data"},
                [&](int step) {
                    if (step == 2) put_lock(s.t, orders({alice42, bob17}));
                    if (step == 4) put_lock(s.t, orders({bob17}));
                    if (step == 5) put_lock(s.t, orders({bob17, stale9}));
                    if (step == 6) put_lock(s.t, torn({bob17}));
                    if (step == 7) put_lock(s.t, orders({bob17}));
                    if (step == 9) fs::remove(s.t / "data/PDOXUSRS.LCK");
                    if (step == 10)
                        put_lock(s.t, BlockLockFile().net_dir("N:\\").table("OR\x1B]0;X\aDERS", block({bob17})).build());
                },
                &r);
    const std::string lock = "T/data/PDOXUSRS.LCK";
    EXPECT_EQ(logged(r, s),
              // The first scan.
              "<6>scan: 1 tree, 1 lock file, 1 lock, 0 stale, 0 incomplete, 2 users logged in; 0 errors, 0 warnings, "
              "2 info\n"
              "<6>locks_held: 1 lock held: " + lock + "\n"
              "<6>users_logged_in: 2 users logged in: T/net/PDOXUSRS.NET\n"
              // 2: BOB's lock comes.
              "<6>lock taken: " + lock + ": ORDERS  Session 7 BOB  Record Lock on record number 17\n"
              // 4: ALICE's, there at the start, goes.
              "<6>lock released: " + lock + ": ORDERS  Session 12 ALICE  Record Lock on record number 42  held at "
              "least 8s\n"
              // 5: a lock of a session that is not logged in.
              "<6>lock taken: " + lock + ": ORDERS  Session 9 Unknown (stale)  Record Lock on record number 5\n"
              "<4>lock became stale: " + lock + ": table ORDERS, session 9, slot 3\n"
              "<4>stale_locks: 1 lock is held by sessions that the network control file does not hold: " + lock +
              ", T/net/PDOXUSRS.NET\n"
              // 6: torn on both reads: only that.
              "<3>lock_file_incomplete: Error: File read error in lock block list: the file's contents are damaged: " +
              lock + "\n"
              // 7: whole again, without the stale lock.
              "<6>lock released: " + lock + ": ORDERS  Session 9 Unknown (stale)  Record Lock on record number 5  "
              "held 4s\n"
              "<6>lock_file_incomplete cleared: " + lock + "\n"
              "<6>stale_locks cleared: " + lock + ", T/net/PDOXUSRS.NET\n"
              // 9: the lock file goes.
              "<6>lock file gone: " + lock + "\n"
              "<6>lock released: " + lock + ": ORDERS  Session 7 BOB  Record Lock on record number 17  held 14s\n"
              "<4>no_paradox_data: no lock file, network control file or table (.DB) in this tree: an empty "
              "directory, or a share not mounted?: T/data\n"
              "<6>locks_held cleared: " + lock + "\n"
              "<6>users_logged_in cleared: T/net/PDOXUSRS.NET\n"
              // 10: it comes back, its table's name with control bytes.
              "<6>lock file found: " + lock + "\n"
              "<6>lock taken: " + lock + ": OR\\x1B]0;X\\x07DERS  Session 7 BOB  Record Lock on record number 17\n"
              "<6>locks_held: 1 lock held: " + lock + "\n"
              "<6>users_logged_in: 2 users logged in: T/net/PDOXUSRS.NET\n"
              "<6>no_paradox_data cleared: T/data\n");
}

// Idle scans write nothing after the first scan's lines; without --log
// nothing at all; a file not written is an error in the log, and its
// recovery information.
TEST(ScanWatchLog, IdleScansAndWriteFailures) {
    Share s;
    put_lock(s.t, orders({alice42, record_lock(9, 3, 5)}));
    const std::string first =
        "<6>scan: 1 tree, 1 lock file, 2 locks, 1 stale, 0 incomplete, 2 users logged in; 0 errors, 1 warning, "
        "2 info\n"
        "<4>stale_locks: 1 lock is held by sessions that the network control file does not hold: "
        "T/data/PDOXUSRS.LCK, T/net/PDOXUSRS.NET\n"
        "<6>locks_held: 2 locks held: T/data/PDOXUSRS.LCK\n"
        "<6>users_logged_in: 2 users logged in: T/net/PDOXUSRS.NET\n";
    Result r;
    expositions(s, 6, {"--watch=2", "--log", "data"}, [](int) {}, &r);
    EXPECT_EQ(logged(r, s), first);
    expositions(s, 6, {"--watch=2", "data"}, [](int) {}, &r);
    EXPECT_EQ(r.err, "");

    ScriptClock clock;
    clock.steps = 4;
    clock.on_step = [&](int step) {
        if (step == 1) fs::remove_all(s.t / "out");
        if (step == 3) s.t.mkdir("out");
    };
    r = s.scan({"--watch=2", "--log", "data"}, clock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(logged(r, s), first +
                                "<3>korvane: error writing T/out/korvane.prom: No such file or directory (tried again "
                                "every interval)\n"
                                "<6>korvane: T/out/korvane.prom written again\n");
}
