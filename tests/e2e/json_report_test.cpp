// The JSON report (--json): one strict JSON document on the report stream,
// which says everything the text report of the same input says.  The table
// and lock lines are derived from the document and compared with the text
// report's; damaged inputs, stale locks, code pages and the streams are
// checked on fixture-built and real installations.  The schema itself is
// checked by tests/json/validate_reports.sh with a real validator.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/program_exit.h"
#include "platform/platform.h"
#include "support/harness.h"

using namespace fixtures;
using harness::Result;
using harness::TempDir;
using nlohmann::json;

namespace {

// The paths are relative, so this map only works for runs started in KORVANE_SOURCE_DIR. Tests
// that run in a temporary directory build their own map from absolute paths.
const char* const example_drives_rel = "N=examples/net;P=examples/pdox";

// The document out parsed; fails the test for every object that has a key
// twice (the parser itself would keep the last one silently).
json parsed_each_key_once(const std::string& out) {
    // One set of keys for each object still open, the innermost last. A key is compared only with
    // those of its own object, so "name" may occur in a table and again in one of its fields.
    std::vector<std::set<std::string>> open;
    // For a key event the parser hands over the key itself as a JSON string. The callback returns
    // true in every case, because false would make the parser drop the value from the result.
    json::parser_callback_t check = [&open](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            open.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            // Back to the enclosing object's keys. Arrays need no entry of their own, since keys
            // arrive only inside objects.
            if (!open.empty()) open.pop_back();
        } else if (event == json::parse_event_t::key && !open.empty()) {
            // insert() gives false in second when the key was there already. The check is not
            // fatal, so parsing goes on and further repeated keys are reported too.
            EXPECT_TRUE(open.back().insert(parsed.get<std::string>()).second) << "the key " << parsed << " twice";
        }
        return true;
    };
    // Malformed text makes parse() throw, which fails the calling test.
    return json::parse(out, check);
}

// The document of a --json run: standard output (or the report file) must
// be exactly one JSON object on one line, then a line end, each key of an
// object once.
json document(const std::string& out) {
    // The shortest output that passes is "{}" and a line end, 3 bytes.
    EXPECT_GE(out.size(), 3u);
    EXPECT_EQ(out.front(), '{') << out.substr(0, 200);
    // The size test keeps the unsigned subtraction from wrapping: for one byte, size() - 2 would
    // be a huge offset and substr() would throw instead of the comparison failing.
    EXPECT_EQ(out.substr(out.size() < 2 ? 0 : out.size() - 2), "}\n");
    // The first line end must also be the last byte. Line ends inside texts do not disturb this,
    // because JSON has to escape them.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "the document is one line";
    // parse() rejects anything after the document, invalid UTF-8 included.
    return parsed_each_key_once(out);
}

// Turns pairs of hex digits into bytes: "C44E" gives the two bytes C4 and 4E. Testing i + 1 <
// size() ignores an odd last digit and needs no subtraction that could wrap for an empty string.
std::string unhex(const std::string& h) {
    std::string s;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// A text of the document as the file's bytes: the raw bytes when it has
// them beside it, the text itself when it is ASCII.
std::string raw(const json& obj, const std::string& key) {
    // The _hex twin comes first because the text beside it has been converted from a code page.
    // The text report keeps the file's own bytes, so only these can be compared with it.
    if (obj.contains(key + "_hex")) return unhex(obj.at(key + "_hex").get<std::string>());
    const std::string s = obj.at(key).get<std::string>();
    // The cast matters where char is signed: there the byte C4 would be negative, hence below
    // 0x80, and would pass as ASCII.
    for (char c : s) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << key << " is not ASCII but has no " << key << "_hex";
    return s;
}

std::string printed(const char* format, long long v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// A line of the report: the whole line, or (whole false) its beginning,
// where the text goes on with a hex dump.
struct Line {
    std::string text;
    // True by default, so that a braced return with only a text means a line that must match to
    // its end.
    bool whole = true;
};

// The harness formats the beginning that lock lines share, called here with an empty lock text.
// Callers append the text of the lock's kind, so the column layout stays in one place.
std::string lock_prefix(long long session, const std::string& user) {
    std::string l = harness::lock_line(static_cast<int>(session), user, "");
    return l.substr(0, l.size() - 1);  // without its line end
}

// Like lock_prefix(): the harness's own table line less its line end, because getline() has taken
// the line ends off the text it is compared with.
std::string table_text(long long index, const std::string& name) {
    std::string l = harness::table_line(static_cast<int>(index), name);
    return l.substr(0, l.size() - 1);
}

// Rebuilds the text report's line for one lock of the block layout from its JSON object. A null
// user, meaning that no holder was found, appears in the text as "Unknown".
Line block_lock_line(const json& lock) {
    const std::string user = lock.at("user").is_null() ? "Unknown" : raw(lock, "user");
    const std::string p = lock_prefix(lock.at("session").get<long long>(), user);
    const std::string kind = lock.at("kind").get<std::string>();
    // The text shows the size as a signed 16-bit number, hence the narrowing: a size of 65535 in
    // the document is expected as -1. The four spaces at the end belong to the line and are
    // compared as well.
    if (kind == "spacer")
        return {p + "Lock Spacer, size=" + std::to_string(static_cast<std::int16_t>(lock.at("size").get<int>())) + "    "};
    if (kind == "prevent_record_lock")
        return {p + "Prevent Record Lock on record number " + std::to_string(lock.at("record_number").get<long long>())};
    if (kind == "record_lock")
        return {p + "Record Lock on record number " + std::to_string(lock.at("record_number").get<long long>())};
    // Only the heading is rebuilt. The decoded key fields under "group" are not compared with the
    // text here; ExampleDocumentCarriesTheTypedFacts checks them against fixed values.
    if (kind == "group_lock") return {p + "Group Lock on the following fields:"};
    if (kind == "table_lock") {
        // Three cases: no table lock data at all, data whose lock code has no name, and a named
        // lock. The example's lock with code 65, a null name and the target "DB" is the second;
        // its text line goes on with a dump, so only the beginning is compared.
        const json& t = lock.at("table_lock");
        if (t.is_null()) return {p + "Unknown table lock"};
        if (t.at("name").is_null()) return {p + "Unknown table lock ", false};
        return {p + t.at("name").get<std::string>() + " on " + raw(t, "target")};
    }
    // A kind that none of the branches above handles fails the test here, so a new kind in the
    // document needs its own branch.
    EXPECT_EQ(kind, "unknown");
    return {p + printed("Unknown lock of type %02X", lock.at("type").get<long long>())};
}

// The counterpart of block_lock_line() for the record layout. Here kind and payload are
// independent: kind names the lock and may be null, while payload says what is locked and so which
// key holds the number or name.
Line record_lock_line(const json& r) {
    const std::string p = lock_prefix(r.at("session").get<long long>(), raw(r, "user"));
    const std::string kind = r.at("kind").is_null() ? "UNKNOWN LOCK TYPE" : r.at("kind").get<std::string>();
    const std::string payload = r.at("payload").get<std::string>();
    if (payload == "table") return {p + "     " + kind + " on " + raw(r, "table")};
    if (payload == "record") return {p + "     " + kind + " on record " + std::to_string(r.at("record_number").get<long long>())};
    if (payload == "family") return {p + "     " + kind + " on family " + std::to_string(r.at("family").get<long long>())};
    // As with the block layout's kinds, a payload not handled above must be reported as "unknown",
    // or the test fails.
    EXPECT_EQ(payload, "unknown");
    return {p + printed("     UNKNOWN lockblock type %02X", r.at("size").get<long long>())};
}

// The table lines and lock lines the document says the text report has.
std::vector<Line> lines_of_document(const json& doc) {
    std::vector<Line> lines;
    // Either list may be missing. A document whose input did not open has no tables, and one
    // without records either gives no expected lines at all.
    if (doc.contains("tables")) {
        for (const json& t : doc.at("tables")) {
            // A table's line goes before those of its locks, because expect_agreement() compares
            // by position and the text report prints them in that order.
            lines.push_back({table_text(t.at("index").get<long long>(), raw(t, "name"))});
            for (const json& l : t.at("locks")) {
                lines.push_back(block_lock_line(l));
                // What "stale" says follows from the holder's lookup.
                if (doc.contains("users"))
                    EXPECT_EQ(l.at("stale"), json(l.at("user").is_null()));
                else
                    EXPECT_TRUE(l.at("stale").is_null());
            }
            // The count is optional, but where it is given it must equal the number of locks
            // actually listed.
            if (t.contains("lock_count")) {
                EXPECT_EQ(t.at("lock_count").get<std::size_t>(), t.at("locks").size());
            }
        }
    }
    if (doc.contains("records")) {
        for (const json& r : doc.at("records")) {
            lines.push_back({table_text(r.at("number").get<long long>(), raw(r, "lock_name"))});
            // A record that is not listed still has its table line in the text report, but no lock
            // line below it.
            if (r.at("listed").get<bool>()) lines.push_back(record_lock_line(r));
        }
    }
    return lines;
}

// The text report's table lines ("%3d %-25s": at most two spaces before the
// number) and lock lines, in order.
std::vector<std::string> lines_of_text(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        std::size_t spaces = 0;
        while (spaces < l.size() && l[spaces] == ' ') ++spaces;
        // "%3d" puts two spaces before a one-digit number, one before a two-digit number and none
        // before longer ones. Requiring a space further on leaves out lines that are nothing but a
        // number.
        const bool table = spaces <= 2 && spaces < l.size() && l[spaces] >= '0' && l[spaces] <= '9' &&
                           l.find(' ', spaces) != std::string::npos;
        // rfind() with position 0 tests only the start of the line. The five spaces before
        // "Session" already rule such a line out as a table line, so the two tests do not overlap.
        if (table || l.rfind("     Session =", 0) == 0) lines.push_back(l);
    }
    return lines;
}

// Compares line by line in order. The ASSERT on the counts ends only this function, but it has to
// come before the loop, which uses one index for both lists.
void expect_agreement(const json& doc, const std::string& text, const std::string& what) {
    const std::vector<Line> want = lines_of_document(doc);
    const std::vector<std::string> got = lines_of_text(text);
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (want[i].whole)
            EXPECT_EQ(got[i], want[i].text) << what << ", line " << i;
        else
            EXPECT_EQ(got[i].substr(0, want[i].text.size()), want[i].text) << what << ", line " << i;
    }
}

// The text run and the JSON run of the same input, compared.
void expect_same_report(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
                        bool complete, const std::string& what) {
    std::vector<std::string> text_args{"-q"}, json_args{"--json"};
    text_args.insert(text_args.end(), args.begin(), args.end());
    json_args.insert(json_args.end(), args.begin(), args.end());
    // Both runs get the same arguments, directory and drive map, so a difference can come only
    // from the output format.
    const Result text = harness::run(text_args, cwd, drives);
    const Result js = harness::run(json_args, cwd, drives);
    const json doc = document(js.out);
    EXPECT_EQ(doc.at("kind"), "report") << what;
    EXPECT_EQ(doc.at("schema"), 2) << what;
    EXPECT_EQ(js.status, text.status) << what;
    // The status stands in the document as well as in the exit code, and both must equal that of
    // the text run. A reader who has only the document can then tell how the run ended.
    EXPECT_EQ(doc.at("status"), text.status) << what;
    EXPECT_EQ(doc.at("complete"), complete) << what;
    // error is null exactly when the document is complete, never both set or both missing.
    EXPECT_EQ(doc.at("error").is_null(), complete) << what;
    expect_agreement(doc, text.out, what);
}

// ---- Agreement with the text report --------------------------------------

TEST(JsonReport, ExampleNetworkAgreesWithTheTextReport) {
    // Covers both lock file layouts, "P:" finding the block layout's PDOXUSRS.LCK and PARADOX.LCK
    // having the record layout, each plain and with the -R and /T options.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"P:"}, {"P:\\PARADOX.LCK"}, {"-R", "P:"}, {"P:", "/T"},
                                               {"-R", "P:\\PARADOX.LCK"}, {"/T", "P:\\PARADOX.LCK"}})
        expect_same_report(args, KORVANE_SOURCE_DIR, example_drives_rel, true, args.back() + " " + args.front());
}

TEST(JsonReport, ExampleDocumentCarriesTheTypedFacts) {
    const Result r = harness::run({"--json", "P:"}, KORVANE_SOURCE_DIR, example_drives_rel);
    ASSERT_EQ(r.status, 0);
    // Used twice below: with the program's prefix as the only line on standard error, and without
    // it as the only entry of notices.
    const std::string archive_missing =
        "P:\\ARCHIVE.DB (" + std::string(KORVANE_SOURCE_DIR) + "/examples/pdox/ARCHIVE.DB): No such file or directory";
    EXPECT_EQ(r.err, "korvane: " + archive_missing + "\n");
    const json doc = document(r.out);
    EXPECT_EQ(doc.at("lock_file").at("dos_path"), "P:\\PDOXUSRS.LCK");
    EXPECT_EQ(doc.at("lock_file").at("host_path"), std::string(KORVANE_SOURCE_DIR) + "/examples/pdox/PDOXUSRS.LCK");
    EXPECT_EQ(doc.at("lock_file").at("layout"), "block");
    EXPECT_EQ(doc.at("lock_file").at("size"), 6144);
    EXPECT_EQ(doc.at("net_file").at("state"), "opened");
    EXPECT_EQ(doc.at("net_file").at("path"), "N:\\PDOXUSRS.NET");
    // Comparing parsed values makes the order of keys within an object irrelevant, while the order
    // of the users in the array still counts.
    EXPECT_EQ(doc.at("users"), json::parse(R"([{"slot":1,"session":12,"name":"ALICE","in_use":true},
        {"slot":2,"session":7,"name":"BOB","in_use":true},{"slot":3,"session":31,"name":"CAROL","in_use":true},
        {"slot":4,"session":40,"name":"DAVE","in_use":true}])"));
    const json& orders = doc.at("tables").at(2);
    EXPECT_EQ(orders.at("name"), "ORDERS");
    EXPECT_EQ(orders.at("lock_count"), 4);
    const json& smith = orders.at("locks").at(2);
    // The whole lock as stored, 35 bytes. Its last 24 are the key: the four hex values expected
    // below, 10 + 4 + 2 + 8 bytes, joined in field order.
    EXPECT_EQ(smith.at("hex"), "2300840C00010000001800534D4954480000000000800B46908007C0934A0000000000");
    const json& g = smith.at("group");
    EXPECT_EQ(g.at("state"), "decoded");
    EXPECT_EQ(g.at("table_file"), "P:\\ORDERS.DB");
    EXPECT_EQ(g.at("key_length"), 24);
    // Numbers in the key are stored high byte first with the top bit flipped. 8007 gives 0007, or
    // 7; 800B4690 gives 0B4690, or 738960, the day number of 2024-03-15 when 1 January of year 1
    // is day 1; C0934A0000000000 gives 40934A0000000000, the double 1234.5.
    EXPECT_EQ(g.at("fields"), json::parse(R"([
        {"name":"Customer","type_name":"alpha","type":1,"size":10,"hex":"534D4954480000000000","value":"SMITH"},
        {"name":"Order date","type_name":"date","type":2,"size":4,"hex":"800B4690","value":"2024-03-15"},
        {"name":"Line","type_name":"short","type":3,"size":2,"hex":"8007","value":7},
        {"name":"Amount","type_name":"money","type":5,"size":8,"hex":"C0934A0000000000","value":1234.5}])"));
    const json& jones = orders.at("locks").at(3).at("group").at("fields");
    // An exact comparison on purpose: the writer has to print enough digits for the parser to
    // arrive at the identical double.
    EXPECT_EQ(jones.at(3).at("value").get<double>(), 0.1);  // the same double back
    EXPECT_EQ(jones.at(2).at("value"), -3);
    const json& archive = doc.at("tables").at(3).at("locks");
    // ARCHIVE.DB does not exist, so the field layout of the key is unknown. The key's bytes are
    // still reported in key_hex, and fields is an empty array instead of being absent.
    EXPECT_EQ(archive.at(0).at("group").at("state"), "not_available");
    EXPECT_EQ(archive.at(0).at("group").at("key_hex"), "87E78004");
    EXPECT_EQ(archive.at(0).at("group").at("fields"), json::array());
    EXPECT_EQ(archive.at(1).at("table_lock"), json::parse(R"({"code":65,"name":null,"target":"DB"})"));
    EXPECT_EQ(archive.at(2).at("kind"), "unknown");
    EXPECT_EQ(archive.at(2).at("type"), 7);
    // Slot 4 is DAVE's in the user table, yet this lock has no user: the slot alone does not make
    // him the holder. The slot number is reported all the same.
    EXPECT_EQ(archive.at(3).at("user"), nullptr);
    EXPECT_EQ(archive.at(3).at("stale"), true);
    EXPECT_EQ(archive.at(3).at("slot"), 4);
    EXPECT_EQ(doc.at("notices"), json::array({archive_missing}));
}

// One run on a copy of a real installation. The second part of each drives pair is a path below
// the temporary directory, and complete says whether the report is expected to reach its end.
struct Site {
    const char* site;
    // May differ from the source directory's name, so that site2 can be placed as the DATA
    // directory of a network share.
    const char* copy_to;
    std::string arg;
    std::vector<std::pair<std::string, std::string>> drives;
    bool complete;
};

TEST(JsonReport, EveryRealSiteAgreesWithTheTextReport) {
    KORVANE_NEEDS_REALDATA();
    const std::vector<Site> sites = {
        {"site1", "site1", "P:\\", {{"P", "site1"}}, true},
        {"site1", "site1", "site1\\PARADOX.LCK", {}, true},
        {"site2", "cash/DATA", "\\\\SERVER\\CASH\\DATA", {{"\\\\SERVER\\CASH", "cash"}}, true},
        {"site2", "site2", "site2\\PARADOX.LCK", {}, true},
        {"site3", "site3", "site3", {}, true},
        {"site4", "site4", "site4", {}, true},
        {"site5", "site5", "site5", {}, true},
        {"site5", "site5", "site5\\banco", {}, true},
        {"site6", "site6", "site6", {{"Z", "site6"}}, true},
        {"site6", "site6", "site6\\Dados", {}, true},
        // 1024 bytes: the file ends before its table list.
        {"site7", "site7", "site7", {}, false},
        {"site7", "site7", "site7\\PARADOX.LCK", {}, true},
        // No lock file: the input does not open.
        {"site8", "site8", "site8", {}, false},
        {"site9", "site9", "site9", {}, false},
    };
    for (const Site& s : sites) {
        TempDir t;
        t.copy_realdata(s.site, s.copy_to);
        // C: is mapped to the temporary directory in every case, and the site's own drives follow.
        // The first site2 entry adds \\SERVER\CASH for the copied "cash", which makes
        // \\SERVER\CASH\DATA the copied directory.
        std::string drives = "C=" + t.path();
        for (const auto& d : s.drives) drives += ";" + d.first + "=" + (t / d.second);
        expect_same_report({s.arg}, t.path(), drives, s.complete, std::string(s.site) + " " + s.arg);
    }
}

// ---- Damaged input -------------------------------------------------------

struct Damage {
    const char* what;
    std::string file;   // below the temporary directory
    Bytes bytes;
    // Given as a fixed value because expect_same_report() only compares the two runs with each
    // other; a status wrong in both would pass there.
    int status;         // of the text run
};

TEST(JsonReport, DamagedLockFileGivesAnIncompleteDocumentAndTheTextRunsStatus) {
    const std::string ex = std::string(KORVANE_SOURCE_DIR) + "/examples/pdox/";
    const Bytes block = read_file(ex + "PDOXUSRS.LCK");
    const Bytes record = read_file(ex + "PARADOX.LCK");
    // Takes the bytes by value, so the originals stay whole for the other cases. n must not exceed
    // the size, since resize() would then append zero bytes instead of cutting.
    auto cut = [](Bytes b, std::size_t n) {
        b.resize(n);
        return b;
    };
    Bytes no_list = block;
    // Only this 16-bit value changes and the file keeps its full length, so the case tests wrong
    // content where the cuts test missing content.
    put16(no_list, 242, 0);
    const std::vector<Damage> cases = {
        {"cut inside the header", "pdox/PDOXUSRS.LCK", cut(block, 500), korvane::status_help},
        {"header only", "pdox/PDOXUSRS.LCK", cut(block, 1024), korvane::status_damaged},
        {"cut inside a lock block", "pdox/PDOXUSRS.LCK", cut(block, 3000), korvane::status_damaged},
        {"cut before the last table", "pdox/PDOXUSRS.LCK", cut(block, block.size() - 1024), korvane::status_damaged},
        {"table list block 0", "pdox/PDOXUSRS.LCK", no_list, korvane::status_damaged},
        {"record layout cut short", "pdox/PARADOX.LCK", cut(record, 200), korvane::status_damaged},
    };
    for (const Damage& d : cases) {
        TempDir t;
        // The network control file is the intact example, which leaves the lock file as the only
        // damaged input.
        t.write("net/PDOXUSRS.NET", read_file(std::string(KORVANE_SOURCE_DIR) + "/examples/net/PDOXUSRS.NET"));
        t.write(d.file, d.bytes);
        const std::string drives = "N=" + (t / "net") + ";P=" + (t / "pdox");
        // "P:" alone reads PDOXUSRS.LCK, so the record layout's file has to be named in full.
        const std::string arg = d.file.find("PARADOX") != std::string::npos ? "P:\\PARADOX.LCK" : "P:";
        expect_same_report({arg}, t.path(), drives, false, d.what);

        // Run again because expect_same_report() does not hand back its results, and the messages
        // are needed here.
        const Result text = harness::run({"-q", arg}, t.path(), drives);
        const Result js = harness::run({"--json", arg}, t.path(), drives);
        EXPECT_EQ(text.status, d.status) << d.what;
        const json doc = document(js.out);
        const std::string message = doc.at("error").at("message").get<std::string>();
        EXPECT_EQ(message.rfind("Error: ", 0), 0u) << d.what << ": " << message;
        // The document's message must also stand word for word in the text report, so the two
        // cannot drift apart.
        EXPECT_NE(text.out.find(message), std::string::npos) << d.what << ": the text says " << text.out;
        EXPECT_EQ(doc.at("error").at("status"), d.status) << d.what;
        // The failure is the last line on standard error; the lines before
        // it say which table files did not open.
        const std::string last = "korvane: " + message + "\n";
        // Must be fatal: with a shorter standard error the subtraction in the next line would wrap
        // and substr() would throw.
        ASSERT_GE(js.err.size(), last.size()) << d.what;
        EXPECT_EQ(js.err.substr(js.err.size() - last.size()), last) << d.what;
        EXPECT_TRUE(harness::only_notes_about_neighbours(js.err.substr(0, js.err.size() - last.size()))) << js.err;
        // The size reported is that of the damaged file as found, 500 for the first case, and not
        // a size worked out from its header.
        EXPECT_EQ(doc.at("lock_file").at("size"), d.bytes.size()) << d.what;
    }
}

// ---- Stale locks ---------------------------------------------------------

TEST(JsonReport, StaleIsTrueFalseOrNullByTheUserTable) {
    // The arguments of record_lock() are session, slot and record number. Slot 1 holds ALICE with
    // session 12, so only the first lock agrees in both; the right slot with session 13 and the
    // right session with slot 7 are both stale.
    const Bytes lock = BlockLockFile()
                           .net_dir("N:\\")
                           .table("T", block({record_lock(12, 1, 5),     // ALICE's session: held
                                              record_lock(13, 1, 6),     // slot 1, another session
                                              record_lock(12, 7, 7)}))   // an empty slot
                           .build();
    // Without a directory for the network control file there is no place to look for one. The
    // document then has no net_file object, and standard error stays empty.
    const Bytes no_net_dir = BlockLockFile().table("T", block({record_lock(12, 1, 5)})).build();
    struct Case {
        const char* what;
        Bytes lock;
        bool net_file;
        // Expected value for each lock in file order; nullptr stands for JSON null, "cannot be
        // told".
        std::vector<json> stale;
        const char* net_state;  // nullptr: no net_file object
    };
    const std::vector<Case> cases = {
        {"user table loaded", lock, true, {false, true, true}, "opened"},
        {"network control file missing", lock, false, {nullptr, nullptr, nullptr}, "not_found"},
        {"no net-file directory", no_net_dir, false, {nullptr}, nullptr},
    };
    for (const Case& c : cases) {
        TempDir t;
        t.write("pdox/PDOXUSRS.LCK", c.lock);
        // The directory is made even when the file is left out, so that N: leads to an existing
        // place and only the file itself is missing.
        t.mkdir("net");
        if (c.net_file) t.write("net/PDOXUSRS.NET", NetFile(4).user(1, "ALICE", 12).build());
        const std::string drives = "N=" + (t / "net") + ";P=" + (t / "pdox");
        const Result r = harness::run({"--json", "P:"}, t.path(), drives);
        EXPECT_EQ(r.status, 0) << c.what;
        const json doc = document(r.out);
        const json& locks = doc.at("tables").at(0).at("locks");
        ASSERT_EQ(locks.size(), c.stale.size()) << c.what;
        for (std::size_t i = 0; i < locks.size(); ++i) EXPECT_EQ(locks.at(i).at("stale"), c.stale[i]) << c.what << " " << i;
        // Without a user table not even the first lock has a name, although its session and slot
        // are ALICE's.
        EXPECT_EQ(locks.at(0).at("user"), c.net_file ? json("ALICE") : json(nullptr)) << c.what;
        EXPECT_EQ(doc.contains("users"), c.net_file) << c.what;
        if (c.net_state) {
            EXPECT_EQ(doc.at("net_file").at("state"), c.net_state) << c.what;
        } else {
            EXPECT_FALSE(doc.contains("net_file")) << c.what;
        }
        // A network control file that does not open is said on standard error too.
        EXPECT_EQ(r.err, c.net_state && !c.net_file
                             ? "korvane: N:\\PDOXUSRS.NET (" + t / "net/PDOXUSRS.NET" +
                                   "): No such file or directory\n"
                                   "korvane: Unable to open netfile in directory N:\\\n"
                             : "")
            << c.what;
        // Complete is true in all three cases: a missing user table takes away the names but does
        // not cut the report short.
        expect_same_report({"P:"}, t.path(), drives, true, c.what);
    }
}

// ---- Code pages ----------------------------------------------------------

TEST(JsonReport, CodePageConvertsFileTextsAndKeepsTheirBytes) {
    TempDir t;
    // A hex escape in a literal takes in all hex digits that follow. "\xC4NDER" works because N is
    // not one; a name continuing with A to F would need its literal split after the escape.
    t.write("pdox/PDOXUSRS.LCK", BlockLockFile()
                                     .net_dir("N:\\")
                                     .table("\xC4NDER", block({record_lock(12, 1, 5), record_lock(9, 2, 6)}))
                                     // Locks of plain and of converted names side by side.
                                     .table("MIXED", block({record_lock(7, 3, 1), record_lock(12, 1, 2),
                                                            record_lock(7, 3, 3), record_lock(9, 2, 4)}))
                                     .build());
    t.write("net/PDOXUSRS.NET",
            NetFile(4).user(1, "J\xC4RG", 12).user(2, "X\x81Y", 9).user(3, "ALICE", 7).build());
    const std::string drives = "N=" + (t / "net") + ";P=" + (t / "pdox");
    struct Case {
        std::vector<std::string> args;
        // The expected conversions are written as UTF-8 bytes. Where a page leaves the byte
        // undefined, the replacement character U+FFFD is expected, EF BF BD.
        const char* c4;  // 0xC4 in that code page, as UTF-8
        const char* x81;  // 0x81
    };
    const std::vector<Case> cases = {
        {{}, "\xC3\x84", "\xEF\xBF\xBD"},                       // 1252: Ä; 0x81 undefined
        {{"--codepage=1252"}, "\xC3\x84", "\xEF\xBF\xBD"},
        {{"--codepage=437"}, "\xE2\x94\x80", "\xC3\xBC"},       // ─, ü
        {{"--codepage=1251"}, "\xD0\x94", "\xD0\x83"},          // Д, Ѓ
        {{"--codepage=21866"}, "\xD0\xB4", "\xE2\x94\x82"},      // KOI8-U, the host's converter: д, │
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("P:");
        const Result r = harness::run(args, t.path(), drives);
        const std::string what = c.args.empty() ? "default" : c.args[0];
        ASSERT_EQ(r.status, 0) << what;
        const json doc = document(r.out);
        const json& table = doc.at("tables").at(0);
        EXPECT_EQ(table.at("name"), std::string(c.c4) + "NDER") << what;
        // The same in every case: the hex holds the file's bytes, C4 and then "NDER", whichever
        // page converted the text beside them.
        EXPECT_EQ(table.at("name_hex"), "C44E444552") << what;
        EXPECT_EQ(doc.at("users").at(0).at("name"), "J" + std::string(c.c4) + "RG") << what;
        EXPECT_EQ(doc.at("users").at(0).at("name_hex"), "4AC45247") << what;
        EXPECT_EQ(doc.at("users").at(1).at("name"), "X" + std::string(c.x81) + "Y") << what;
        const json& lock = table.at("locks").at(0);
        EXPECT_EQ(lock.at("user"), "J" + std::string(c.c4) + "RG") << what;
        EXPECT_EQ(lock.at("user_hex"), "4AC45247") << what;
        // Plain and converted names alternate, so a user_hex carried over from one lock to the
        // next would show up.
        const json& mixed = doc.at("tables").at(1).at("locks");
        ASSERT_EQ(mixed.size(), 4u) << what;
        EXPECT_EQ(mixed.at(0).at("user"), "ALICE") << what;
        EXPECT_EQ(mixed.at(1).at("user_hex"), "4AC45247") << what;
        EXPECT_EQ(mixed.at(2).at("record_number"), 3) << what;
        EXPECT_EQ(mixed.at(3).at("user"), "X" + std::string(c.x81) + "Y") << what;
        // ASCII texts carry no hex of their own.
        EXPECT_FALSE(mixed.at(0).contains("user_hex")) << what;
        EXPECT_FALSE(doc.at("lock_file").contains("dos_path_hex")) << what;
        EXPECT_FALSE(doc.contains("net_dir_hex")) << what;
    }
    // Without a code page option. The comparison works on non-ASCII names because raw() takes
    // their bytes from the _hex keys.
    expect_same_report({"P:"}, t.path(), drives, true, "code page");
}

// The double-byte code pages of the host's converter as the run's: the lock
// file's and the network control file's texts, a character cut short by
// the end of its field included.
TEST(JsonReport, DoubleByteCodePageOfTheRun) {
    TempDir t;
    const std::string drives = "N=" + (t / "net") + ";P=" + (t / "pdox");
    const struct {
        const char* arg;
        int codepage;
        // Two characters of two bytes each. The user names below end in a lead byte with no second
        // byte: "KIM" and C7 must give KIM and one U+FFFD, neither losing the byte nor reading
        // past the end of the name.
        const char* table;  // 4 bytes
        const char* user;
        const char* table_utf8;
        const char* user_utf8;
    } cases[] = {
        {"--codepage=949", 949, "\xC7\xD1\xB1\xDB", "KIM\xC7", "한글", "KIM\uFFFD"},
        {"--codepage=932", 932, "\x93\xFA\x96\x7B", "\x82\xA0\x82", "日本", "あ\uFFFD"},
    };
    // All pages are checked before the first run, because GTEST_SKIP() leaves the test; if one
    // page is missing, neither case runs.
    for (const auto& c : cases)
        if (!korvane::platform::host_codepages()->converts(c.codepage))
            GTEST_SKIP() << "the host's converter has no code page " << c.codepage;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        // Both cases use the same two paths, so the files have to be written anew before each run.
        t.write("pdox/PDOXUSRS.LCK",
                BlockLockFile().net_dir("N:\\").table(c.table, block({record_lock(12, 1, 5)})).build());
        t.write("net/PDOXUSRS.NET", NetFile(4).user(1, c.user, 12).build());
        const Result r = harness::run({"--json", c.arg, "P:"}, t.path(), drives);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const json doc = document(r.out);
        EXPECT_EQ(doc.at("tables").at(0).at("name"), c.table_utf8);
        EXPECT_EQ(doc.at("users").at(0).at("name"), c.user_utf8);
        EXPECT_EQ(doc.at("tables").at(0).at("locks").at(0).at("user"), c.user_utf8);
        // The text report keeps the bytes.
        const Result text = harness::run({"-q", c.arg, "P:"}, t.path(), drives);
        EXPECT_EQ(text.status, 0);
        // The option affects only the JSON texts: the name must appear in the text report with its
        // bytes unconverted.
        EXPECT_NE(text.out.find(c.table), std::string::npos) << text.out;
    }
}

TEST(JsonReport, UnknownCodePageIsAUsageError) {
    // 4294968548 is 2^32 + 1252: a number past an int is never taken for
    // the code page it wraps to.
    for (const char* arg : {"--codepage=999", "--codepage=abc", "--codepage=", "--codepage=-1", "--codepage=1200",
                            "--codepage=500", "--codepage=4294968548"}) {
        const Result r = harness::run({"--json", arg, "P:"}, KORVANE_SOURCE_DIR, example_drives_rel);
        EXPECT_EQ(r.status, 1) << arg;
        // A usage error produces no document, even with --json. This differs from an input that
        // does not open, where a document with an error object is still written.
        EXPECT_EQ(r.out, "") << arg;
        EXPECT_NE(r.err, "") << arg;
    }
}

// ---- The streams ---------------------------------------------------------

TEST(JsonReport, StandardOutputCarriesNothingButTheDocument) {
    struct Case {
        std::vector<std::string> args;
        bool complete;
        int status;
        // What standard error holds apart from the line about ARCHIVE.DB, which the loop puts in
        // front for the complete runs.
        std::string err;
    };
    const std::vector<Case> cases = {
        // Without -q: no banner.
        {{"--json", "P:"}, true, 0, ""},
        {{"P:", "--json"}, true, 0, ""},
        // The input does not open: no message, no help screen on standard output.
        {{"--json", "P:\\NOTHERE\\"}, false, 1,
         "korvane: P:\\NOTHERE\\ (" + std::string(KORVANE_SOURCE_DIR) +
             "/examples/pdox/NOTHERE): No such file or directory\n"
             "korvane: Error: unable to open inputfile P:\\NOTHERE\\\n"},
        {{"--json", "-q", "nothere"}, false, 1,
         "korvane: nothere (" + std::string(KORVANE_SOURCE_DIR) +
             "/nothere): No such file or directory\n"
             "korvane: Error: unable to open inputfile nothere\n"},
        // The report file does not open: the document goes to standard output.
        {{"--json", "P:", "/nonexistent/dir/report.json"}, false, 1,
         "korvane: /nonexistent/dir/report.json: No such file or directory\n"
         "korvane: Error: unable to open output file /nonexistent/dir/report.json\n"},
    };
    for (const Case& c : cases) {
        const Result r = harness::run(c.args, KORVANE_SOURCE_DIR, example_drives_rel);
        const std::string what = c.args.back();
        EXPECT_EQ(r.status, c.status) << what;
        // The example's ARCHIVE table has no file: said first, in every run that reads its locks.
        const std::string archive = "korvane: P:\\ARCHIVE.DB (" + std::string(KORVANE_SOURCE_DIR) +
                                    "/examples/pdox/ARCHIVE.DB): No such file or directory\n";
        // The failing runs stop before any lock is read, so the line about ARCHIVE.DB is expected
        // only when the report is complete.
        EXPECT_EQ(r.err, (c.complete ? archive : "") + c.err) << what;
        const json doc = document(r.out);
        EXPECT_EQ(doc.at("complete"), c.complete) << what;
        EXPECT_EQ(doc.at("status"), c.status) << what;
        if (!c.complete) {
            EXPECT_EQ(doc.at("error").at("status"), c.status) << what;
            // The error's line is the last on standard error (a reason may come before it).
            const std::string line = "korvane: " + doc.at("error").at("message").get<std::string>() + "\n";
            const std::string err = c.err;
            // The size is tested first so that the unsigned subtraction cannot wrap.
            EXPECT_TRUE(err.size() >= line.size() && err.compare(err.size() - line.size(), line.size(), line) == 0)
                << what;
            // The key is absent, not an empty array, so that "nothing was read" cannot be taken
            // for "there are no tables".
            EXPECT_FALSE(doc.contains("tables")) << what;
        }
    }
}

TEST(JsonReport, ReportFileReceivesTheDocument) {
    TempDir t;
    // Absolute paths, because this run starts in the temporary directory, where the relative
    // report.json is to be created.
    const std::string drives = "N=" + std::string(KORVANE_SOURCE_DIR) + "/examples/net;P=" +
                               std::string(KORVANE_SOURCE_DIR) + "/examples/pdox";
    const Result r = harness::run({"--json", "P:", "report.json"}, t.path(), drives);
    EXPECT_EQ(r.status, 0);
    // With a report file, standard output stays empty, while notes about files that did not open
    // still go to standard error.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvane: P:\\ARCHIVE.DB (" + std::string(KORVANE_SOURCE_DIR) +
                         "/examples/pdox/ARCHIVE.DB): No such file or directory\n");
    const json doc = document(read_text(t / "report.json"));
    EXPECT_EQ(doc.at("complete"), true);
    EXPECT_EQ(doc.at("tables").size(), 4u);
}

}  // namespace

// A text from a file, or a host path, is written as the JSON writer
// escapes it, byte for byte, in each document that names it, whichever of
// the writer's paths takes it: the space and DEL as they are, the control
// bytes as \t or \u00XX, '"' and '\' after a backslash.
TEST(JsonReport, TextsEscapedByteForByte) {
    TempDir t;
    // A space, the control byte 1F, a quote, a backslash, DEL and a tab between plain letters, so
    // one name covers every kind of escaping. It serves as table name and as user name.
    const std::string odd("A B\x1F\"\\\x7F\tC");
    const std::string dir = "d\x1F e";
    // Session 3 and slot 1 match the user written below, so both locks have a holder and the odd
    // name appears under "user" as well.
    t.write(dir + "/PDOXUSRS.LCK", BlockLockFile()
                                       .net_dir("N:\\")
                                       .table(odd, block({record_lock(3, 1, 5), table_lock(3, 1, 0x53, "X Y")}))
                                       .build());
    t.write("net/PDOXUSRS.NET", NetFile(4).user(1, odd, 3).build());
    const std::string json_odd = "\"A B\\u001F\\\"\\\\\x7F\\tC\"";
    const struct {
        std::vector<std::string> args;
        // Pieces searched for in the raw output. Since they span neighbouring keys, they also fix
        // the order of those keys and the absence of spaces between them.
        std::vector<std::string> has;
    } cases[] = {
        {{"--json", dir},
         {"\"tables\":[{\"index\":0,\"name\":" + json_odd, "\"user\":" + json_odd + ",", "\"target\":\"X Y\"",
          "\"host_path\":\"" + t.path() + "/d\\u001F e/PDOXUSRS.LCK\""}},
        {{"--scan", "--json", dir}, {"\"tables\":[{\"name\":" + json_odd}},
        {{"--locks", "--json", dir}, {"\"table\":" + json_odd, "\"user\":" + json_odd, "\"what\":\"X Y\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Result r = harness::run(c.args, t.path(), "C=" + t.path() + ";N=" + (t / "net"));
        // The search runs on the text as written; parsing first would undo the escapes and hide
        // which form the writer chose.
        for (const std::string& h : c.has) EXPECT_NE(r.out.find(h), std::string::npos) << h << "\n" << r.out;
        // The pieces could match inside a broken document, so the whole output must parse as well;
        // parse() throws if it does not.
        EXPECT_TRUE(json::parse(r.out).is_object());
    }
}
