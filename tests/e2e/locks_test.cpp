// The list of locks (--locks): one line per lock of every lock file the
// scan finds, in the columns chosen, aligned or raw, or as one JSON
// document (docs/locks.schema.json); a lock block that several tables name
// listed once; checked against the single JSON report of each real lock file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/fixtures.h"
#include "support/harness.h"
#include "support/script_clock.h"

using namespace fixtures;
using harness::Result;
using harness::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// CUSTOMER's block is named again by ORDERS, so its three locks are listed
// once; session 9 holds no slot of the network control file: stale.  ITEMS
// holds a group lock whose key values its table's header names; the
// network control file's third user has a control byte in the name.
Bytes site_lock() {
    // The builder numbers tables from 0 in the order they are added, and locks_of names the table
    // whose block is used again. Here 0 is CUSTOMER, so CUSTOMER must stay the first table() call
    // below.
    Table orders;
    orders.name = "ORDERS";
    orders.locks_of = 0;
    return BlockLockFile()
        .net_dir("N:\\")
        .table("CUSTOMER", block({record_lock(12, 1, 42), table_lock(7, 2, 0x00, "DB"), record_lock(9, 3, 5)}))
        .table(orders)
        .table("PARTS", block({prevent_record_lock(5, 3, 17)}))
        .table("ITEMS", block({group_lock(12, 1, concat({key_short(42), key_text("A B", 5)}))}))
        .build();
}

// Replaces every occurrence of from in s.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    // The search goes on behind the text just put in, so a replacement that itself contains the
    // searched text is not replaced again. The searched text must not be empty: it would be found
    // at every position and the loop would not end.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// A temporary tree with three directories: net/ for drive N, pdox/ for drive P with a block-format
// lock file, and old/ with a record-format one. Tests may overwrite the files through t even on a
// const Site, and do so to cut a lock file short or change it between steps.
struct Site {
    TempDir t;
    // Members are initialised in the order they are declared, and this initialiser already creates
    // directories in t, so t must stay declared above it.
    std::string drives = "N=" + t.mkdir("net") + ";P=" + t.mkdir("pdox");
    Site() {
        t.write("pdox/PDOXUSRS.LCK", site_lock());
        // The fields follow the key of the ITEMS group lock byte for byte: two bytes for the
        // number 42, then five for the text "A B". With this header the key is listed as "42,A B".
        t.write("pdox/ITEMS.DB", TableHeader().field("Id", 3, 2).field("Code", 1, 5).build());
        // A user is found only when slot and session both agree. The lock of session 5 in slot 3
        // finds the third user, while CUSTOMER's lock of session 9, also in slot 3, finds nobody
        // and is listed as stale with no user.
        NetFile n;
        n.user(1, "ALICE", 12);
        n.user(2, "BOB", 7);
        // The literal is split because a hex escape takes in every hex digit that follows; written
        // in one piece, the E would become part of the escape.
        n.user(3, "EV\x1b" "E", 5);
        t.write("net/PDOXUSRS.NET", n.build());
        // The record format: the user is the record's own.
        t.write("old/PDOXUSRS.LCK", RecordLockFile()
                                        .net_dir("N:\\")
                                        .record(table_record(0x53, 7, "BOB", "STOCK"))
                                        .record(record_record(0x67, 4, "CAROL", 99))
                                        .build());
    }
    Result run(std::vector<std::string> args) const {
        // The tree goes in as the last argument, behind the options. The vector is taken by value,
        // so the caller's list keeps its own arguments.
        args.push_back(t.path());
        return harness::run(args, t.path(), drives);
    }
    // The text with <DIRECTORY>, <old> and <pdox> put in place, each padded
    // to the width of the longest directory.
    std::string directories(std::string text) const {
        // Nine is the length of "DIRECTORY". The path of pdox is one character longer than that of
        // old, so the larger of the two numbers is the column's width and the unsigned subtraction
        // in pad cannot wrap below zero.
        const std::size_t width = std::max<std::size_t>(9, (t / "pdox").size());
        const auto pad = [&](std::string v) { return v + std::string(width - v.size(), ' '); };
        text = replaced(text, "<DIRECTORY>", pad("DIRECTORY"));
        text = replaced(text, "<old>", pad(t / "old"));
        return replaced(text, "<pdox>", pad(t / "pdox"));
    }
};

bool have_validator() { return std::system("/usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1") == 0; }

// Validates the document against docs/locks.schema.json (nothing without a validator).
void expect_valid(const std::string& doc) {
    // Without the python module the caller's test goes on and can still pass, so a pass on such a
    // machine says nothing about the schema.
    if (!have_validator()) return;
    TempDir t;
    const std::string path = t.write("doc.json", Bytes(doc.begin(), doc.end()));
    // The schema itself is checked before the document, so a mistake in the schema file also fails
    // here. Both paths stand in single quotes for the shell, so neither may contain one.
    const std::string cmd = "/usr/bin/python3 -c 'import json,sys,jsonschema; s=json.load(open(sys.argv[1])); "
                            "jsonschema.Draft202012Validator.check_schema(s); "
                            "jsonschema.Draft202012Validator(s).validate(json.load(open(sys.argv[2])))' '" +
                            std::string(KORVANE_SOURCE_DIR) + "/docs/locks.schema.json' '" + path + "' > '" +
                            (t / "out.txt") + "' 2>&1";
    // The command sends both its output streams to out.txt, so the validator's own complaint
    // appears in the failure message.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read_text(t / "out.txt");
}

// The rows come sorted by directory, table and session, not in file order: CUSTOMER's block holds
// sessions 12, 7, 9 and is listed as 7, 9, 12, by number and not by text. A record without a table
// shows "-" and comes before STOCK. ORDERS has no row, since its block is already listed under
// CUSTOMER.
TEST(Locks, ColumnsAlignedAndRaw) {
    const Site s;
    // The expected text may hold the placeholders that Site::directories fills in, because the
    // temporary path and so the column's width differ from run to run. A case without the
    // directory column passes through unchanged.
    const struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--locks"},
         "<DIRECTORY> TABLE    SESSION USER    KIND                WHAT   STALE AGE\n"
         "<old> -              4 CAROL   record_lock         99     yes     -\n"
         "<old> STOCK          7 BOB     table_lock          STOCK  no      -\n"
         "<pdox> CUSTOMER       7 BOB     table_lock          DB     no      -\n"
         "<pdox> CUSTOMER       9 -       record_lock         5      yes     -\n"
         "<pdox> CUSTOMER      12 ALICE   record_lock         42     no      -\n"
         "<pdox> ITEMS         12 ALICE   group_lock          42,A B no      -\n"
         "<pdox> PARTS          5 EV\\x1BE prevent_record_lock 17     no      -\n"},
        {{"--locks", "--columns=table,SESSION,what"},
         "TABLE    SESSION WHAT\n"
         "-              4 99\n"
         "STOCK          7 STOCK\n"
         "CUSTOMER       7 DB\n"
         "CUSTOMER       9 5\n"
         "CUSTOMER      12 42\n"
         "ITEMS         12 42,A B\n"
         "PARTS          5 17\n"},
        {{"--locks", "--no-headings", "--columns=file,slot,user,stale"},
         "PDOXUSRS.LCK - CAROL   yes\n"
         "PDOXUSRS.LCK - BOB     no\n"
         "PDOXUSRS.LCK 2 BOB     no\n"
         "PDOXUSRS.LCK 3 -       yes\n"
         "PDOXUSRS.LCK 1 ALICE   no\n"
         "PDOXUSRS.LCK 1 ALICE   no\n"
         "PDOXUSRS.LCK 3 EV\\x1BE no\n"},
        {{"--locks", "--raw", "--columns=table,session,user,what"},
         "TABLE SESSION USER WHAT\n"
         "- 4 CAROL 99\n"
         "STOCK 7 BOB STOCK\n"
         "CUSTOMER 7 BOB DB\n"
         "CUSTOMER 9 - 5\n"
         "CUSTOMER 12 ALICE 42\n"
         "ITEMS 12 ALICE 42,A\\x20B\n"
         "PARTS 5 EV\\x1BE 17\n"},
        {{"--locks", "--raw", "--no-headings", "--columns=kind"},
         "record_lock\ntable_lock\ntable_lock\nrecord_lock\nrecord_lock\ngroup_lock\nprevent_record_lock\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        // No tree is named in these cases, so the list is made from the working directory, which
        // is the second argument. Calling s.run instead would add the path and no longer cover
        // that.
        const Result r = harness::run(c.args, s.t.path(), s.drives);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, s.directories(c.out));
    }
}

TEST(Locks, JsonHasEveryColumn) {
    const Site s;
    // The column choice is given on purpose: it narrows the text list only, and the object
    // compared below still has all its fields.
    const Result r = s.run({"--locks", "--json", "--columns=table"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_valid(r.out);
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("kind"), "locks");
    EXPECT_EQ(doc.at("schema"), 1);
    const json& locks = doc.at("locks");
    ASSERT_EQ(locks.size(), 7u);
    // The whole object is compared, so a field too many fails as well as one missing. Where the
    // text list shows "-", the document has null: CAROL's record has no table, and the record
    // format gives no slot.
    EXPECT_EQ(locks[0], json::parse(R"({"directory": ")" + (s.t / "old") + R"(", "lock_file": ")" +
                                    (s.t / "old/PDOXUSRS.LCK") + R"(", "table": null, "session": 4, "slot": null,
        "user": "CAROL", "kind": "record_lock", "what": "99", "stale": true, "age_seconds": null})"));
    // The indexes follow the sorted order: 0 and 1 are the two records of old, 2 to 4 CUSTOMER's
    // sessions 7, 9 and 12, 5 the ITEMS group lock and 6 the PARTS lock. A lock added to the site
    // shifts them.
    EXPECT_EQ(locks[5].at("what"), "42,A B");
    EXPECT_EQ(locks[5].at("slot"), 1);
    EXPECT_EQ(locks[6].at("user"), "EV\x1b" "E");
    EXPECT_EQ(locks[3].at("user"), nullptr);
    EXPECT_EQ(locks[3].at("stale"), true);
}

// The shared-lock-block fixture: five tables, two blocks, four locks.
TEST(Locks, SharedLockBlockListedOnce) {
    TempDir t;
    // Builds a table with no block of its own, pointing at the table with the given index. ORDERS
    // and STOCK point at 0, CUSTOMER; ITEMS points at 2, which is PARTS because ORDERS takes index
    // 1.
    const auto sharing = [](const std::string& name, int first) {
        Table tb;
        tb.name = name;
        tb.locks_of = first;
        return tb;
    };
    t.write("pdox/PDOXUSRS.LCK",
            BlockLockFile()
                .net_dir("N:\\")
                .table("CUSTOMER", block({record_lock(12, 1, 42), table_lock(7, 2, 0x00, "DB"), record_lock(9, 3, 5)}))
                .table(sharing("ORDERS", 0))
                .table("PARTS", block({prevent_record_lock(7, 2, 17)}))
                .table(sharing("STOCK", 0))
                .table(sharing("ITEMS", 2))
                .build());
    NetFile n;
    n.user(1, "ALICE", 12);
    n.user(2, "BOB", 7);
    t.write("net/PDOXUSRS.NET", n.build());
    // A shared block is listed under the first table of the file that names it, not the first by
    // name: the lock of session 7 on record 17 appears under PARTS although ITEMS sorts before it.
    const Result r = harness::run({"--locks", "--raw", "--no-headings", "--columns=table,session,kind,what,stale", "pdox"},
                                  t.path(), "N=" + (t / "net") + ";P=" + (t / "pdox"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "CUSTOMER 7 table_lock DB no\n"
              "CUSTOMER 9 record_lock 5 yes\n"
              "CUSTOMER 12 record_lock 42 no\n"
              "PARTS 7 prevent_record_lock 17 no\n");
}

// Blanks and control bytes in names, aligned (control bytes as \xHH) and
// raw (blanks too), and in the JSON document (escaped as JSON escapes them).
TEST(Locks, ControlBytesEscaped) {
    TempDir t;
    t.write("pdox/PDOXUSRS.LCK", BlockLockFile()
                                     .net_dir("N:\\")
                                     .table("A\x1b]0;X\x07 B", block({table_lock(3, 1, 0x00, "D\tB")}))
                                     .build());
    NetFile n;
    n.user(1, "JO\x7f DOE", 3);
    t.write("net/PDOXUSRS.NET", n.build());
    const std::string drives = "N=" + (t / "net") + ";P=" + (t / "pdox");
    const std::vector<std::string> cols = {"--no-headings", "--columns=table,user,what", "pdox"};
    // The same argument list serves three runs. "--locks" stays at index 0, "--raw" is inserted at
    // index 1 for the second run, and "--json" then takes its place for the third.
    std::vector<std::string> args{"--locks"};
    args.insert(args.end(), cols.begin(), cols.end());
    Result r = harness::run(args, t.path(), drives);
    EXPECT_EQ(r.out, "A\\x1B]0;X\\x07 B JO\\x7F DOE D\\x09B\n");
    args.insert(args.begin() + 1, "--raw");
    r = harness::run(args, t.path(), drives);
    // Raw output separates columns by one blank, so blanks inside a value become \x20 and a line
    // can be split at its blanks without doubt. The aligned run above leaves them as they are.
    EXPECT_EQ(r.out, "A\\x1B]0;X\\x07\\x20B JO\\x7F\\x20DOE D\\x09B\n");
    args[1] = "--json";
    r = harness::run(args, t.path(), drives);
    // The escape byte must not appear as itself in the document, yet parsing has to give back the
    // exact names, which the checks below compare byte for byte.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    expect_valid(r.out);
    const json l = json::parse(r.out).at("locks").at(0);
    EXPECT_EQ(l.at("table"), "A\x1b]0;X\x07 B");
    EXPECT_EQ(l.at("user"), "JO\x7f DOE");
}

// A lock file cut short: the locks read before the cut are listed, the
// file is said on standard error, and the status is 2.
TEST(Locks, IncompleteLockFileIsStatusTwo) {
    const Site s;
    const Bytes whole = site_lock();
    // The file is built of 1024-byte blocks, so 1500 bytes keep the first block and 476 bytes of
    // the second, where the table list lies. The read therefore fails in the table list, before
    // any lock block.
    s.t.write("pdox/PDOXUSRS.LCK", Bytes(whole.begin(), whole.begin() + 1500));
    const Result r = s.run({"--locks", "--columns=table,session"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("korvane: " + (s.t / "pdox/PDOXUSRS.LCK") + ": not read to its end: "), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    // Only the start of the list is compared, but the width tells more: the table column is five
    // wide, as for STOCK, so a row for CUSTOMER anywhere in the list would widen it to eight and
    // fail here.
    const std::string head = "TABLE SESSION\n-           4\nSTOCK       7\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
}

// A tree that cannot be read is said on standard error and ends with 3, as
// the scan's warning does; a lock file not read to its end still gives 2.
TEST(Locks, UnreadableTreeIsStatusThree) {
    const Site s;
    const std::string missing = s.t / "missing";
    const std::string said = "korvane: " + missing + ": No such file or directory\n";
    const Bytes whole = site_lock();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool cut;  // the lock file cut short
        int status;
        std::string out, err;  // out "TABLE": the tree's list under that heading
    };
    // A missing tree still gives a complete answer: the heading alone in text, an empty list in
    // JSON, nothing at all without headings. The message repeats the path as it was typed. When a
    // missing tree and a cut file meet, status 2 wins over 3.
    const std::vector<Case> cases = {
        {"text", {"--locks", missing}, false, 3, "DIRECTORY TABLE SESSION USER KIND WHAT STALE AGE\n", said},
        {"json", {"--locks", "--json", missing}, false, 3, "{\"kind\":\"locks\",\"schema\":1,\"locks\":[]}\n", said},
        {"relative", {"--locks", "--no-headings", "missing"}, false, 3, "", "korvane: missing: No such file or directory\n"},
        {"beside a tree", {"--locks", "--columns=table,session", missing, "pdox"}, false, 3, "TABLE", said},
        {"beside a cut file", {"--locks", "--columns=table,session", missing, "pdox"}, true, 2, "TABLE", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one site, so the lock file is written anew each time; otherwise a cut
        // file would stay behind for a case added after it.
        s.t.write("pdox/PDOXUSRS.LCK", c.cut ? Bytes(whole.begin(), whole.begin() + 1500) : whole);
        const Result r = harness::run(c.args, s.t.path(), s.drives);
        EXPECT_EQ(r.status, c.status);
        if (c.out == "TABLE") {
            EXPECT_EQ(r.out.substr(0, 6), "TABLE ");
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        // With a cut file both messages are expected, the missing tree's first. The reason behind
        // "not read to its end" is left open here; in the other cases standard error must match
        // exactly.
        if (c.cut) {
            EXPECT_EQ(r.err.find(said), 0u) << r.err;
            EXPECT_NE(r.err.find(": not read to its end: "), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST(Locks, UsageErrors) {
    TempDir t;
    // The list's options are refused without --locks, and a trailing comma counts as an error
    // because it leaves an empty column name. Every line must end with status 1, print nothing on
    // standard output and explain itself on standard error.
    const std::vector<std::vector<std::string>> lines = {
        {"--locks", "--columns=nosuch"}, {"--locks", "--columns=table,"}, {"--columns=table"}, {"--raw"},
        {"--no-headings"}, {"--scan", "--raw"}, {"--locks", "--prometheus"}};
    for (const auto& args : lines) {
        SCOPED_TRACE(args.back());
        const Result r = harness::run(args, t.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("korvane: "), 0u) << r.err;
    }
    EXPECT_NE(harness::run({"--locks", "--columns=nosuch"}, t.path()).err.find("no column nosuch"), std::string::npos);
    // Asking for help is the one use of --columns here that works without --locks.
    const Result help = harness::run({"--columns=help"}, t.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, 41), "DIRECTORY the directory of the lock file ");
    // One line for each column: the eight shown by default, then file, slot and CLIENT, make 11. A
    // new column changes this number.
    EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 11);  // CLIENT (--smb) among them
}

// ---- The repeated list ----------------------------------------------------------

std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    // A closing line break gives no extra empty entry, so "a\nb\n" counts as two lines and the
    // number of lines equals the number of documents printed.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Step 1: session 9's lock goes, a record lock of session 7 comes; step 2:
// that lock goes again, five seconds after it came; step 3: nothing
// changes; step 4: the file is cut short, which changes nothing either.
struct Steps {
    // Only a reference is kept, so the site must outlive the clock that holds this object. The
    // tests declare the site first for that reason.
    const Site& s;
    void operator()(int step) const {
        // Builds the site's pdox lock file anew with two switchable entries. With with_99 false
        // and with_5 true it would hold the same locks as site_lock(), so each step differs from
        // the start only in those two locks.
        const auto file = [](bool with_99, bool with_5) {
            std::vector<Entry> customer{record_lock(12, 1, 42), table_lock(7, 2, 0x00, "DB")};
            if (with_5) customer.push_back(record_lock(9, 3, 5));
            std::vector<Entry> parts{prevent_record_lock(5, 3, 17)};
            if (with_99) parts.push_back(record_lock(7, 2, 99));
            Table orders;
            orders.name = "ORDERS";
            orders.locks_of = 0;
            return BlockLockFile()
                .net_dir("N:\\")
                .table("CUSTOMER", block(customer))
                .table(orders)
                .table("PARTS", block(parts))
                .table("ITEMS", block({group_lock(12, 1, concat({key_short(42), key_text("A B", 5)}))}))
                .build();
        };
        if (step == 1) s.t.write("pdox/PDOXUSRS.LCK", file(true, false));
        if (step == 2) s.t.write("pdox/PDOXUSRS.LCK", file(false, false));
        // The content is that of step 2, cut inside the table list. Were the part that can be read
        // taken as the new state, all the remaining locks would be reported as removed.
        if (step == 4) {
            const Bytes whole = file(false, false);
            s.t.write("pdox/PDOXUSRS.LCK", Bytes(whole.begin(), whole.begin() + 1500));
        }
    }
};

TEST(LocksWatch, ChangesMarkedInText) {
    const Site s;
    harness::ScriptClock clock;
    clock.steps = 4;
    clock.on_step = Steps{s};
    // Locks present at the first look have no known age and show "-", even when they go. The lock
    // on record 99 is first seen at step 1 with age 0 and is gone one interval of 5 seconds later,
    // with age 5. Each step's changes are aligned among themselves, not with the first list.
    const Result r =
        harness::run({"--locks", "--watch=5", "--columns=table,session,what,age", "pdox"}, s.t.path(), s.drives, clock);
    // A cut file met while watching is reported on standard error but does not change the status,
    // unlike the single list, which ends with 2.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "TABLE    SESSION WHAT   AGE\n"
              "CUSTOMER       7 DB       -\n"
              "CUSTOMER       9 5        -\n"
              "CUSTOMER      12 42       -\n"
              "ITEMS         12 42,A B   -\n"
              "PARTS          5 17       -\n"
              "- CUSTOMER 9 5  -\n"
              "+ PARTS    7 99 0\n"
              "- PARTS 7 99 5\n");
    EXPECT_EQ(r.err, "korvane: " + (s.t / "pdox/PDOXUSRS.LCK") +
                         ": not read to its end: Error: File read error in table list.\n");
}

TEST(LocksWatch, ChangesAsJsonLines) {
    const Site s;
    harness::ScriptClock clock;
    clock.steps = 4;
    clock.on_step = Steps{s};
    const Result r = harness::run({"--json", "--locks", "--watch=5", "pdox"}, s.t.path(), s.drives, clock);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = lines_of(r.out);
    // One line is the full list and two are changes, from steps 1 and 2. Steps 3 and 4 must print
    // no line at all, not an empty change.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // Each line is a document of its own, so the schema has to accept both kinds, "locks" and
    // "locks_change".
    for (const std::string& line : lines) expect_valid(line);
    EXPECT_EQ(json::parse(lines[0]).at("locks").size(), 5u);
    const json first = json::parse(lines[1]);
    EXPECT_EQ(first.at("kind"), "locks_change");
    ASSERT_EQ(first.at("added").size(), 1u);
    ASSERT_EQ(first.at("removed").size(), 1u);
    EXPECT_EQ(first.at("added")[0].at("what"), "99");
    EXPECT_EQ(first.at("added")[0].at("user"), "BOB");
    EXPECT_EQ(first.at("added")[0].at("age_seconds"), 0);
    EXPECT_EQ(first.at("removed")[0].at("what"), "5");
    EXPECT_EQ(first.at("removed")[0].at("age_seconds"), nullptr);
    const json second = json::parse(lines[2]);
    // A side without changes is still present as an empty array, so a reader need not test for the
    // field.
    EXPECT_EQ(second.at("added"), json::array());
    EXPECT_EQ(second.at("removed")[0].at("age_seconds"), 5);
}

// ---- The real sites ---------------------------------------------------------

// A lock as both the list and a single report give it.
using LockKey = std::tuple<std::string, std::string, int, int, std::string, std::string>;

// Puts null on the same footing as the "-" that the report side fills in, so both sides give equal
// keys.
std::string text_or_dash(const json& v) { return v.is_null() ? std::string("-") : v.get<std::string>(); }

// The real sites side by side: every lock of the list is a lock of the
// JSON report of its lock file, and every lock of those reports is in the
// list once; sorted by directory, table and session.
TEST(Locks, RealSitesMatchEachLockFilesReport) {
    KORVANE_NEEDS_REALDATA();
    TempDir t;
    for (const auto& e : fs::directory_iterator(harness::realdata("")))
        if (e.is_directory() && e.path().filename().string().compare(0, 4, "site") == 0)
            t.copy_realdata(e.path().filename().string(), "share/" + e.path().filename().string());
    const std::string drives = "C=" + t.path() + ";P=" + (t / "share/site1") + ";Z=" + (t / "share/site6") +
                               ";\\\\SERVER\\CASH=" + (t / "share/site2/..");
    const Result r = harness::run({"--locks", "--json", "share"}, t.path(), drives);
    expect_valid(r.out);
    const json locks = json::parse(r.out).at("locks");
    // A floor that keeps the comparison below from passing on two empty or nearly empty lists.
    EXPECT_GE(locks.size(), 50u);
    std::vector<LockKey> listed;
    for (const json& l : locks)
        listed.emplace_back(l.at("lock_file"), text_or_dash(l.at("table")), l.at("session").get<int>(),
                            l.at("slot").is_null() ? -1 : l.at("slot").get<int>(), l.at("kind"), text_or_dash(l.at("what")));
    // Comparing neighbours is enough to prove the whole order. Equal keys are allowed, since one
    // session may hold several locks on one table, and sessions compare as numbers.
    for (std::size_t i = 1; i < locks.size(); ++i) {
        const auto order = [](const json& l) {
            return std::make_tuple(l.at("directory").get<std::string>(), text_or_dash(l.at("table")), l.at("session").get<int>());
        };
        EXPECT_FALSE(order(locks[i]) < order(locks[i - 1])) << i;
    }

    // Each lock file as the scan finds it, and its own report.
    const json scan = json::parse(harness::run({"--scan", "--json", "share"}, t.path(), drives).out);
    std::vector<LockKey> reported;
    int incomplete = 0;
    for (const json& f : scan.at("lock_files")) {
        const std::string path = f.at("path");
        const json doc = json::parse(harness::run({"--json", path}, t.path(), drives).out);
        // Counts the reports that stopped early; the list is expected to show the same number of
        // failures in its status and messages at the end.
        if (!doc.at("complete").get<bool>()) ++incomplete;
        for (const json& table : doc.value("tables", json::array())) {
            if (!table.contains("locks")) continue;
            for (const json& e : table.at("locks")) {
                // A spacer is an entry of the block but not a lock, and the list leaves it out.
                if (e.at("kind") == "spacer") continue;
                // The later assignment wins: a record number replaces "-", and a table lock's
                // target replaces both. The table_lock field can be present and null, hence the
                // second test.
                std::string what = "-";
                if (e.contains("record_number")) what = std::to_string(e.at("record_number").get<int>());
                if (e.contains("table_lock") && !e.at("table_lock").is_null())
                    what = e.at("table_lock").at("target").get<std::string>();
                reported.emplace_back(path, table.at("name"), e.at("session").get<int>(), e.at("slot").get<int>(),
                                      e.at("kind"), what);
            }
        }
        // A report has its locks under tables or under records, depending on the file's format; a
        // missing field is read as an empty array, so both loops can run on every report.
        for (const json& rec : doc.value("records", json::array())) {
            std::string what = "-";
            if (rec.contains("table")) what = rec.at("table");
            if (rec.contains("record_number")) what = std::to_string(rec.at("record_number").get<int>());
            if (rec.contains("family")) what = std::to_string(rec.at("family").get<int>());
            // The record format names only the payload, so "record" has to become "record_lock" to
            // match the list's kind. The slot is -1, as for a null slot in the list.
            const std::string kind = rec.at("payload").get<std::string>() + "_lock";
            reported.emplace_back(path, rec.contains("table") ? rec.at("table").get<std::string>() : "-",
                                  rec.at("session").get<int>(), -1, kind, what);
        }
    }
    // The two sides arrive in different orders. Once both are sorted, equality of the vectors also
    // catches a lock listed twice, which a mere search for each lock would miss.
    std::sort(listed.begin(), listed.end());
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(listed, reported);
    EXPECT_EQ(r.status, incomplete ? 2 : 0);
    EXPECT_EQ(static_cast<int>(std::count(r.err.begin(), r.err.end(), '\n')), incomplete) << r.err;
}

}  // namespace

// A group lock's key in the list: each field's value as one cell, a value
// of spaces as nothing, a value of a type with no typed form as its bytes.
TEST(Locks, GroupKeyValuesInTheWhatColumn) {
    TempDir t;
    t.write("PDOXUSRS.LCK", BlockLockFile()
                                .table("ITEMS", block({group_lock(12, 1, concat({key_short(42), key_text("   ", 3),
                                                                                  Bytes{1, 2, 0xAB}}))}))
                                .build());
    // The field sizes 2, 3 and 3 cut the key's eight bytes at the same places as its parts above.
    // Type 24 is the one shown as hex bytes.
    t.write("ITEMS.DB", TableHeader(12).field("Id", 3, 2).field("Pad", 1, 3).field("Raw", 24, 3).build());
    const struct {
        bool raw;
        const char* out;
    } cases[] = {{false, "42,,01 02 AB\n"}, {true, "42,,01\\x2002\\x20AB\n"}};
    // The blank field keeps its comma, giving "42,,01 02 AB", so each value stays at its field's
    // position. Raw output also escapes the blanks between the hex bytes.
    for (const auto& c : cases) {
        std::vector<std::string> args{"--locks", "--no-headings", "--columns=what", "."};
        if (c.raw) args.insert(args.begin() + 1, "--raw");
        const Result r = harness::run(args, t.path(), "C=" + t.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.raw;
    }
}
