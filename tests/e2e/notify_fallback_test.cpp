// The watch and the repeated scan woken by change notifications, in-process
// on a clock whose notifier is the test's own: a change read soon after it
// comes, one wait an interval when nothing changes, only the directories
// that changed read again, and each answer of the host that cannot be
// trusted (a remote file system, the limit, lost notices) said once and
// met by reading at every interval.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/fixtures.h"
#include "support/harness.h"
#include "support/notify_clock.h"

using namespace fixtures;
using harness::NotifyClock;
using harness::Result;
using harness::TempDir;
using Answer = korvane::platform::WatchAdded::Result;

namespace {

Bytes users() {
    NetFile n;
    n.user(1, "ALICE", 12);
    n.user(2, "BOB", 7);
    return n.build();
}

Bytes customer(std::vector<Entry> entries) {
    return BlockLockFile().net_dir("N:\\").table("CUSTOMER", block(std::move(entries))).build();
}

const Entry alice42 = record_lock(12, 1, 42);
const Entry bob17 = record_lock(7, 2, 17);

std::vector<std::string> event_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 5, "2026-") == 0) lines.push_back(line);
    return lines;
}

// The lock files each scan opened, by the clock's time of the scan.
NotifyClock* opening_clock = nullptr;
std::map<std::int64_t, std::vector<std::string>> opened;
void note_open(const std::string& path) {
    const std::size_t sep = path.rfind('/');
    if (path.compare(sep + 1, std::string::npos, "PDOXUSRS.LCK") != 0) return;
    const std::size_t dir = path.rfind('/', sep - 1);
    opened[opening_clock->steady_ms()].push_back(path.substr(dir + 1, sep - dir - 1));
}

// An exposition without what changes from run to run: ages, times.
std::string steady_part(const std::string& text) {
    std::istringstream in(text);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        // The repeated scan's own gauges, and what differs from one scan to the next.
        for (const char* left_out : {"korvane_oldest_lock_age_seconds", "korvane_locks_over_alert_age",
                                     "korvane_last_success", "korvane_scan_duration"})
            if (line.find(left_out) != std::string::npos) line.clear();
        if (line.empty()) continue;
        kept += line + "\n";
    }
    return kept;
}

struct Share {
    TempDir t;
    std::string drives = "C=" + t.path() + ";N=" + t.mkdir("net");
    std::string prom = t.mkdir("out") + "/korvane.prom";
    Share() {
        t.write("net/PDOXUSRS.NET", users());
        t.write("data/a/PDOXUSRS.LCK", customer({alice42}));
        t.write("data/b/PDOXUSRS.LCK", customer({}));
        t.write("data/c/ORDERS.DB", TableHeader(12).field("Name", 1, 6).build());
        t.mkdir("data/plain");
    }
    // A repeated scan on clock; the lock files each scan opened.
    Result scan(NotifyClock& clock, std::vector<std::string> extra = {}) {
        opened.clear();
        opening_clock = &clock;
        korvane::platform::before_input_open = note_open;
        std::vector<std::string> args{"--scan", "--watch", "--prometheus=" + prom};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("data");
        const Result r = harness::run(args, t.path(), drives, clock);
        korvane::platform::before_input_open = nullptr;
        return r;
    }
    // What a single scan of the share as it is now writes.
    std::string single() const {
        const std::string file = t.path() + "/out/single.prom";
        harness::run({"--scan", "--prometheus=" + file, "data"}, t.path(), drives);
        return steady_part(read_text(file));
    }
};

using Opened = std::map<std::int64_t, std::vector<std::string>>;

}  // namespace

// A change is read as soon as it is noticed, not at the interval's end;
// with nothing changing, one wait an interval.
TEST(NotifiedWatch, ReadsAChangeWhenItComes) {
    TempDir t;
    const std::string drives = "N=" + t.mkdir("net") + ";P=" + t.mkdir("pdox");
    t.write("net/PDOXUSRS.NET", users());
    t.write("pdox/PDOXUSRS.LCK", customer({alice42}));
    NotifyClock clock;
    clock.end_ms = 10000;
    clock.script = {{500, [&] { t.write("pdox/PDOXUSRS.LCK", customer({alice42, bob17})); }, "/pdox", "PDOXUSRS.LCK"},
                    {7300, [&] { t.write("pdox/PDOXUSRS.LCK", customer({bob17})); }, "/pdox", "PDOXUSRS.LCK"}};
    const Result r = harness::run({"--watch", "-Q", "P:"}, t.path(), drives, clock);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(event_lines(r.out),
              (std::vector<std::string>{
                  "2026-12-20 11:05:00 + CUSTOMER  Session 7 BOB  Record Lock on record number 17",
                  "2026-12-20 11:05:07 - CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 7s",
              }))
        << r.out;
    // Directories watched: the lock file's and its network control file's.
    ASSERT_EQ(clock.added.size(), 2u);
    EXPECT_EQ(clock.added[0], t.path() + "/pdox");
    EXPECT_EQ(clock.added[1], t.path() + "/net");
}

TEST(NotifiedWatch, OneWaitAnIntervalWhenIdle) {
    TempDir t;
    const std::string drives = "N=" + t.mkdir("net") + ";P=" + t.mkdir("pdox");
    t.write("net/PDOXUSRS.NET", users());
    t.write("pdox/PDOXUSRS.LCK", customer({alice42}));
    NotifyClock clock;
    clock.end_ms = 60000;
    const Result r = harness::run({"--watch=2", "-Q", "P:"}, t.path(), drives, clock);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(clock.waits, 30);
}

// Only the directory that changed is read again; what the scan writes is
// what a whole walk of the share as it is writes.
TEST(NotifiedScan, ReadsAgainOnlyWhatChanged) {
    Share s;
    NotifyClock clock;
    clock.end_ms = 5000;
    clock.script = {{500, [&] { s.t.write("data/b/PDOXUSRS.LCK", customer({bob17})); }, "/data/b", "PDOXUSRS.LCK"},
                    {600, [&] { s.t.write("data/c/PDOXUSRS.LCK", customer({})); }, "/data/c", "PDOXUSRS.LCK"},
                    // A lock file where no Paradox file was: found by the next whole walk only.
                    {700, [&] { s.t.write("data/plain/PDOXUSRS.LCK", customer({})); }, "/data/plain", "PDOXUSRS.LCK"}};
    const Result r = s.scan(clock);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(opened, (Opened{{0, {"a", "b"}}, {2000, {"b", "c"}}}));
    std::string expected = s.single();
    // The lock file of plain/ not found yet.
    EXPECT_NE(expected.find("data/plain"), std::string::npos);
    std::string written = steady_part(read_text(s.prom));
    EXPECT_EQ(written.find("data/plain"), std::string::npos) << written;
    // The last scan read nothing again, and a's lock, seen since the first, is 4 s old.
    const std::string aged = "korvane_oldest_lock_age_seconds{directory=\"" + s.t.path() + "/data/a\"} 4\n";
    EXPECT_NE(read_text(s.prom).find(aged), std::string::npos) << read_text(s.prom);
}

TEST(NotifiedScan, RescanFindsNewDirectories) {
    Share s;
    NotifyClock clock;
    clock.end_ms = 5000;
    clock.script = {{700, [&] { s.t.write("data/plain/PDOXUSRS.LCK", customer({})); }, "/data/plain", "PDOXUSRS.LCK"}};
    const Result r = s.scan(clock, {"--rescan=3s"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole walk at 4 s (the first after 3 s) reads every lock file.
    EXPECT_EQ(opened, (Opened{{0, {"a", "b"}}, {4000, {"a", "b", "plain"}}}));
    EXPECT_EQ(steady_part(read_text(s.prom)), s.single());
}

// Answers that cannot be trusted: every directory read at every interval,
// said once.
TEST(NotifiedScan, FallbacksReadAtEveryInterval) {
    struct Case {
        const char* name;
        Answer answer;
        const char* detail;
        bool overflow;
        Opened expected;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"a network file system", Answer::remote, "CIFS/SMB", false,
         Opened{{0, {"a", "b"}}, {2000, {"a", "b"}}, {4000, {"a", "b"}}}, " is on CIFS/SMB, where changes made on other machines are not notified: its directories are read at every interval\n"},
        {"the limit", Answer::limit, "the limit fs.inotify.max_user_watches is reached", false,
         Opened{{0, {"a", "b"}}, {2000, {"a", "b"}}, {4000, {"a", "b"}}}, " and those after it are read at every interval\n"},
        {"lost notices", Answer::added, "", true, Opened{{0, {"a", "b"}}, {4000, {"a", "b"}}},
         "korvane: change notifications were lost (too many at once): everything is read again\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Share s;
        NotifyClock clock;
        clock.end_ms = 5000;
        for (const char* d : {"/data/a", "/data/b", "/data/c", "/net"})
            if (c.answer != Answer::added) clock.answers[d] = {c.answer, c.detail};
        if (c.overflow) {
            NotifyClock::Step lost{2500, nullptr, "", ""};
            lost.overflow = true;
            clock.script.push_back(lost);
            NotifyClock::Step again = lost;
            again.at_ms = 2600;
            clock.script.push_back(again);
        }
        const Result r = s.scan(clock);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(opened, c.expected) << ::testing::PrintToString(clock.added);
        // Said once, on one line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_GE(r.err.size(), c.said.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.said.size()), c.said) << r.err;
        EXPECT_EQ(steady_part(read_text(s.prom)), s.single());
    }
}

// A lock file not read to its end (torn on both reads) is read again at
// every interval until it is, whether or not a change is noticed.
TEST(NotifiedScan, TornLockFileIsReadAgain) {
    Share s;
    Bytes torn = customer({alice42, bob17});
    torn.resize(torn.size() - 600);
    NotifyClock clock;
    clock.end_ms = 7000;
    clock.script = {{500, [&] { s.t.write("data/b/PDOXUSRS.LCK", torn); }, "/data/b", "PDOXUSRS.LCK"},
                    // Whole again, unnoticed.
                    {2500, [&] { s.t.write("data/b/PDOXUSRS.LCK", customer({bob17})); }, "", ""}};
    const Result r = s.scan(clock);
    EXPECT_EQ(r.status, 0) << r.err;
    // At 2 s read twice (the retry after 0.1 s), at 4 s once more, then left alone.
    EXPECT_EQ(opened, (Opened{{0, {"a", "b"}}, {2000, {"b"}}, {2100, {"b"}}, {4100, {"b"}}}));
    EXPECT_EQ(steady_part(read_text(s.prom)), s.single());
}
