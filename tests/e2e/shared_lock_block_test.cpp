// Tables that name one lock block.  The text report prints the block's
// locks under every table that names it, byte for byte as though each had
// its own copy; the JSON report, the scan and the watch walk it once and
// list its locks under the first of them, the others carrying locks_as,
// so that what they write and hold follows the file's size, not the number
// of tables times the number of locks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/harness.h"
#include "support/script_clock.h"

using namespace fixtures;
using harness::Result;
using harness::TempDir;
using nlohmann::json;

namespace {

const char* const shared_notice =
    "lock blocks shared: 5 tables share 2 lock blocks; each block's locks are listed once, under the first table "
    "that names it";

Bytes alice_bob() {
    NetFile n;
    n.user(1, "ALICE", 12);
    n.user(2, "BOB", 7);
    return n.build();
}

std::vector<Entry> first_block() { return {record_lock(12, 1, 42), table_lock(7, 2, 0x00, "DB"), record_lock(9, 3, 5)}; }
std::vector<Entry> second_block() { return {prevent_record_lock(7, 2, 17)}; }

Table sharing(const std::string& name, int first) {
    Table t;
    t.name = name;
    t.locks_of = first;
    return t;
}

// CUSTOMER's block is named again by ORDERS and STOCK, PARTS's by ITEMS; a
// lock of session 9 that the network control file does not hold is stale.
Bytes shared(std::vector<Entry> customer = first_block()) {
    return BlockLockFile()
        .net_dir("N:\\")
        .table("CUSTOMER", block(std::move(customer)))
        .table(sharing("ORDERS", 0))
        .table("PARTS", block(second_block()))
        .table(sharing("STOCK", 0))
        .table(sharing("ITEMS", 2))
        .build();
}

// The same tables, each with a copy of the block it names.
Bytes copied() {
    return BlockLockFile()
        .net_dir("N:\\")
        .table("CUSTOMER", block(first_block()))
        .table("ORDERS", block(first_block()))
        .table("PARTS", block(second_block()))
        .table("STOCK", block(first_block()))
        .table("ITEMS", block(second_block()))
        .build();
}

struct Site {
    TempDir t;
    std::string drives = "N=" + t.mkdir("net") + ";P=" + t.mkdir("pdox");
    Site(const Bytes& lock) {
        t.write("pdox/PDOXUSRS.LCK", lock);
        t.write("net/PDOXUSRS.NET", alice_bob());
    }
    void lock(const Bytes& b) const { t.write("pdox/PDOXUSRS.LCK", b); }
    Result run(const std::vector<std::string>& args) const { return harness::run(args, t.path(), drives); }
};

std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool have_validator() { return std::system("/usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1") == 0; }

#define KORVANE_SKIP_WITHOUT_VALIDATOR() \
    if (!have_validator()) GTEST_SKIP() << "schema not checked: no /usr/bin/python3 with jsonschema (Debian: python3-jsonschema)"

// Validates the JSON document (one a line when lines) against the schema
// docs/NAME, with report.schema.json at hand for the watch's first line.
void expect_valid(const std::string& doc, const std::string& schema, bool lines = false) {
    if (!have_validator()) return;
    TempDir t;
    const std::string path = t.write("doc.json", Bytes(doc.begin(), doc.end()));
    const std::string script =
        "import json, sys, jsonschema\n"
        "d = sys.argv[1]\n"
        "schema = json.load(open(d + '/' + sys.argv[2]))\n"
        "report = json.load(open(d + '/report.schema.json'))\n"
        "jsonschema.Draft202012Validator.check_schema(schema)\n"
        "resolver = jsonschema.RefResolver.from_schema(schema, store={report['$id']: report})\n"
        "v = jsonschema.Draft202012Validator(schema, resolver=resolver)\n"
        "text = open(sys.argv[3], encoding='utf-8').read()\n"
        "for line in (text.splitlines() if sys.argv[4] == '1' else [text]):\n"
        "    v.validate(json.loads(line))\n";
    const std::string script_path = t.write("check.py", Bytes(script.begin(), script.end()));
    const std::string cmd = "/usr/bin/python3 " + script_path + " " KORVANE_SOURCE_DIR "/docs " + schema + " " +
                            path + " " + (lines ? "1" : "0") + " > " + (t / "out.txt") + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read_text(t / "out.txt");
}

TEST(SharedLockBlock, TextReportListsEveryTablesLocks) {
    // Byte for byte the report of a file where each table has its own copy.
    const Site s(shared()), c(copied());
    const Result shared_run = s.run({"-Q", "P:"});
    const Result copied_run = c.run({"-Q", "P:"});
    EXPECT_EQ(shared_run.status, 0);
    EXPECT_EQ(shared_run.out, copied_run.out);
    EXPECT_EQ(shared_run.err, copied_run.err);
    EXPECT_NE(shared_run.out.find(harness::table_line(3, "STOCK") +
                                  harness::lock_line(12, "ALICE", "Record Lock on record number 42")),
              std::string::npos)
        << shared_run.out;
}

TEST(SharedLockBlock, JsonListsEachBlockOnce) {
    const Site s(shared());
    const Result r = s.run({"--json", "P:"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("korvane: ") + shared_notice + "\n");
    const json d = json::parse(r.out);
    const json& tables = d.at("tables");
    ASSERT_EQ(tables.size(), 5u);
    // Index, name, locks_as (absent: -1) and the locks listed.
    const struct {
        const char* name;
        int locks_as;
        std::size_t locks;
    } want[] = {{"CUSTOMER", -1, 3}, {"ORDERS", 0, 0}, {"PARTS", -1, 1}, {"STOCK", 0, 0}, {"ITEMS", 2, 0}};
    std::size_t listed = 0;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const json& t = tables[i];
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(t.at("index"), i);
        EXPECT_EQ(t.at("name"), want[i].name);
        if (want[i].locks_as < 0)
            EXPECT_FALSE(t.contains("locks_as"));
        else
            EXPECT_EQ(t.at("locks_as"), want[i].locks_as);
        EXPECT_EQ(t.at("locks").size(), want[i].locks);
        EXPECT_EQ(t.at("lock_count"), want[i].locks);
        listed += t.at("locks").size();
    }
    EXPECT_EQ(listed, 4u);
    EXPECT_EQ(tables[0]["locks"][2]["stale"], true);
    EXPECT_EQ(d.at("notices"), json::array({shared_notice}));
    // The keys of a table that names a block of its own are as they were.
    EXPECT_EQ(tables[2].size(), 4u);
    expect_valid(r.out, "report.schema.json");

    // A file where no block is shared gives no notice and no locks_as.
    const Site c(copied());
    const Result rc = c.run({"--json", "P:"});
    EXPECT_EQ(rc.err, "");
    EXPECT_EQ(rc.out.find("locks_as"), std::string::npos);
    EXPECT_EQ(json::parse(rc.out).at("notices"), json::array());
    KORVANE_SKIP_WITHOUT_VALIDATOR();
}

TEST(SharedLockBlock, ScanCountsEachLockOnce) {
    const Site s(shared());
    const Result r = s.run({"--scan", "--json", "pdox"});
    const json d = json::parse(r.out);
    EXPECT_EQ(d.at("counts").at("locks"), 4);
    EXPECT_EQ(d.at("counts").at("stale_locks"), 1);
    ASSERT_EQ(d.at("lock_files").size(), 1u);
    const json& l = d["lock_files"][0];
    EXPECT_EQ(l.at("locks"), 4);
    EXPECT_EQ(l.at("by_kind").at("record_lock"), 2);
    EXPECT_EQ(l.at("by_kind").at("table_lock"), 1);
    EXPECT_EQ(l.at("by_kind").at("prevent_record_lock"), 1);
    EXPECT_EQ(l.at("stale_locks"), 1);
    EXPECT_EQ(l.at("notices"), json::array({shared_notice}));
    // Name, locks, and the place in this list of the table whose counts
    // hold the shared block's locks.
    const struct {
        const char* name;
        int locks;
        int locks_as;
    } want[] = {{"CUSTOMER", 3, -1}, {"ORDERS", 0, 0}, {"PARTS", 1, -1}, {"STOCK", 0, 0}, {"ITEMS", 0, 2}};
    const json& tables = l.at("tables");
    ASSERT_EQ(tables.size(), 5u);
    for (std::size_t i = 0; i < tables.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(tables[i].at("name"), want[i].name);
        EXPECT_EQ(tables[i].at("locks"), want[i].locks);
        if (want[i].locks_as < 0)
            EXPECT_FALSE(tables[i].contains("locks_as"));
        else
            EXPECT_EQ(tables[i].at("locks_as"), want[i].locks_as);
    }
    expect_valid(r.out, "scan.schema.json");

    const Result text = s.run({"--scan", "pdox"});
    EXPECT_NE(text.out.find(", 4 locks, 1 stale lock\n"), std::string::npos) << text.out;
    // The exposition counts each lock once, under the table that lists it.
    const Result prom = s.run({"--scan", "--prometheus", "pdox"});
    EXPECT_NE(prom.out.find("table=\"CUSTOMER\",kind=\"record_lock\"} 2\n"), std::string::npos) << prom.out;
    EXPECT_EQ(prom.out.find("table=\"ORDERS\""), std::string::npos) << prom.out;
    KORVANE_SKIP_WITHOUT_VALIDATOR();
}

TEST(SharedLockBlock, WatchReportsEachLockOnce) {
    // A lock that comes into the shared block between two reads is one
    // event, under the first table; so is one that goes.
    for (const bool json_lines : {false, true}) {
        SCOPED_TRACE(json_lines ? "JSON Lines" : "text");
        const Site s(shared());
        harness::ScriptClock clock;
        clock.steps = 2;
        clock.on_step = [&](int step) {
            std::vector<Entry> customer = first_block();
            customer.push_back(record_lock(7, 2, 99));
            if (step == 2) customer.erase(customer.begin());
            s.lock(shared(customer));
        };
        std::vector<std::string> args{"--watch", "P:"};
        if (json_lines) args.insert(args.begin(), "--json");
        const Result r = harness::run(args, s.t.path(), s.drives, clock);
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> events;
        for (const std::string& line : lines_of(r.out)) {
            if (json_lines) {
                const json e = json::parse(line);
                if (e.at("kind") == "report") {
                    EXPECT_EQ(e.at("tables").at(3).at("locks_as"), 0);
                    continue;
                }
                if (e.at("event") == "watch_started") continue;
                events.push_back(e.at("event").get<std::string>() + " " + e.at("lock").at("table").get<std::string>() +
                                 " " + e.at("lock").at("description").get<std::string>());
            } else if (line.compare(0, 5, "2026-") == 0) {
                events.push_back(line.substr(20));
            }
        }
        if (json_lines) {
            EXPECT_EQ(events, (std::vector<std::string>{"lock_acquired CUSTOMER Record Lock on record number 99",
                                                        "lock_released CUSTOMER Record Lock on record number 42"}));
            expect_valid(r.out, "watch.schema.json", true);
        } else {
            EXPECT_EQ(events,
                      (std::vector<std::string>{"+ CUSTOMER  Session 7 BOB  Record Lock on record number 99",
                                                "- CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held "
                                                "at least 4s"}));
            // The first report is the text report, every table's locks in it.
            EXPECT_NE(r.out.find(harness::table_line(4, "ITEMS") +
                                 harness::lock_line(7, "BOB", "Prevent Record Lock on record number 17")),
                      std::string::npos);
        }
    }
    KORVANE_SKIP_WITHOUT_VALIDATOR();
}

// Lock blocks that overlap: FIRST's block (blocks 10 and 11) has its second
// run where SECOND's own block begins, at block 11.  The text report lists
// the entries there under both tables; the others list them once, under
// FIRST, and say where SECOND's walk ended.
TEST(SharedLockBlock, OverlappingBlocksListAnEntryOnce) {
    const std::vector<Entry> second_entries = {record_lock(12, 1, 2), record_lock(7, 2, 3)};
    LockBlock first = block({record_lock(12, 1, 1)});
    first.place_at = 10;
    first.block_count = 2;
    first.second = second_entries;
    first.resume_at = 1024 + 24;
    LockBlock second = block(second_entries);
    second.place_at = 11;
    const Bytes file = BlockLockFile().net_dir("N:\\").table("FIRST", first).table("SECOND", second).build();
    const Site s(file);
    const Result text = s.run({"-Q", "P:"});
    EXPECT_EQ(text.out, "\nOpened P:\\PDOXUSRS.LCK\nNetfile directory is = N:\\\nOpened N:\\PDOXUSRS.NET\n" +
                            harness::table_line(0, "FIRST") +
                            harness::lock_line(12, "ALICE", "Record Lock on record number 1") +
                            harness::lock_line(12, "ALICE", "Record Lock on record number 2") +
                            harness::lock_line(7, "BOB", "Record Lock on record number 3") +
                            harness::table_line(1, "SECOND") +
                            harness::lock_line(12, "ALICE", "Record Lock on record number 2") +
                            harness::lock_line(7, "BOB", "Record Lock on record number 3"));
    EXPECT_EQ(text.err, "");

    const char* const overlap = "a lock entry overlaps one already listed; its lock block's walk ends there";
    const Result r = s.run({"--json", "P:"});
    const json d = json::parse(r.out);
    EXPECT_EQ(d.at("tables").at(0).at("lock_count"), 3);
    EXPECT_EQ(d.at("tables").at(1).at("lock_count"), 0);
    EXPECT_FALSE(d["tables"][1].contains("locks_as"));
    EXPECT_EQ(d.at("notices"), json::array({overlap}));
    EXPECT_EQ(r.err, std::string("korvane: ") + overlap + "\n");

    const Result scan = s.run({"--scan", "--json", "pdox"});
    EXPECT_EQ(json::parse(scan.out).at("counts").at("locks"), 3);

    // A text watch's first read, which prints the text report, holds what
    // every later read holds: no lock comes or goes between them.
    harness::ScriptClock clock;
    clock.steps = 1;
    const Result watch = harness::run({"--watch", "-Q", "P:"}, s.t.path(), s.drives, clock);
    EXPECT_EQ(watch.out, text.out);
}

// Lock blocks met in any order of the file.  The entries listed are kept as
// runs of bytes; blocks that come after one further on in the file (the
// tables AHEAD, from block 30 on, always come first here) are checked
// against those runs too: an overlap is found wherever its earlier entry
// lies, and blocks apart are listed whole.  With 600 tables ahead, the runs
// behind them are kept apart from the sorted ones, and are checked as well.
TEST(SharedLockBlock, OverlapsFoundInAnyOrderOfBlocks) {
    const auto placed = [](int at, std::vector<Entry> first) {
        LockBlock b = block(std::move(first));
        b.place_at = at;
        return b;
    };
    // A block at `at` of `count` blocks whose second run starts in its last block.
    const auto spanning = [&](int at, int count, std::vector<Entry> first, std::vector<Entry> second) {
        LockBlock b = placed(at, std::move(first));
        b.block_count = count;
        b.second = std::move(second);
        b.resume_at = static_cast<unsigned>((count - 1) * 1024 + 24);
        return b;
    };
    const Entry r1 = record_lock(12, 1, 1), r2 = record_lock(12, 1, 2), r3 = record_lock(7, 2, 3),
                r4 = record_lock(7, 2, 4), r5 = record_lock(12, 1, 5);
    // THIRD's block at 11 holds SECOND's second run, whose walk THIRD starts
    // at its second entry (11 bytes on), in the middle of a run of entries.
    LockBlock midway = placed(11, {r3, r4});
    midway.first_run_length = 0;
    midway.resume_offset = 24 + 11 - 6;
    midway.entry_count = 1;
    const char* const overlap = "a lock entry overlaps one already listed; its lock block's walk ends there";
    const struct {
        const char* name;
        int ahead;  // tables ahead, one lock each; with more than one, every block moves 100 on
        LockBlock second, third;
        std::vector<int> text_locks;  // SECOND's and THIRD's lock lines in the text report
        std::vector<int> json_locks;  // their lock_count in the JSON report
        bool overlaps;
        bool spans_ahead;  // SECOND's block spans AHEAD's, whose block is written again
    } cases[] = {
        {"blocks apart, from the end of the file back", 1, placed(20, {r2, r3}), placed(10, {r4, r5}), {2, 2},
         {2, 2}, false, false},
        {"an overlap at a run's start behind", 1, spanning(10, 2, {r2}, {r3, r4}), placed(11, {r3, r4}), {3, 2},
         {3, 0}, true, false},
        {"an overlap inside a run behind", 1, spanning(10, 2, {r2}, {r3, r4}), midway, {3, 1}, {3, 0}, true, false},
        {"an overlap further on than the last block", 1, spanning(29, 3, {r2}, {r3}), placed(31, {r3}), {2, 1},
         {2, 0}, true, true},
        {"blocks apart behind many", 600, placed(20, {r2, r3}), placed(10, {r4, r5}), {2, 2}, {2, 2}, false, false},
        {"an overlap at a run's start behind many", 600, spanning(10, 2, {r2}, {r3, r4}), placed(11, {r3, r4}),
         {3, 2}, {3, 0}, true, false},
        {"an overlap inside a run behind many", 600, spanning(10, 2, {r2}, {r3, r4}), midway, {3, 1}, {3, 0}, true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Past the table list's blocks when there are many tables.
        const int base = c.ahead > 1 ? 100 : 0;
        BlockLockFile f;
        f.net_dir("N:\\");
        char name[16];
        for (int i = 0; i < c.ahead; ++i) {
            std::snprintf(name, sizeof name, "AHEAD%03d", i);
            f.table(name, placed(30 + base + i, {r1}));
        }
        LockBlock second = c.second, third = c.third;
        second.place_at += base;
        third.place_at += base;
        Bytes file = f.table("SECOND", second).table("THIRD", third).build();
        if (c.spans_ahead) {
            const Bytes alone = BlockLockFile().table("AHEAD000", placed(30, {r1})).build();
            std::copy(alone.begin() + 30 * 1024, alone.begin() + 31 * 1024, file.begin() + 30 * 1024);
        }
        std::vector<int> text_expected(static_cast<std::size_t>(c.ahead), 1), json_expected = text_expected;
        text_expected.insert(text_expected.end(), c.text_locks.begin(), c.text_locks.end());
        json_expected.insert(json_expected.end(), c.json_locks.begin(), c.json_locks.end());

        const Site s(file);
        const Result text = s.run({"-Q", "P:"});
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.err, "");
        std::vector<int> text_locks;
        for (const std::string& line : lines_of(text.out)) {
            // A table's line: its index right-aligned in three places, then its name.
            if (line.size() > 4 && line[3] == ' ' && line[2] >= '0' && line[2] <= '9') text_locks.push_back(0);
            if (line.compare(0, 15, "     Session = ") == 0 && !text_locks.empty()) ++text_locks.back();
        }
        EXPECT_EQ(text_locks, text_expected);

        const Result r = s.run({"--json", "P:"});
        EXPECT_EQ(r.status, 0);
        expect_valid(r.out, "report.schema.json");
        const json d = json::parse(r.out);
        std::vector<int> json_locks;
        int sum = 0;
        for (const json& t : d.at("tables")) {
            json_locks.push_back(t.at("lock_count").get<int>());
            sum += json_locks.back();
        }
        EXPECT_EQ(json_locks, json_expected);
        EXPECT_EQ(d.at("notices"), c.overlaps ? json::array({overlap}) : json::array());
        EXPECT_EQ(r.err, c.overlaps ? std::string("korvane: ") + overlap + "\n" : std::string());

        const Result scan = s.run({"--scan", "--json", "pdox"});
        EXPECT_EQ(json::parse(scan.out).at("counts").at("locks"), sum);
    }
    KORVANE_SKIP_WITHOUT_VALIDATOR();
}

// 150 tables with a block each, then 150 that name them again from the last
// back, and a last one that names the first block once more: each names the
// right first table, in the text report (under every table) and the JSON.
TEST(SharedLockBlock, ManyBlocksNamedAgain) {
    constexpr int own = 150;
    BlockLockFile f;
    f.net_dir("N:\\");
    char name[16];
    for (int i = 0; i < own; ++i) {
        std::snprintf(name, sizeof name, "OWN%03d", i);
        f.table(name, block({record_lock(12, 1, i + 1)}));
    }
    for (int i = 0; i <= own; ++i) {
        std::snprintf(name, sizeof name, "AGAIN%03d", i);
        f.table(sharing(name, i == own ? 0 : own - 1 - i));
    }
    const Site s(f.build());
    const Result r = s.run({"--json", "P:"});
    EXPECT_EQ(r.status, 0);
    expect_valid(r.out, "report.schema.json");
    const json d = json::parse(r.out);
    const json& tables = d.at("tables");
    ASSERT_EQ(tables.size(), static_cast<std::size_t>(2 * own + 1));
    for (int i = 0; i <= own; ++i) {
        const int first = i == own ? 0 : own - 1 - i;
        EXPECT_EQ(tables[static_cast<std::size_t>(own + i)].at("locks_as"), first) << i;
        EXPECT_EQ(tables[static_cast<std::size_t>(first)].at("locks").at(0).at("record_number"), first + 1) << i;
    }
    EXPECT_EQ(d.at("notices"), json::array({"lock blocks shared: 301 tables share 150 lock blocks; each block's locks "
                                            "are listed once, under the first table that names it"}));

    const Result text = s.run({"-Q", "P:"});
    EXPECT_EQ(text.status, 0);
    for (int i = 0; i <= own; ++i) {
        const int first = i == own ? 0 : own - 1 - i;
        std::snprintf(name, sizeof name, "AGAIN%03d", i);
        const std::string lines = harness::table_line(own + i, name) +
                                  harness::lock_line(12, "ALICE", "Record Lock on record number " +
                                                                      std::to_string(first + 1));
        EXPECT_NE(text.out.find(lines), std::string::npos) << i;
    }
    KORVANE_SKIP_WITHOUT_VALIDATOR();
}

// 6,502 table-list entries, all naming one lock block of 5,459 distinct
// locks: a 191 KB file whose text report is gigabytes long.  The JSON
// report, the scan and a watch's read hold and write in proportion to it.
TEST(SharedLockBlock, OutputFollowsTheFileSize) {
    constexpr int table_count = 6502;
    constexpr int lock_count = 5459;
    std::vector<Entry> locks;
    for (int i = 0; i < lock_count; ++i) locks.push_back(record_lock(static_cast<std::int16_t>(2 + i % 30), 1 + i % 30, i + 1));
    BlockLockFile f;
    f.net_dir("N:\\");
    f.table("T0000", block(locks));
    for (int i = 1; i < table_count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "T%04d", i);
        f.table(sharing(name, 0));
    }
    const Bytes file = f.build();
    ASSERT_LT(file.size(), 200u * 1024u);
    const Site s(file);
    // About 220 bytes a lock in the JSON, 40 a table: under ten times the file.
    const std::size_t bound = 10 * file.size();

    const Result report = s.run({"--json", "P:"});
    EXPECT_EQ(report.status, 0);
    EXPECT_LT(report.out.size(), bound);
    const json d = json::parse(report.out);
    ASSERT_EQ(d.at("tables").size(), static_cast<std::size_t>(table_count));
    std::size_t listed = 0;
    for (const json& t : d["tables"]) listed += t.at("locks").size();
    EXPECT_EQ(listed, static_cast<std::size_t>(lock_count));
    EXPECT_EQ(d["tables"][table_count - 1].at("locks_as"), 0);
    EXPECT_EQ(d.at("notices").back(),
              "lock blocks shared: 6502 tables share one lock block; each block's locks are listed once, under the "
              "first table that names it");

    const Result scan = s.run({"--scan", "--json", "pdox"});
    EXPECT_LT(scan.out.size(), bound);
    EXPECT_EQ(json::parse(scan.out).at("counts").at("locks"), lock_count);

    // The list of locks: one line per lock, each under the first table.
    const Result list = s.run({"--locks", "--raw", "--no-headings", "--columns=table,what", "pdox"});
    EXPECT_EQ(list.status, 0);
    EXPECT_LT(list.out.size(), bound);
    const std::vector<std::string> lines = lines_of(list.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(lock_count));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.compare(0, 6, "T0000 ") == 0; }),
              lock_count);

    // One read: the first report, then watch_started.
    harness::ScriptClock clock;
    const Result watch = harness::run({"--watch", "--json", "P:"}, s.t.path(), s.drives, clock);
    EXPECT_EQ(watch.status, 0);
    EXPECT_LT(watch.out.size(), bound);
    EXPECT_EQ(lines_of(watch.out).size(), 2u);
}

// Entries that overlap one another in one lock block.  The text report
// lists every one of them; the JSON report, which gives each entry's bytes
// and a group lock's key, lists the first and ends there, and the scan
// counts that one.
Bytes wrapping_entries(int& entries) {
    // A block of 127 blocks whose walk starts at 8,000 with entries 65,526
    // bytes long, so that each next one (the position wraps) begins 10
    // bytes before it.
    LockBlock wrap;
    wrap.block_count = 127;
    wrap.entry_count = 65535;
    wrap.first_run_length = 0;
    wrap.resume_offset = 8000 - 6;
    Bytes file = BlockLockFile().net_dir("N:\\").table("T", wrap).build();
    const std::size_t block_at = 2 * 1024;
    file.resize(block_at + 127 * 1024);
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(block_at + 24), file.end(), 0xFF);
    entries = 0;
    for (std::size_t at = 8000; at >= 24; at -= 10, ++entries) put16(file, block_at + at, 65526);
    return file;
}

Bytes long_keys(int& entries) {
    // 400 group locks of 11 bytes, each with a key of 32,767 bytes, which
    // runs over every entry after it to the end of the block's 32 blocks.
    entries = 400;
    std::vector<Entry> locks;
    for (int i = 0; i < entries; ++i) locks.push_back(group_lock(12, 1, {}, 32767, 11));
    LockBlock b = block(locks);
    b.block_count = 32;
    Bytes file = BlockLockFile().net_dir("N:\\").table("T", b).build();
    file.resize(2 * 1024 + 32 * 1024);
    return file;
}

TEST(SharedLockBlock, OverlappingEntriesListOnce) {
    const struct {
        const char* name;
        Bytes (*build)(int& entries);
        const char* text_line;  // the text report's line of each entry
    } cases[] = {
        {"positions that wrap", wrapping_entries, "Unknown lock of type FF\n"},
        {"keys past their entries", long_keys, "Group Lock on the following fields:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int entries = 0;
        const Bytes file = c.build(entries);
        const Site s(file);
        const Result text = s.run({"-Q", "P:"});
        int lines = 0;
        for (std::size_t at = 0; (at = text.out.find(c.text_line, at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, entries);

        const Result report = s.run({"--json", "P:"});
        EXPECT_LT(report.out.size(), 2 * file.size());
        const json d = json::parse(report.out);
        EXPECT_EQ(d.at("tables").at(0).at("lock_count"), 1);
        const json& notices = d.at("notices");
        EXPECT_NE(std::find(notices.begin(), notices.end(),
                            "a lock entry overlaps one already listed; its lock block's walk ends there"),
                  notices.end())
            << notices;
        const Result scan = s.run({"--scan", "--json", "pdox"});
        EXPECT_EQ(json::parse(scan.out).at("counts").at("locks"), 1);
    }
}

}  // namespace
