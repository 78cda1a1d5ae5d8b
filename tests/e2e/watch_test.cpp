// The watch: the events between reads of a lock file that changes, on a
// clock of the test's own (no real sleep; the same lines on every run),
// torn reads and files that go, ages and alerts, JSON Lines against their
// schema, the command line, memory over many reads, and the log's lines (--log).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/driver.h"
#include "support/harness.h"
#include "support/script_clock.h"
#include "watch/clock.h"
#include "watch/events.h"
#include "watch/watch.h"

using namespace fixtures;
using harness::Result;
using harness::TempDir;

namespace {

using harness::ScriptClock;
using harness::base_time;

// What the lock file is at a step of a script.
struct State {
    enum Kind { file, removed, directory, no_directory } kind = file;
    Bytes bytes;                      // the file's, when it is one
};
State file_of(Bytes b) { return State{State::file, std::move(b)}; }
const State removed{State::removed, {}};
const State a_directory{State::directory, {}};  // a directory of the lock file's name
const State no_directory{State::no_directory, {}};  // P: itself gone, as a share that is unmounted

// The data directory P: and the network control file's directory N:.
struct Site {
    TempDir t;
    std::string drives = "N=" + t.mkdir("net") + ";P=" + t.mkdir("pdox");
    void lock(const Bytes& b) const { t.write("pdox/PDOXUSRS.LCK", b); }
    void net(const Bytes& b) const { t.write("net/PDOXUSRS.NET", b); }
    void remove_lock() const { std::filesystem::remove(t / "pdox/PDOXUSRS.LCK"); }
    void put(const State& s) const {
        std::filesystem::remove_all(t / "pdox/PDOXUSRS.LCK");
        switch (s.kind) {
            case State::file: lock(s.bytes); break;
            case State::removed: break;
            case State::directory: t.mkdir("pdox/PDOXUSRS.LCK"); break;
            case State::no_directory: std::filesystem::remove_all(t / "pdox"); break;
        }
    }
    Result watch(const std::vector<std::string>& args, ScriptClock& clock) const {
        return harness::run(args, t.path(), drives, clock);
    }
};

// The event lines of a text watch's output (the report before them left out).
std::vector<std::string> events(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 5, "2026-") == 0) lines.push_back(line);
    return lines;
}

std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Bytes users(bool with_bob = true) {
    NetFile n;
    n.user(1, "ALICE", 12);
    if (with_bob) n.user(2, "BOB", 7);
    return n.build();
}

Bytes one_table(const std::string& name, std::vector<Entry> entries) {
    return BlockLockFile().net_dir("N:\\").table(name, block(std::move(entries))).build();
}

Bytes customer(std::vector<Entry> entries) { return one_table("CUSTOMER", std::move(entries)); }

Bytes tables(int count) {
    BlockLockFile f;
    f.net_dir("N:\\");
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "T%02d", i);
        f.table(name, block({record_lock(12, 1, i + 1)}));
    }
    return f.build();
}

std::vector<std::string> table_events(int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i) {
        char line[120];
        std::snprintf(line, sizeof line, "2026-12-20 11:05:02 + table T%02d", i);
        lines.push_back(line);
    }
    for (int i = from; i < to; ++i) {
        char line[120];
        std::snprintf(line, sizeof line, "2026-12-20 11:05:02 + T%02d  Session 12 ALICE  Record Lock on record number %d",
                      i, i + 1);
        lines.push_back(line);
    }
    return lines;
}

const Entry alice42 = record_lock(12, 1, 42);
const Entry bob17 = record_lock(7, 2, 17);
const std::string at2 = "2026-12-20 11:05:02 ";

struct Change {
    const char* name;
    Bytes lock_before, lock_after;
    Bytes net_before, net_after;
    std::vector<std::string> args;
    std::vector<std::string> expected;  // the events of the second read
    bool no_table_file = false;         // standard error says once that CUSTOMER.DB is not there
};

TEST(Watch, OneChangeBetweenTwoReads) {
    const Bytes two = users(), one = users(false);
    NetFile left;
    left.user(1, "ALICE", 12);
    left.user(2, "BOB", 0);
    const Bytes left_bob = left.build();
    auto net_of = [](std::vector<std::pair<int, std::pair<std::string, int>>> list) {
        NetFile n;
        for (const auto& u : list) n.user(u.first, u.second.first, u.second.second);
        return n.build();
    };
    const Bytes bob_moved = net_of({{1, {"ALICE", 12}}, {3, {"BOB", 7}}});
    const Bytes bob_again = net_of({{1, {"ALICE", 12}}, {2, {"BOB", 8}}});
    const Bytes rob = net_of({{1, {"ALICE", 12}}, {2, {"ROB", 7}}});
    const Bytes nameless = net_of({{1, {"ALICE", 12}}, {2, {"BOB", 7}}, {3, {"", 9}}});
    const Bytes group_before = customer({alice42});
    const std::vector<Change> cases = {
        {"a lock acquired", customer({alice42}), customer({alice42, bob17}), two, two, {},
         {at2 + "+ CUSTOMER  Session 7 BOB  Record Lock on record number 17"}},
        {"a lock there from the start released", customer({alice42, bob17}), customer({alice42}), two, two, {},
         {at2 + "- CUSTOMER  Session 7 BOB  Record Lock on record number 17  held at least 2s"}},
        {"another record number is another lock", customer({alice42}), customer({record_lock(12, 1, 43)}), two, two,
         {},
         {at2 + "+ CUSTOMER  Session 12 ALICE  Record Lock on record number 43",
          at2 + "- CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 2s"}},
        {"another slot is another lock", customer({alice42}), customer({record_lock(12, 3, 42)}), two, two, {},
         {at2 + "+ CUSTOMER  Session 12 Unknown (stale)  Record Lock on record number 42",
          at2 + "- CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 2s"}},
        {"a prevent-record lock is not a record lock", customer({alice42}),
         customer({prevent_record_lock(12, 1, 42)}), two, two, {},
         {at2 + "+ CUSTOMER  Session 12 ALICE  Prevent Record Lock on record number 42",
          at2 + "- CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 2s"}},
        {"a table lock's kind and target", customer({table_lock(12, 1, 0x00, "DB")}),
         customer({table_lock(12, 1, 0x53, "DB"), table_lock(12, 1, 0x00, "DB"), table_lock(12, 1, 0x00, "DIR")}),
         two, two, {},
         {at2 + "+ CUSTOMER  Session 12 ALICE  FL on DIR", at2 + "+ CUSTOMER  Session 12 ALICE  PWL on DB"}},
        {"a group lock's key bytes", customer({group_lock(7, 2, {0, 42})}), customer({group_lock(7, 2, {0, 43})}),
         two, two, {},
         {at2 + "+ CUSTOMER  Session 7 BOB  Group Lock, table header not available, key 00 2B",
          at2 + "- CUSTOMER  Session 7 BOB  Group Lock, table header not available, key 00 2A  held at least 2s"},
         true},
        {"a group lock whose last key byte changes", customer({group_lock(7, 2, {1, 2, 3, 4})}),
         customer({group_lock(7, 2, {1, 2, 3, 5})}), two, two, {},
         {at2 + "+ CUSTOMER  Session 7 BOB  Group Lock, table header not available, key 01 02 03 05",
          at2 + "- CUSTOMER  Session 7 BOB  Group Lock, table header not available, key 01 02 03 04  held at least 2s"},
         true},
        {"a table lock whose target alone changes", customer({table_lock(12, 1, 0x00, "DB")}),
         customer({table_lock(12, 1, 0x00, "DIR")}), two, two, {},
         {at2 + "+ CUSTOMER  Session 12 ALICE  FL on DIR", at2 + "- CUSTOMER  Session 12 ALICE  FL on DB  held at least 2s"}},
        {"a table that comes with a lock", customer({alice42}),
         BlockLockFile()
             .net_dir("N:\\")
             .table("CUSTOMER", block({alice42}))
             .table("ORDERS", block({table_lock(7, 2, 0x67, "DB")}))
             .build(),
         two, two, {}, {at2 + "+ table ORDERS", at2 + "+ ORDERS  Session 7 BOB  WL on DB"}},
        {"a table that goes with its lock",
         BlockLockFile()
             .net_dir("N:\\")
             .table("CUSTOMER", block({alice42}))
             .table("ORDERS", block({table_lock(7, 2, 0x67, "DB")}))
             .build(),
         customer({alice42}), two, two, {},
         {at2 + "- ORDERS  Session 7 BOB  WL on DB  held at least 2s", at2 + "- table ORDERS"}},
        {"a table list that grows past one block", tables(10), tables(60), two, two, {}, table_events(10, 60)},
        {"a session that logs out: its lock stays, held by nobody known", customer({alice42, bob17}),
         customer({alice42, bob17}), two, one, {}, {at2 + "- user BOB (session 7)"}},
        {"a session that logs in", customer({alice42}), customer({alice42}), one, two, {},
         {at2 + "+ user BOB (session 7)"}},
        {"a user who leaves keeps the name with session 0: a logout, no login", customer({alice42}),
         customer({alice42}), two, left_bob, {}, {at2 + "- user BOB (session 7)"}},
        {"a record of session 0 that comes is no login", customer({alice42}), customer({alice42}), one, left_bob, {},
         {}},
        {"a user whose slot alone changes", customer({alice42}), customer({alice42}), two, bob_moved, {},
         {at2 + "+ user BOB (session 7)", at2 + "- user BOB (session 7)"}},
        {"a user whose session alone changes", customer({alice42}), customer({alice42}), two, bob_again, {},
         {at2 + "+ user BOB (session 8)", at2 + "- user BOB (session 7)"}},
        {"a user whose name alone changes", customer({alice42}), customer({alice42}), two, rob, {},
         {at2 + "+ user ROB (session 7)", at2 + "- user BOB (session 7)"}},
        {"a record with an empty name that comes is no login", customer({alice42}), customer({alice42}), two,
         nameless, {}, {}},
        {"a record with an empty name that goes is no logout", customer({alice42}), customer({alice42}), nameless,
         two, {}, {}},
        {"a directory lock", customer({alice42}), BlockLockFile().net_dir("N:\\").dir_lock().build(), two, two, {},
         {at2 + "+ directory lock",
          at2 + "- CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 2s",
          at2 + "- table CUSTOMER"}},
        {"-R leaves table locks out", customer({alice42}),
         customer({alice42, table_lock(7, 2, 0x00, "DB"), bob17}), two, two, {"-R"},
         {at2 + "+ CUSTOMER  Session 7 BOB  Record Lock on record number 17"}},
        {"-T leaves record locks out", customer({table_lock(12, 1, 0x77, "DIR")}),
         customer({table_lock(12, 1, 0x77, "DIR"), table_lock(7, 2, 0x00, "DB"), bob17, group_lock(7, 2, {1})}),
         two, two, {"-T"}, {at2 + "+ CUSTOMER  Session 7 BOB  FL on DB"}},
        {"the record format",
         RecordLockFile().record(table_record(0x67, 3, "CAROL", "STOCK")).build(),
         RecordLockFile()
             .record(table_record(0x67, 3, "CAROL", "STOCK"))
             .record(record_record(0x00, 4, "DAVE", 9))
             .build(),
         two, two, {}, {at2 + "+ PDOXUSRS  Session 4 DAVE  FL on record 9"}},
    };
    for (const Change& c : cases) {
        SCOPED_TRACE(c.name);
        Site s;
        s.lock(c.lock_before);
        s.net(c.net_before);
        ScriptClock clock;
        clock.steps = 1;
        clock.on_step = [&](int) {
            s.lock(c.lock_after);
            s.net(c.net_after);
        };
        std::vector<std::string> args{"--watch", "-Q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("P:");
        const Result r = s.watch(args, clock);
        EXPECT_EQ(r.status, 0);
        // Reasons are said once per path for the whole watch, not once a read.
        EXPECT_EQ(r.err, c.no_table_file ? "korvane: P:\\CUSTOMER.DB (" + (s.t / "pdox/CUSTOMER.DB") +
                                               "): No such file or directory\n"
                                         : "");
        EXPECT_EQ(events(r.out), c.expected) << r.out;
    }
}

// The first report is the text report of the first read, byte for byte.
TEST(Watch, BeginsWithTheReport) {
    Site s;
    s.lock(customer({alice42}));
    s.net(users());
    const Result report = harness::run({"P:"}, s.t.path(), s.drives);
    ScriptClock clock;
    const Result r = s.watch({"--watch", "P:"}, clock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report.out);
}

// A group lock's fields are named by its table's header, read again on
// every read: the header changed meanwhile names the new lock's field.
TEST(Watch, TableHeadersAreReadEveryTime) {
    Site s;
    s.lock(customer({alice42}));
    s.net(users());
    s.t.write("pdox/CUSTOMER.DB", TableHeader(12).field("Name", 1, 6).build());
    ScriptClock clock;
    clock.steps = 1;
    clock.on_step = [&](int) {
        s.t.write("pdox/CUSTOMER.DB", TableHeader(12).field("Client", 1, 6).build());
        s.lock(customer({alice42, group_lock(7, 2, key_text("SMITH", 6))}));
    };
    const Result r = s.watch({"--watch", "-Q", "P:"}, clock);
    EXPECT_EQ(events(r.out),
              (std::vector<std::string>{at2 + "+ CUSTOMER  Session 7 BOB  Group Lock on [Client] SMITH"}));
}

// Reads that fail: a torn read that its retry mends is no event; a failure
// that lasts is one event however many reads it lasts, and its end is one
// more; a lock file that will not open is a failure of the same kind, and
// the watch goes on from the last good read when it is back.
TEST(Watch, ReadsThatFail) {
    const Bytes good = customer({alice42});
    Bytes torn = good;
    torn[0] = 0x99;  // no layout begins so
    Bytes cut = good;
    cut.resize(1500);  // the table list cut short
    struct Step {
        Bytes file;          // empty: the file is removed
        Bytes at_retry;      // what it is by the retry (empty: as it was)
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a torn read mended by its retry",
         {{torn, good}, {cut, customer({alice42, bob17})}},
         {"2026-12-20 11:05:04 + CUSTOMER  Session 7 BOB  Record Lock on record number 17"}},
        {"a failure that lasts is one event, and its end another",
         {{torn, {}}, {cut, {}}, {torn, {}}, {customer({bob17}), {}}},
         {"2026-12-20 11:05:02 ! read failed: Error: Unknown byte one, 99.",
          "2026-12-20 11:05:08 ! read again after 6s",
          "2026-12-20 11:05:08 + CUSTOMER  Session 7 BOB  Record Lock on record number 17",
          "2026-12-20 11:05:08 - CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 8s"}},
        {"a file that will not open, and opens again",
         {{{}, {}}, {{}, {}}, {good, {}}, {customer({}), {}}},
         {"2026-12-20 11:05:02 ! read failed: Error: unable to open inputfile P:\\PDOXUSRS.LCK",
          "2026-12-20 11:05:06 ! read again after 4s",
          "2026-12-20 11:05:08 - CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 8s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site s;
        s.lock(good);
        s.net(users());
        ScriptClock clock;
        clock.steps = static_cast<int>(c.steps.size());
        // An empty step is a directory in the lock file's place.
        auto put = [&](const Bytes& b) { s.put(b.empty() ? a_directory : file_of(b)); };
        clock.on_step = [&](int step) { put(c.steps[static_cast<std::size_t>(step - 1)].file); };
        clock.on_retry = [&](int step) {
            const Bytes& b = c.steps[static_cast<std::size_t>(step - 1)].at_retry;
            if (!b.empty()) s.lock(b);
        };
        const Result r = s.watch({"--watch", "-Q", "P:"}, clock);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(events(r.out), c.expected) << r.out;
    }
}

// A watch begun before the lock file exists: the report says it did not
// open, and once it does everything in it is news, its ages "at least".
TEST(Watch, FileThatIsNotThereYet) {
    Site s;
    s.net(users());
    ScriptClock clock;
    clock.steps = 2;
    clock.on_step = [&](int step) {
        if (step == 1) s.lock(customer({alice42}));
        if (step == 2) s.lock(customer({}));
    };
    const Result r = s.watch({"--watch", "-Q", "P:"}, clock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Error: unable to open inputfile P:\n"
                     "2026-12-20 11:05:00 ! read failed: Error: unable to open inputfile P:\n"
                     "2026-12-20 11:05:02 ! read again after 2s\n"
                     "2026-12-20 11:05:02 + user ALICE (session 12)\n"
                     "2026-12-20 11:05:02 + user BOB (session 7)\n"
                     "2026-12-20 11:05:02 + table CUSTOMER\n"
                     "2026-12-20 11:05:02 + CUSTOMER  Session 12 ALICE  Record Lock on record number 42\n"
                     "2026-12-20 11:05:04 - CUSTOMER  Session 12 ALICE  Record Lock on record number 42  "
                     "held at least 2s\n");
}

// Runs a watch of P: that begins with the lock file as first and becomes
// each of steps in turn, one a read.
Result watch_states(const Site& s, const State& first, const std::vector<State>& steps,
                    const std::vector<std::string>& args = {"--watch", "-Q", "P:"}) {
    s.put(first);
    ScriptClock clock;
    clock.steps = static_cast<int>(steps.size());
    clock.on_step = [&](int step) { s.put(steps[static_cast<std::size_t>(step - 1)]); };
    return s.watch(args, clock);
}

// A lock file deleted from the directory that stays (its last user has
// left) is a file without locks: one line says so, then the release of
// each lock, table and directory lock it held; when it is back, one line
// says so and what it holds follows.  Where the directory is gone too (a
// share unmounted) nothing is known to be released: the read fails.
TEST(Watch, LockFileRemovedAndCreated) {
    const Bytes good = customer({alice42});
    Bytes torn = good;
    torn[0] = 0x99;
    const std::string removed_line = " - lock file removed: every lock released";
    struct Case {
        const char* name;
        State first;
        std::vector<State> steps;
        std::vector<std::string> expected;
        bool stub_beside = false;  // the 110-byte PARADOX.LCK of current versions beside it
    };
    const std::vector<Case> cases = {
        {"deleted, and created again",
         file_of(good),
         {removed, removed, file_of(good), file_of(customer({}))},
         {at2 + "- lock file removed: every lock released",
          at2 + "- CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 2s",
          at2 + "- table CUSTOMER", "2026-12-20 11:05:06 + lock file created",
          "2026-12-20 11:05:06 + table CUSTOMER",
          "2026-12-20 11:05:06 + CUSTOMER  Session 12 ALICE  Record Lock on record number 42",
          "2026-12-20 11:05:08 - CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held 2s"}},
        {"every lock and table released",
         file_of(BlockLockFile()
                     .net_dir("N:\\")
                     .table("CUSTOMER", block({alice42, bob17}))
                     .table("ORDERS", block({table_lock(7, 2, 0x67, "DB")}))
                     .build()),
         {removed},
         {at2 + "- lock file removed: every lock released",
          at2 + "- CUSTOMER  Session 7 BOB  Record Lock on record number 17  held at least 2s",
          at2 + "- CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 2s",
          at2 + "- ORDERS  Session 7 BOB  WL on DB  held at least 2s", at2 + "- table CUSTOMER",
          at2 + "- table ORDERS"}},
        {"a directory lock goes with the file", file_of(BlockLockFile().net_dir("N:\\").dir_lock().build()),
         {removed, file_of(good)},
         {at2 + "- lock file removed: every lock released", at2 + "- directory lock",
          // A directory lock names no network control file: its users are news too.
          "2026-12-20 11:05:04 + lock file created", "2026-12-20 11:05:04 + user ALICE (session 12)",
          "2026-12-20 11:05:04 + user BOB (session 7)", "2026-12-20 11:05:04 + table CUSTOMER",
          "2026-12-20 11:05:04 + CUSTOMER  Session 12 ALICE  Record Lock on record number 42"}},
        {"deleted while reads were failing", file_of(good), {file_of(torn), removed, removed},
         {at2 + "! read failed: Error: Unknown byte one, 99.",
          "2026-12-20 11:05:04 - lock file removed: every lock released",
          "2026-12-20 11:05:04 - CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 4s",
          "2026-12-20 11:05:04 - table CUSTOMER"}},
        {"deleted, then a directory in its place, then a lock file", file_of(good),
         {removed, a_directory, file_of(good)},
         {at2 + "- lock file removed: every lock released",
          at2 + "- CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 2s",
          at2 + "- table CUSTOMER",
          "2026-12-20 11:05:04 ! read failed: Error: unable to open inputfile P:\\PDOXUSRS.LCK",
          "2026-12-20 11:05:06 ! read again after 2s", "2026-12-20 11:05:06 + lock file created",
          "2026-12-20 11:05:06 + table CUSTOMER",
          "2026-12-20 11:05:06 + CUSTOMER  Session 12 ALICE  Record Lock on record number 42"}},
        {"its directory gone too: a read that fails", file_of(good), {no_directory, no_directory, file_of(good)},
         {at2 + "! read failed: Error: unable to open inputfile P:\\PDOXUSRS.LCK",
          "2026-12-20 11:05:06 ! read again after 4s"}},
        // Nobody logged in when the watch began: only the stub was there to
        // read, and the first user's PDOXUSRS.LCK is the file watched from then on.
        {"not there at first, the stub beside it", removed, {file_of(good), removed, file_of(good)},
         {at2 + "+ user ALICE (session 12)", at2 + "+ user BOB (session 7)", at2 + "+ table CUSTOMER",
          at2 + "+ CUSTOMER  Session 12 ALICE  Record Lock on record number 42",
          "2026-12-20 11:05:04 - lock file removed: every lock released",
          "2026-12-20 11:05:04 - CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held 2s",
          "2026-12-20 11:05:04 - table CUSTOMER", "2026-12-20 11:05:06 + lock file created",
          "2026-12-20 11:05:06 + table CUSTOMER",
          "2026-12-20 11:05:06 + CUSTOMER  Session 12 ALICE  Record Lock on record number 42"},
         true},
        // The stub read again while no PDOXUSRS.LCK has come: nothing changes
        // until the first user's file is there.
        {"the stub alone for two reads, then the lock file", removed, {removed, file_of(good)},
         {"2026-12-20 11:05:04 + user ALICE (session 12)", "2026-12-20 11:05:04 + user BOB (session 7)",
          "2026-12-20 11:05:04 + table CUSTOMER",
          "2026-12-20 11:05:04 + CUSTOMER  Session 12 ALICE  Record Lock on record number 42"},
         true},
        // A PDOXUSRS.LCK that is there but does not open is not passed over for the stub.
        {"the stub beside it, then a directory of the lock file's name", removed, {a_directory, file_of(good)},
         {at2 + "! read failed: Error: unable to open inputfile P:\\PDOXUSRS.LCK",
          "2026-12-20 11:05:04 ! read again after 2s", "2026-12-20 11:05:04 + user ALICE (session 12)",
          "2026-12-20 11:05:04 + user BOB (session 7)", "2026-12-20 11:05:04 + table CUSTOMER",
          "2026-12-20 11:05:04 + CUSTOMER  Session 12 ALICE  Record Lock on record number 42"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site s;
        s.net(users());
        if (c.stub_beside) {
            Bytes stub = RecordLockFile().first_byte(0x23).net_dir("a newer file format").build();
            stub.resize(110);
            s.t.write("pdox/PARADOX.LCK", stub);
        }
        const Result r = watch_states(s, c.first, c.steps);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(events(r.out), c.expected) << r.out;
    }
}

// The same in JSON Lines: the events carry nothing but their kind, the
// releases follow as lock_released and table_removed.
TEST(Watch, LockFileRemovedInJsonLines) {
    Site s;
    s.net(users());
    const Result r = watch_states(s, file_of(customer({alice42})), {removed, file_of(customer({alice42}))},
                                  {"--watch", "--json", "P:"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 8u) << r.out;
    auto event = [](const char* time, const char* rest) {
        return nlohmann::json::parse(std::string(R"({"kind":"watch_event","schema":1,"time":"2026-12-20T11:05:)") +
                                     time + R"(+00:00",)" + rest + "}");
    };
    const char* lock = R"("lock":{"layout":"block","table":"CUSTOMER","session":12,"slot":1,"user":"ALICE",
        "stale":false,"type":131,"description":"Record Lock on record number 42","kind":"record_lock",
        "record_number":42})";
    EXPECT_EQ(nlohmann::json::parse(lines[2]), event("02", R"("event":"lock_file_removed")"));
    EXPECT_EQ(nlohmann::json::parse(lines[3]),
              event("02", (std::string(R"("event":"lock_released",)") + lock +
                           R"(,"held_seconds":2,"held_at_least":true)").c_str()));
    EXPECT_EQ(nlohmann::json::parse(lines[4]), event("02", R"("event":"table_removed","table":"CUSTOMER")"));
    EXPECT_EQ(nlohmann::json::parse(lines[5]), event("04", R"("event":"lock_file_created")"));
    EXPECT_EQ(nlohmann::json::parse(lines[6]), event("04", R"("event":"table_added","table":"CUSTOMER")"));
    EXPECT_EQ(nlohmann::json::parse(lines[7]), event("04", (std::string(R"("event":"lock_acquired",)") + lock).c_str()));
}

// Why the lock file does not open is said on standard error once, however
// many reads it lasts, and again only when the reason changes or after the
// file has opened in between.
TEST(Watch, ReasonsSaidOnce) {
    struct Case {
        const char* name;
        State first;
        std::vector<State> steps;
        std::vector<std::string> expected;  // the lines of standard error
    };
    const Bytes good = customer({alice42});
    const std::string none_there = "korvane: P:\\: neither PDOXUSRS.LCK nor PARADOX.LCK is in the directory";
    const std::string first_a_directory = "korvane: P:\\pdoxusrs.lck ({T}/pdox/PDOXUSRS.LCK): it is a directory";
    const std::string a_directory_now = "korvane: P:\\PDOXUSRS.LCK ({T}/pdox/PDOXUSRS.LCK): it is a directory";
    const std::vector<Case> cases = {
        {"a lock file that never opens", removed, {removed, removed, removed, removed}, {none_there}},
        {"one that never opens, for reasons that change", removed, {removed, a_directory, a_directory, removed},
         {none_there, first_a_directory, none_there}},
        {"said again after the file opened", a_directory, {a_directory, file_of(good), a_directory, a_directory},
         {first_a_directory, a_directory_now}},
        {"a file watched that will not open", file_of(good), {a_directory, a_directory, a_directory},
         {a_directory_now}},
        {"a file watched whose directory is gone", file_of(good), {no_directory, no_directory, no_directory},
         {"korvane: P:\\PDOXUSRS.LCK ({T}/pdox/PDOXUSRS.LCK): No such file or directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site s;
        s.net(users());
        const Result r = watch_states(s, c.first, c.steps);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(lines_of(harness::with_dir_as_t(r.err, s.t.path())), c.expected) << r.out;
    }
}

// Ages: counted from the read that first saw the lock; an alert once when
// a lock passes --alert-age.
TEST(Watch, AgesAndAlerts) {
    Site s;
    s.lock(customer({alice42}));
    s.net(users());
    ScriptClock clock;
    clock.steps = 3;
    clock.on_step = [&](int step) {
        if (step == 1) s.lock(customer({alice42, bob17}));
        if (step == 3) s.lock(customer({alice42}));
    };
    const Result r = s.watch({"--watch=156", "--alert-age=5m", "-Q", "P:"}, clock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(events(r.out),
              (std::vector<std::string>{
                  "2026-12-20 11:07:36 + CUSTOMER  Session 7 BOB  Record Lock on record number 17",
                  "2026-12-20 11:10:12 ! CUSTOMER  Session 12 ALICE  Record Lock on record number 42  "
                  "held at least 5m12s, past 5m",
                  "2026-12-20 11:12:48 - CUSTOMER  Session 7 BOB  Record Lock on record number 17  held 5m12s",
              }))
        << r.out;
}

// With --log every event is also one line on standard error with its
// syslog priority and without its time stamp; a read where nothing changed
// writes nothing there (steps 2 and 7), and standard output is the same
// as without --log, in text and in JSON Lines.
TEST(Watch, LogLines) {
    const Bytes good = customer({alice42});
    Bytes torn = good;
    torn[0] = 0x99;  // no layout begins so
    auto script = [&](Site& s, ScriptClock& clock) {
        s.lock(good);
        s.net(users());
        clock.steps = 8;
        clock.on_step = [&s, &torn](int step) {
            if (step == 1) s.lock(customer({alice42, bob17}));
            if (step == 3) s.net(users(false));
            if (step == 4) s.lock(torn);
            if (step == 5) s.lock(BlockLockFile()
                                      .net_dir("N:\\")
                                      .table("CUSTOMER", block({alice42}))
                                      .table("OR\x1B[2JDERS", block({record_lock(9, 9, 1)}))
                                      .build());
            if (step == 6) s.remove_lock();
            if (step == 8) s.lock(customer({}));
        };
    };
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "JSON Lines" : "text");
        std::vector<std::string> args = {"--watch", "--alert-age=5s", "-Q", "P:"};
        if (json) args.insert(args.begin(), "--json");
        Site plain_site, log_site;
        ScriptClock plain_clock, log_clock;
        script(plain_site, plain_clock);
        script(log_site, log_clock);
        const Result plain = plain_site.watch(args, plain_clock);
        args.insert(args.begin(), "--log");
        const Result logged = log_site.watch(args, log_clock);
        EXPECT_EQ(logged.status, 0);
        EXPECT_EQ(plain.err, "");
        // The JSON report names the share's directory, another for each run.
        auto share_as_T = [](std::string text, const Site& site) {
            const std::string root = site.t.path();
            for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "T");
            return text;
        };
        EXPECT_EQ(share_as_T(logged.out, log_site), share_as_T(plain.out, plain_site));
        EXPECT_EQ(logged.err,
                  "<6>watch started: 1 lock, 2 users logged in\n"
                  // 1
                  "<6>lock taken: CUSTOMER  Session 7 BOB  Record Lock on record number 17\n"
                  // 3: 6 s after the start
                  "<6>user logged out: BOB (session 7)\n"
                  "<4>lock held past 5s: CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 6s\n"
                  // 4
                  "<3>read failed: Error: Unknown byte one, 99.\n"
                  // 5
                  "<6>read again after 2s\n"
                  "<6>table opened: OR\\x1B[2JDERS\n"
                  "<4>lock taken: OR\\x1B[2JDERS  Session 9 Unknown (stale)  Record Lock on record number 1\n"
                  "<6>lock released: CUSTOMER  Session 7 Unknown (stale)  Record Lock on record number 17  held 8s\n"
                  // 6
                  "<6>lock file removed: every lock released\n"
                  "<6>lock released: CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 12s\n"
                  "<6>lock released: OR\\x1B[2JDERS  Session 9 Unknown (stale)  Record Lock on record number 1  held "
                  "at least 2s\n"
                  "<6>table closed: CUSTOMER\n"
                  "<6>table closed: OR\\x1B[2JDERS\n"
                  // 8
                  "<6>lock file created\n"
                  "<6>table opened: CUSTOMER\n")
            << logged.out;
    }
}

// With --log the reason a lock file watched does not open is an error too.
TEST(Watch, LogLinesOfAFileThatWillNotOpen) {
    Site s;
    s.net(users());
    const Result r = watch_states(s, file_of(customer({alice42})), {a_directory, a_directory, file_of(customer({}))},
                                  {"--watch", "--log", "-Q", "P:"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(harness::with_dir_as_t(r.err, s.t.path()),
              "<6>watch started: 1 lock, 2 users logged in\n"
              "<3>korvane: P:\\PDOXUSRS.LCK ({T}/pdox/PDOXUSRS.LCK): it is a directory\n"
              "<3>read failed: Error: unable to open inputfile P:\\PDOXUSRS.LCK\n"
              "<6>read again after 4s\n"
              "<6>lock released: CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held at least 6s\n");
}

// A lock whose session the network control file of the same read does not
// hold is stale: its line says so, as its JSON's "stale" does.  Without a
// network control file, and in the record format, nothing is known of it.
TEST(Watch, StaleLocksAreMarked) {
    const Entry stale9 = record_lock(9, 9, 1);
    struct Step {
        Bytes lock;
        Bytes net;  // empty: as it was
    };
    struct Case {
        const char* name;
        Bytes lock, net;  // the first read's; net empty: no network control file
        std::vector<Step> steps;
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    const Bytes two = users();
    const std::vector<Case> cases = {
        {"a stale lock acquired", customer({alice42}), two, {{customer({alice42, stale9}), {}}}, {},
         {at2 + "+ CUSTOMER  Session 9 Unknown (stale)  Record Lock on record number 1"}},
        {"a stale lock released", customer({alice42, stale9}), two, {{customer({alice42}), {}}}, {},
         {at2 + "- CUSTOMER  Session 9 Unknown (stale)  Record Lock on record number 1  held at least 2s"}},
        {"a stale lock past the alert age", customer({stale9}), two, {{customer({stale9}), {}}}, {"--alert-age=2s"},
         {at2 + "! CUSTOMER  Session 9 Unknown (stale)  Record Lock on record number 1  held at least 2s, past 2s"}},
        {"a holder who logs out leaves a lock released as stale", customer({alice42, bob17}), two,
         {{customer({alice42, bob17}), users(false)}, {customer({alice42}), {}}}, {},
         {at2 + "- user BOB (session 7)",
          "2026-12-20 11:05:04 - CUSTOMER  Session 7 Unknown (stale)  Record Lock on record number 17  held at "
          "least 4s"}},
        {"no network control file: not known to be stale", customer({alice42}), {},
         {{customer({alice42, stale9}), {}}}, {},
         {at2 + "+ CUSTOMER  Session 9 Unknown  Record Lock on record number 1"}},
        {"the record format names its holders", RecordLockFile().record(table_record(0x67, 3, "CAROL", "STOCK")).build(),
         two,
         {{RecordLockFile()
               .record(table_record(0x67, 3, "CAROL", "STOCK"))
               .record(record_record(0x00, 4, "DAVE", 9))
               .build(),
           {}}},
         {}, {at2 + "+ PDOXUSRS  Session 4 DAVE  FL on record 9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site s;
        s.lock(c.lock);
        if (!c.net.empty()) s.net(c.net);
        ScriptClock clock;
        clock.steps = static_cast<int>(c.steps.size());
        clock.on_step = [&](int step) {
            const Step& st = c.steps[static_cast<std::size_t>(step - 1)];
            s.lock(st.lock);
            if (!st.net.empty()) s.net(st.net);
        };
        std::vector<std::string> args{"--watch", "-Q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("P:");
        const Result r = s.watch(args, clock);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(events(r.out), c.expected) << r.out;
    }
}

TEST(Watch, DurationTexts) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0s"},        {45, "45s"},       {59, "59s"},       {60, "1m00s"},     {312, "5m12s"},
        {3599, "59m59s"}, {3600, "1h00m"},   {7380, "2h03m"},   {86399, "23h59m"}, {86400, "1d00h"},
        {273600, "3d04h"}, {-5, "0s"},
    };
    for (const auto& c : cases) EXPECT_EQ(korvane::watch::duration_text(c.first), c.second) << c.first;
}

// The ages the release lines give at the boundaries of their units, timed
// by the watch's clock: a lock first seen by a read and gone by the next,
// and one held from the start ("held at least").
TEST(Watch, HeldAgesAtTheirBoundaries) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0.5", "0s"},     {"59", "59s"},      {"60", "1m00s"},    {"3599", "59m59s"},
        {"3600", "1h00m"}, {"86399", "23h59m"}, {"86400", "1d00h"},
    };
    const std::string lock = "CUSTOMER  Session 12 ALICE  Record Lock on record number 42  ";
    auto release_of = [](const std::vector<std::string>& lines) {
        for (const std::string& l : lines)
            if (l.compare(20, 2, "- ") == 0) return l.substr(22);
        return std::string("(no release)");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("--watch=" + c.first);
        {
            Site s;
            s.net(users());
            const Result r = watch_states(s, file_of(customer({})), {file_of(customer({alice42})), file_of(customer({}))},
                                          {"--watch=" + c.first, "-Q", "P:"});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(release_of(events(r.out)), lock + "held " + c.second) << r.out;
        }
        {
            Site s;
            s.net(users());
            const Result r = watch_states(s, file_of(customer({alice42})), {file_of(customer({}))},
                                          {"--watch=" + c.first, "-Q", "P:"});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(release_of(events(r.out)), lock + "held at least " + c.second) << r.out;
        }
    }
}

// A clock of the script whose local time is the system's, in the zone TZ
// names, at a time shifted from the script's own.
class ZoneClock : public ScriptClock {
public:
    explicit ZoneClock(std::time_t shift) : shift_(shift) {}
    std::time_t wall() override { return ScriptClock::wall() + shift_; }
    std::tm local(std::time_t t) override {
        std::tm tm{};
        localtime_r(&t, &tm);
        return tm;
    }

private:
    std::time_t shift_;
};

// Time stamps in zones whose offset is not a whole hour, east and west of
// UTC, in winter and in summer time: the local time in the text, the same
// with its offset in JSON Lines.
TEST(Watch, TimeStampsInZonesOfHalfHours) {
    struct Case {
        const char* zone;
        std::time_t shift;        // from 2026-12-20 11:05:00 UTC
        const char* text_time;    // of the first read after the start, 2 s on
        const char* json_time;
    };
    const std::time_t july = -153 * 86400;  // 2026-07-20
    const std::vector<Case> cases = {
        {"Asia/Kolkata", 0, "2026-12-20 16:35:02", "2026-12-20T16:35:02+05:30"},
        {"America/St_Johns", 0, "2026-12-20 07:35:02", "2026-12-20T07:35:02-03:30"},
        {"America/St_Johns", july, "2026-07-20 08:35:02", "2026-07-20T08:35:02-02:30"},
        {"Asia/Kathmandu", 0, "2026-12-20 16:50:02", "2026-12-20T16:50:02+05:45"},
    };
    for (const Case& c : cases)
        if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.zone))
            GTEST_SKIP() << "no time zone data for " << c.zone << " in /usr/share/zoneinfo";
    const char* old = std::getenv("TZ");
    const std::string old_tz = old ? old : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.text_time);
        setenv("TZ", c.zone, 1);
        tzset();
        for (bool json : {false, true}) {
            Site s;
            s.net(users());
            s.lock(customer({}));
            ZoneClock clock(c.shift);
            clock.steps = 1;
            clock.on_step = [&](int) { s.lock(customer({alice42})); };
            std::vector<std::string> args{"--watch", "-Q", "P:"};
            if (json) args.insert(args.begin() + 1, "--json");
            const Result r = s.watch(args, clock);
            EXPECT_EQ(r.status, 0);
            const std::vector<std::string> lines = lines_of(r.out);
            if (json) {
                ASSERT_EQ(lines.size(), 3u) << r.out;
                EXPECT_EQ(nlohmann::json::parse(lines[2])["time"], c.json_time) << r.out;
            } else {
                EXPECT_EQ(events(r.out), (std::vector<std::string>{std::string(c.text_time) +
                                                           " + CUSTOMER  Session 12 ALICE  Record Lock on record number 42"}))
                    << r.out;
            }
        }
    }
    if (old)
        setenv("TZ", old_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Watch, CommandLinesThatCannotWatch) {
    Site s;
    s.lock(customer({alice42}));
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--watch=0.1", "P:"}, "korvane: --watch takes a number of seconds, at least 0.2, not 0.1 (try --help)\n"},
        {{"--watch=abc", "P:"}, "korvane: --watch takes a number of seconds, at least 0.2, not abc (try --help)\n"},
        {{"--watch=", "P:"}, "korvane: --watch takes a number of seconds, at least 0.2, not  (try --help)\n"},
        {{"--watch=-1", "P:"}, "korvane: --watch takes a number of seconds, at least 0.2, not -1 (try --help)\n"},
        {{"--watch=2s", "P:"}, "korvane: --watch takes a number of seconds, at least 0.2, not 2s (try --help)\n"},
        {{"--watch=0x10", "P:"}, "korvane: --watch takes a number of seconds, at least 0.2, not 0x10 (try --help)\n"},
        {{"--watch=1e1", "P:"}, "korvane: --watch takes a number of seconds, at least 0.2, not 1e1 (try --help)\n"},
        {{"--watch=.", "P:"}, "korvane: --watch takes a number of seconds, at least 0.2, not . (try --help)\n"},
        {{"--watch=1.5.1", "P:"}, "korvane: --watch takes a number of seconds, at least 0.2, not 1.5.1 (try --help)\n"},
        {{"--watch= 2", "P:"}, "korvane: --watch takes a number of seconds, at least 0.2, not  2 (try --help)\n"},
        {{"--watch", "--alert-age=0x10m", "P:"},
         "korvane: --alert-age takes a number with s, m or h (at least 1s), not 0x10m (try --help)\n"},
        {{"--watch", "--alert-age=1e2s", "P:"},
         "korvane: --alert-age takes a number with s, m or h (at least 1s), not 1e2s (try --help)\n"},
        {{"--watch", "--alert-age=.s", "P:"},
         "korvane: --alert-age takes a number with s, m or h (at least 1s), not .s (try --help)\n"},
        {{"--watch", "--alert-age=0.5s", "P:"},
         "korvane: --alert-age takes a number with s, m or h (at least 1s), not 0.5s (try --help)\n"},
        {{"--watch", "--alert-age=30", "P:"},
         "korvane: --alert-age takes a number with s, m or h (at least 1s), not 30 (try --help)\n"},
        {{"--watch", "--alert-age=5d", "P:"},
         "korvane: --alert-age takes a number with s, m or h (at least 1s), not 5d (try --help)\n"},
        {{"--watch", "--alert-age=m", "P:"},
         "korvane: --alert-age takes a number with s, m or h (at least 1s), not m (try --help)\n"},
        {{"--watch=.19", "P:"}, "korvane: --watch takes a number of seconds, at least 0.2, not .19 (try --help)\n"},
        {{"--watch=1000000000", "P:"},
         "korvane: --watch takes a number of seconds, at least 0.2, not 1000000000 (try --help)\n"},
        {{"--watch", "--alert-age=.9s", "P:"},
         "korvane: --alert-age takes a number with s, m or h (at least 1s), not .9s (try --help)\n"},
        {{"--watch", "--alert-age=.016m", "P:"},
         "korvane: --alert-age takes a number with s, m or h (at least 1s), not .016m (try --help)\n"},
        {{"--watch", "--alert-age=.0002h", "P:"},
         "korvane: --alert-age takes a number with s, m or h (at least 1s), not .0002h (try --help)\n"},
        {{"--watch", "--alert-age=1000000000s", "P:"},
         "korvane: --alert-age takes a number with s, m or h (at least 1s), not 1000000000s (try --help)\n"},
        {{"--alert-age=30m", "P:"}, "korvane: --alert-age goes with --watch (try --help)\n"},
        {{"--scan", "--watch", "P:"},
         "korvane: --scan --watch writes only its exposition file: name it with --prometheus=FILE (try --help)\n"},
        {{"--log", "P:"}, "korvane: --log goes with --scan or --watch (try --help)\n"},
        {{"--watch", "P:", "report.txt"},
         "korvane: --watch writes to standard output only, not to a report file report.txt (try --help)\n"},
    };
    for (const auto& c : cases) {
        ScriptClock clock;
        const Result r = s.watch(c.first, clock);
        EXPECT_EQ(r.status, 1) << c.second;
        EXPECT_EQ(r.out, "") << c.second;
        EXPECT_EQ(r.err, c.second);
    }
    EXPECT_FALSE(std::filesystem::exists(s.t / "report.txt"));
}

// Durations are decimal numbers, with a fraction if any: the interval and
// the alert age the watch takes from them, as its first event gives them.
TEST(Watch, DecimalDurations) {
    Site s;
    s.lock(customer({alice42}));
    struct Case {
        std::string watch, alert;
        double interval_seconds;
        std::int64_t alert_seconds;
    };
    const std::vector<Case> cases = {
        {"--watch=10", "--alert-age=90s", 10.0, 90},   {"--watch=0.5", "--alert-age=1.5m", 0.5, 90},
        {"--watch=.25", "--alert-age=2h", 0.25, 7200}, {"--watch=3.", "--alert-age=1.m", 3.0, 60},
        {"--watch=007", "--alert-age=010s", 7.0, 10},
        // Each unit at the least it takes, a leading point, and the largest number.
        {"--watch=.2", "--alert-age=1s", 0.2, 1},      {"--watch=0.2", "--alert-age=.5m", 0.2, 30},
        {"--watch=.5", "--alert-age=.25h", 0.5, 900},  {"--watch=2", "--alert-age=.0167m", 2.0, 1},
        {"--watch=999999999", "--alert-age=999999999h", 999999999.0, 3599999996400},
        {"--watch=1", "--alert-age=999999999s", 1.0, 999999999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.watch + " " + c.alert);
        ScriptClock clock;
        const Result r = s.watch({c.watch, c.alert, "--json", "P:"}, clock);
        EXPECT_EQ(r.status, 0);
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        const nlohmann::json started = nlohmann::json::parse(lines[1]);
        EXPECT_EQ(started["event"], "watch_started");
        EXPECT_EQ(started["interval_seconds"], c.interval_seconds);
        EXPECT_EQ(started["alert_age_seconds"], c.alert_seconds);
    }
}

// ---- JSON Lines --------------------------------------------------------------

bool have_schema_validator() {
    return std::system("/usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1") == 0;
}

TEST(Watch, JsonLines) {
    Site s;
    s.t.write("pdox/CUSTOMER.DB", TableHeader(12).field("Name", 1, 6).build());
    s.lock(customer({alice42, table_lock(12, 1, 0x00, "DB")}));
    s.net(users());
    ScriptClock clock;
    clock.steps = 3;
    clock.on_step = [&](int step) {
        if (step == 1) {
            s.lock(customer({alice42, group_lock(7, 2, key_text("SMITH", 6))}));
            s.net(users(false));
        }
        if (step == 2) s.put(a_directory);
        if (step == 3) s.put(file_of(customer({alice42})));
    };
    const Result report = harness::run({"--json", "P:"}, s.t.path(), s.drives);
    const Result r = s.watch({"--watch", "--json", "--alert-age=3s", "P:"}, clock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "korvane: P:\\PDOXUSRS.LCK (" + (s.t / "pdox/PDOXUSRS.LCK") + "): it is a directory\n");
    std::vector<nlohmann::json> docs;
    for (const std::string& line : lines_of(r.out)) docs.push_back(nlohmann::json::parse(line));
    ASSERT_GE(docs.size(), 2u);
    // The first line is the report of the first read, as --json writes it.
    EXPECT_EQ(lines_of(r.out)[0] + "\n", report.out);
    EXPECT_EQ(docs[0]["kind"], "report");
    std::vector<std::string> kinds;
    for (std::size_t i = 1; i < docs.size(); ++i) {
        EXPECT_EQ(docs[i]["kind"], "watch_event");
        EXPECT_EQ(docs[i]["schema"], 1);
        kinds.push_back(docs[i].at("event").get<std::string>());
    }
    // The alert comes once the read after the failure finds ALICE's lock
    // from the start 6 s old; BOB's lock is gone before it is 3 s old.
    EXPECT_EQ(kinds, (std::vector<std::string>{"watch_started", "lock_acquired", "lock_released", "user_logout",
                                               "read_failed", "read_again", "lock_released", "lock_alert"}))
        << r.out;
    ASSERT_EQ(docs.size(), 9u);
    EXPECT_EQ(docs[1], nlohmann::json::parse(R"({"kind":"watch_event","schema":1,"time":"2026-12-20T11:05:00+00:00",
        "event":"watch_started","interval_seconds":2.0,"alert_age_seconds":3})"));
    EXPECT_EQ(docs[2], nlohmann::json::parse(R"({"kind":"watch_event","schema":1,"time":"2026-12-20T11:05:02+00:00",
        "event":"lock_acquired","lock":
        {"layout":"block","table":"CUSTOMER","session":7,"slot":2,"user":null,"stale":true,"type":132,
         "description":"Group Lock on [Name] SMITH","kind":"group_lock","key_hex":"534D49544800",
         "fields":[{"name":"Name","value":"SMITH"}]}})"));
    EXPECT_EQ(docs[3]["lock"], nlohmann::json::parse(R"(
        {"layout":"block","table":"CUSTOMER","session":12,"slot":1,"user":"ALICE","stale":false,"type":5,
         "description":"FL on DB","kind":"table_lock","table_lock":"FL","target":"DB"})"));
    EXPECT_EQ(docs[3]["held_seconds"], 2);
    EXPECT_EQ(docs[3]["held_at_least"], true);
    EXPECT_EQ(docs[4]["user"], nlohmann::json::parse(R"({"slot":2,"session":7,"name":"BOB"})"));
    EXPECT_EQ(docs[5]["message"], "Error: unable to open inputfile P:\\PDOXUSRS.LCK");
    EXPECT_EQ(docs[5]["status"], 1);
    EXPECT_EQ(docs[6]["failed_seconds"], 2);
    EXPECT_EQ(docs[7]["lock"]["kind"], "group_lock");
    EXPECT_EQ(docs[7]["held_seconds"], 4);
    EXPECT_EQ(docs[7]["held_at_least"], false);
    EXPECT_EQ(docs[7]["time"], "2026-12-20T11:05:06+00:00");
    EXPECT_EQ(docs[8]["lock"], nlohmann::json::parse(R"(
        {"layout":"block","table":"CUSTOMER","session":12,"slot":1,"user":"ALICE","stale":false,"type":131,
         "description":"Record Lock on record number 42","kind":"record_lock","record_number":42})"));
    EXPECT_EQ(docs[8]["held_seconds"], 6);
    EXPECT_EQ(docs[8]["alert_age_seconds"], 3);

    if (!have_schema_validator()) GTEST_SKIP() << "no /usr/bin/python3 with jsonschema";
    TempDir t;
    const std::string events_path = t.write("events.jsonl", Bytes(r.out.begin(), r.out.end()));
    // Events of every other kind, from a second watch: alerts, tables, a
    // directory lock, the record format, a lock file deleted and created
    // again, a snapshot of a failed read.
    Site s2;
    s2.lock(RecordLockFile().record(table_record(0x01, 3, "CAROL", "STOCK")).build());
    ScriptClock clock2;
    clock2.steps = 5;
    clock2.on_step = [&](int step) {
        if (step == 1) s2.lock(customer({alice42, spacer(12, 1), record_lock(9, 9, 1)}));
        if (step == 2) s2.lock(BlockLockFile().net_dir("N:\\").dir_lock().build());
        if (step == 3) s2.lock(customer({raw_entry(8, 0x07, 3, 3)}));
        if (step == 4) s2.remove_lock();
        if (step == 5) s2.lock(customer({alice42}));
    };
    const Result r2 = s2.watch({"--watch", "--json", "--alert-age=2s", "P:"}, clock2);
    Site s3;
    ScriptClock clock3;
    const Result r3 = s3.watch({"--watch", "--json", "P:"}, clock3);
    const std::string all = r.out + r2.out + r3.out;
    const std::string path = t.write("all.jsonl", Bytes(all.begin(), all.end()));
    (void)events_path;
    const std::string script =
        "import json, sys, jsonschema\n"
        "schema = json.load(open(sys.argv[1] + '/watch.schema.json'))\n"
        "report = json.load(open(sys.argv[1] + '/report.schema.json'))\n"
        "jsonschema.Draft202012Validator.check_schema(schema)\n"
        "resolver = jsonschema.RefResolver.from_schema(schema, store={report['$id']: report})\n"
        "v = jsonschema.Draft202012Validator(schema, resolver=resolver,\n"
        "                                    format_checker=jsonschema.FormatChecker())\n"
        "kinds = set()\n"
        "for line in open(sys.argv[2], encoding='utf-8'):\n"
        "    doc = json.loads(line)\n"
        "    v.validate(doc)\n"
        "    kinds.add(doc.get('event', doc['kind']))\n"
        "print(' '.join(sorted(kinds)))\n";
    const std::string script_path = t.write("check.py", Bytes(script.begin(), script.end()));
    const std::string cmd = "/usr/bin/python3 " + script_path + " " KORVANE_SOURCE_DIR "/docs " +
                            path + " > " + (t / "kinds.txt") + " 2>&1";
    const int status = std::system(cmd.c_str());
    const std::string kinds_seen = read_text(t / "kinds.txt");
    EXPECT_EQ(status, 0) << kinds_seen;
    EXPECT_EQ(kinds_seen,
              "directory_locked directory_unlocked lock_acquired lock_alert lock_file_created lock_file_removed "
              "lock_released read_again read_failed report table_added table_removed user_logout watch_started\n");
}

// A table lock's kind is named in an event only where the report decodes
// it: a lock too short to hold its target has none, and says so as null.
// A lock alert gives the alert age it was measured against, in seconds.
TEST(Watch, JsonTableLockKindOnlyWhenDecodedAndTheAlertAge) {
    Site s;
    s.lock(customer({alice42}));
    s.net(users());
    ScriptClock clock;
    clock.steps = 501;  // 1002 seconds at the interval of 2
    clock.on_step = [&](int step) {
        if (step == 1) s.lock(customer({alice42, table_lock(12, 1, 0x53, "", 8), table_lock(12, 1, 0x53, "X")}));
    };
    const Result r = s.watch({"--watch", "--json", "--alert-age=999s", "P:"}, clock);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::json> acquired, alerts;
    for (const std::string& line : lines_of(r.out)) {
        const nlohmann::json doc = nlohmann::json::parse(line);
        if (doc.value("event", "") == "lock_acquired") acquired.push_back(doc.at("lock"));
        if (doc.value("event", "") == "lock_alert") alerts.push_back(doc);
    }
    ASSERT_EQ(acquired.size(), 2u) << r.out;
    EXPECT_EQ(acquired[0].at("table_lock"), nullptr) << acquired[0];
    EXPECT_EQ(acquired[1].at("table_lock"), "PWL") << acquired[1];
    EXPECT_EQ(acquired[1].at("target"), "X") << acquired[1];
    ASSERT_FALSE(alerts.empty()) << r.out.substr(0, 4000);
    for (const nlohmann::json& a : alerts) EXPECT_EQ(a.at("alert_age_seconds"), 999) << a;
}

// ---- Signals -----------------------------------------------------------------

// The program's own watch ends with status 0 on SIGINT, SIGTERM and SIGHUP, its
// last line written; started to ignore hangups (as nohup starts it), it goes
// on ignoring them, and still ends on SIGTERM.
TEST(Watch, EndsOnSignals) {
    const struct {
        const char* name;
        bool started_ignoring_hangups;
        std::vector<int> before_the_change;  // signals sent once the report is out
        int end;                             // the signal that ends it
    } cases[] = {
        {"SIGINT", false, {}, SIGINT},
        {"SIGTERM", false, {}, SIGTERM},
        {"SIGHUP", false, {}, SIGHUP},
        {"SIGHUP ignored", true, {SIGHUP}, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Site s;
        s.lock(customer({alice42}));
        s.net(users());
        harness::ProcessOptions options;
        if (c.started_ignoring_hangups) options.in_child = [] { signal(SIGHUP, SIG_IGN); };
        harness::Child child = harness::start_process({"--watch=0.2", "-Q", "P:"}, s.t.path(), s.drives, options);
        const auto wait_for = [&](const char* text) {
            for (int i = 0; i < 2000 && read_text(child.out_path).find(text) == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        // Once the report is out, the watch is running with its handlers set.
        wait_for("record number 42\n");
        for (int sig : c.before_the_change) kill(child.pid, sig);
        s.lock(customer({alice42, bob17}));
        wait_for("number 17\n");
        kill(child.pid, c.end);
        const Result r = harness::finish(child);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(" + CUSTOMER  Session 7 BOB  Record Lock on record number 17\n"), std::string::npos)
            << r.out;
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n');
    }
}

// A clock whose second interval's sleep changes the lock file and asks for
// a stop: the watch ends there, reading the file no more, the lines of the
// reads before it written whole.
class StoppingClock : public korvane::watch::Clock {
public:
    std::function<void(int sleep)> on_sleep;
    int reads_after_stop = 0;
    std::int64_t steady_ms() override {
        if (stop_) ++reads_after_stop;  // every read stamps its time
        return now_;
    }
    std::time_t wall() override { return base_time + static_cast<std::time_t>(now_ / 1000); }
    std::tm local(std::time_t t) override {
        std::tm tm{};
        gmtime_r(&t, &tm);
        return tm;
    }
    void sleep_ms(std::int64_t ms) override {
        now_ += ms;
        ++sleeps_;
        if (on_sleep) on_sleep(sleeps_);
        if (sleeps_ == 2) stop_ = true;
        if (sleeps_ > 5) stop_ = true;  // a watch that never looks ends all the same
    }
    bool stop_requested() override { return stop_; }

private:
    std::int64_t now_ = 0;
    int sleeps_ = 0;
    bool stop_ = false;
};

TEST(Watch, StopBetweenTwoReadsEndsTheLoopAtOnce) {
    Site s;
    s.lock(customer({alice42}));
    s.net(users());
    StoppingClock clock;
    clock.on_sleep = [&](int sleep) {
        if (sleep == 1) s.lock(customer({alice42, bob17}));
        if (sleep == 2) s.lock(customer({}));
    };
    const Result r = harness::run({"--watch", "-Q", "P:"}, s.t.path(), s.drives, clock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(events(r.out), (std::vector<std::string>{at2 + "+ CUSTOMER  Session 7 BOB  Record Lock on record number 17"}))
        << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(clock.reads_after_stop, 0);
}

// The handlers of SIGINT, SIGTERM and SIGHUP that were in place before a
// watch on the system's clock are in place again after it.  In a child
// (the test's own process keeps its handlers), which a SIGTERM ends.
volatile std::sig_atomic_t own_handler_calls = 0;
extern "C" void own_handler(int) { own_handler_calls = own_handler_calls + 1; }

TEST(Watch, SignalHandlersRestoredAfterTheWatch) {
    KORVANE_NOT_UNDER_VALGRIND();
    Site s;
    s.lock(customer({alice42}));
    s.net(users());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // never a child left behind
        struct sigaction own {};
        own.sa_handler = own_handler;
        sigemptyset(&own.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            if (sigaction(sig, &own, nullptr) != 0) _exit(100);
        std::atomic<bool> done{false};
        // Asks for a stop until the watch has ended; one that comes before
        // the watch's handlers are set only reaches the test's own.
        std::thread stopper([&] {
            while (!done.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!done.load()) kill(getpid(), SIGTERM);
            }
        });
        const Result r = harness::run({"--watch=0.2", "-Q", "P:"}, s.t.path(), s.drives);
        done.store(true);
        stopper.join();
        if (r.status != 0) _exit(101);
        int wrong = 0;
        int bit = 1;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction now {};
            if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != own_handler) wrong |= bit;
            bit <<= 1;
        }
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: SIGINT, 2: SIGTERM, 4: SIGHUP not restored; 100: not set; 101: watch failed";
}

// On a terminal each line reaches it as it is written: the report, then
// the first event line, read from the terminal while the watch runs (a
// generous deadline for each; the watch is ended at the end).
TEST(Watch, EachLineReachesATerminalWhenWritten) {
    Site s;
    s.lock(customer({alice42}));
    s.net(users());
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        if (chdir(s.t.path().c_str()) != 0) _exit(127);
        setenv("KORVANE_DRIVES", s.drives.c_str(), 1);
        execl(KORVANE_BINARY, "korvane", "--watch=0.2", "-Q", "P:", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    // Reads the terminal until it shows text, for at most 30 seconds.
    const auto shows = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen.find(text) != std::string::npos;
    };
    const bool report = shows("record number 42\r\n");
    if (report) s.lock(customer({alice42, bob17}));
    const bool event = report && shows(" + CUSTOMER  Session 7 BOB  Record Lock on record number 17\r\n");
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    EXPECT_TRUE(report) << seen;
    EXPECT_TRUE(event) << seen;
}

// ---- Memory ------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_UNDER_ASAN 1
#endif
#endif

// 20,000 reads of a lock file that a writer keeps changing: the memory in
// use after them is what it was after the first 100, within 1 MiB.
TEST(Watch, MemoryStaysFlat) {
#if defined(KORVANE_UNDER_ASAN) || !defined(__GLIBC__)
    GTEST_SKIP() << "the sanitizers' allocator hides the heap's use";
#else
    if (harness::under_valgrind()) GTEST_SKIP() << "valgrind's allocator hides the heap's use";
    Site s;
    s.t.write("pdox/CUSTOMER.DB", TableHeader(12).field("Name", 1, 6).build());
    s.net(users());
    // Versions of one length, written over the file in place: the writer
    // then costs no more than the reads.
    std::vector<Bytes> versions;
    for (int v = 0; v < 7; ++v) {
        BlockLockFile f;
        f.net_dir("N:\\");
        for (int t = 0; t < 12; ++t) {
            std::vector<Entry> entries{record_lock(12, 1, t * 100 + v), bob17,
                                       group_lock(7, 2, key_text(v % 2 ? "SMITH" : "JONES", 6))};
            if (v % 3 == 0) entries.push_back(table_lock(12, 1, 0x00, "DB"));
            f.table("T" + std::to_string(t), block(entries));
        }
        versions.push_back(f.build());
    }
    s.lock(versions[0]);
    for (const Bytes& b : versions) ASSERT_EQ(b.size(), versions[0].size());
    const std::string lock_path = s.t / "pdox/PDOXUSRS.LCK";
    std::size_t after_100 = 0, highest = 0;
    ScriptClock clock;
    clock.steps = 20000;
    clock.on_step = [&](int step) {
        if (step >= 100) {
            const std::size_t used = mallinfo2().uordblks;
            if (step == 100) after_100 = used;
            if (used > highest) highest = used;
        }
        const Bytes& b = versions[static_cast<std::size_t>(step) % versions.size()];
        std::FILE* f = std::fopen(lock_path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
        std::fclose(f);
    };
    std::FILE* devnull = std::fopen("/dev/null", "w");
    ASSERT_NE(devnull, nullptr);
    // Straight to /dev/null: the events of 20,000 reads are not kept.
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(s.t.path());
    setenv("KORVANE_DRIVES", s.drives.c_str(), 1);
    const char* argv[] = {"korvane", "--watch", "--alert-age=1h", "-Q", "P:", nullptr};
    const int status = korvane::run(5, argv, devnull, stderr, clock);
    unsetenv("KORVANE_DRIVES");
    std::filesystem::current_path(old);
    std::fclose(devnull);
    EXPECT_EQ(status, 0);
    EXPECT_GT(after_100, 0u);
    EXPECT_LE(highest, after_100 + 1024 * 1024) << "after 100 reads: " << after_100 << " bytes, at most " << highest;
#endif
}

}  // namespace
