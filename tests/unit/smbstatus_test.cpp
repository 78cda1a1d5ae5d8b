// The reader of smbstatus's JSON document, over documents captured from a
// real server (tests/smb/fixtures/, written by tests/smb/capture_fixtures.py)
// and small ones that show one fault each.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "model/smb.h"
#include "smb/smbstatus.h"

using korvane::ByteView;
using korvane::model::SmbStatus;
using korvane::smb::ParseResult;
using korvane::smb::parse_iso_time;
using korvane::smb::parse_smbstatus;

namespace {

// Reads in binary mode, so the bytes reach the parser unchanged. A fixture that cannot be opened
// gives an empty string, which the parser refuses as not JSON, so the test stops at its first
// ASSERT.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/smb/fixtures/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The view points into the string and copies nothing; the string has to live until the call is
// over.
ParseResult parse(const std::string& bytes, SmbStatus& st, std::string& reason) {
    return parse_smbstatus(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), st, reason);
}

// Process ids and times differ with each capture, so they are checked for being present and
// plausible. Names, access and lock ranges are compared exactly.
TEST(Smbstatus, TwoClientsOfARealServer) {
    SmbStatus st;
    std::string reason;
    ASSERT_EQ(parse(fixture("two_clients.json"), st, reason), ParseResult::ok) << reason;
    EXPECT_TRUE(st.complete());
    EXPECT_EQ(st.version, "4.17.12-Debian");
    EXPECT_GT(st.time, 1700000000);
    ASSERT_EQ(st.sessions.size(), 2u);
    std::vector<std::string> users;
    for (const auto& s : st.sessions) {
        users.push_back(s.username);
        EXPECT_NE(s.pid, 0u);
        EXPECT_EQ(s.remote_machine, "127.0.0.1");
        // rfind with position 0 can match at the very start alone, so this asks whether the host
        // name begins with the address; the port behind it varies.
        EXPECT_EQ(s.hostname.rfind("ipv4:127.0.0.1:", 0), 0u);
    }
    // Sorted first, so the test does not depend on the order in which the server listed its
    // sessions.
    std::sort(users.begin(), users.end());
    EXPECT_EQ(users, (std::vector<std::string>{"bin", "daemon"}));
    ASSERT_EQ(st.tcons.size(), 2u);
    for (const auto& t : st.tcons) {
        EXPECT_EQ(t.service, "pdox");
        // A time that cannot be read gives -1, so the bound also proves that the text was parsed.
        EXPECT_GT(parse_iso_time(t.connected_at), 1700000000);
    }
    ASSERT_EQ(st.open_files.size(), 5u);
    std::size_t opens = 0;
    for (const auto& f : st.open_files) {
        EXPECT_EQ(f.path[0], '/');
        EXPECT_TRUE(f.id.known);
        EXPECT_NE(f.id.inode, 0u);
        for (const auto& o : f.opens) {
            ++opens;
            EXPECT_NE(o.pid, 0u);
            EXPECT_GE(o.uid, 1);
            EXPECT_FALSE(o.opened_at.empty());
            // The name has 9 characters. The length is tested first because size() - 9 would wrap
            // round on a shorter path.
            const bool verify = f.path.size() >= 9 && f.path.compare(f.path.size() - 9, 9, "VERIFY.DB") == 0;
            EXPECT_EQ(o.access, verify ? "R" : "RW") << f.path;
            // VERIFY.DB is open for reading with mask 1; the others add the bit 2 for writing,
            // which makes 3.
            EXPECT_EQ(o.access_mask, verify ? 1 : 3) << f.path;
        }
    }
    EXPECT_EQ(opens, 5u);
    ASSERT_EQ(st.byte_range_locks.size(), 3u);
    std::vector<std::string> ranges;
    // Each range becomes one line of file name, type and start+size, so "PDOXUSRS.LCK W 5+3" is a
    // write lock on bytes 5 to 7.
    for (const auto& f : st.byte_range_locks)
        for (const auto& l : f.locks)
            ranges.push_back(f.path.substr(f.path.rfind('/') + 1) + " " + l.type + " " + std::to_string(l.start) +
                             "+" + std::to_string(l.size));
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{"PDOXUSRS.LCK W 5+3", "PDOXUSRS.NET W 100+1", "VERIFY.DB R 0+10"}));
}

// Sections that are present but empty count as complete; a section that is absent would be listed
// in missing.
TEST(Smbstatus, IdleServerHasEmptySections) {
    SmbStatus st;
    std::string reason;
    ASSERT_EQ(parse(fixture("idle.json"), st, reason), ParseResult::ok) << reason;
    EXPECT_TRUE(st.complete());
    EXPECT_TRUE(st.sessions.empty() && st.tcons.empty() && st.open_files.empty() && st.byte_range_locks.empty());
}

// A key missing inside an entry does not cost the entry: both sessions and all five files are
// still there, and the value is empty or marked unknown.
TEST(Smbstatus, KeysLeftOutInsideEntriesAreTolerated) {
    SmbStatus st;
    std::string reason;
    ASSERT_EQ(parse(fixture("keys_left_out.json"), st, reason), ParseResult::ok) << reason;
    EXPECT_TRUE(st.complete());
    EXPECT_EQ(st.sessions.size(), 2u);
    EXPECT_EQ(st.open_files.size(), 5u);
    std::size_t no_time = 0, no_uid = 0;
    for (const auto& f : st.open_files)
        for (const auto& o : f.opens) {
            // The comparison adds 0 or 1, so the sum counts the entries without a time.
            no_time += o.opened_at.empty();
            no_uid += o.uid == korvane::model::smb_unknown;
        }
    EXPECT_EQ(no_time, 1u);
    EXPECT_EQ(no_uid, 1u);
    std::size_t no_hostname = 0;
    for (const auto& s : st.sessions) no_hostname += s.hostname.empty();
    EXPECT_EQ(no_hostname, 1u);
}

TEST(Smbstatus, NonRootDocumentHasNoSectionsAndSaysSo) {
    SmbStatus st;
    std::string reason;
    // The answer is ok although no section is there. A caller has to ask complete() as well, or it
    // would take this for an idle server.
    ASSERT_EQ(parse(fixture("not_root.json"), st, reason), ParseResult::ok) << reason;
    EXPECT_FALSE(st.complete());
    EXPECT_EQ(st.missing, (std::vector<std::string>{"sessions", "tcons", "open_files", "byte_range_locks"}));
    EXPECT_TRUE(st.sessions.empty());
}

TEST(Smbstatus, TextOutputIsNotJson) {
    SmbStatus st;
    std::string reason;
    EXPECT_EQ(parse(fixture("not_json.txt"), st, reason), ParseResult::not_json);
    EXPECT_EQ(reason.rfind("not JSON: ", 0), 0u) << reason;
}

// Small documents, one fault each.
struct BadCase {
    const char* name;
    // A string and not a C literal, so that a document can hold a NUL and bytes that are not
    // UTF-8.
    std::string bytes;
    ParseResult result;
    std::vector<std::string> missing;  // for ok
    // How many entries were left out because their shape was wrong; the rest of the document is
    // still used.
    std::uint64_t skipped;
};

// GoogleTest finds this by its name and prints the case's name in messages, in place of the raw
// bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class SmbstatusBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(SmbstatusBad, GetsAClearAnswer) {
    const BadCase& c = GetParam();
    SmbStatus st;
    std::string reason;
    ASSERT_EQ(parse(c.bytes, st, reason), c.result) << reason;
    // For a refused document the reason must say something; its wording is left open, and the
    // lists are not looked at.
    if (c.result != ParseResult::ok) {
        EXPECT_FALSE(reason.empty());
        return;
    }
    EXPECT_EQ(st.missing, c.missing);
    EXPECT_EQ(st.skipped, c.skipped);
}

// Left without its closing brace, so that each case can append its own sections; all_empty begins
// with a comma and closes the object.
const std::string head = R"({"timestamp": "2026-12-21T10:37:14.290540+0000", "version": "4.17.12-Debian")";
const std::string all_empty = R"(, "sessions": {}, "tcons": {}, "open_files": {}, "byte_range_locks": {}})";

// Three grades of fault show here. Broken JSON or a missing version refuses the document. A
// section of the wrong type is named in missing. A misshapen entry adds one to skipped. A pid of
// "12a" does none of these. The 100000 open brackets must be refused without exhausting the stack,
// and bytes behind a NUL still count as part of the document.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmbstatusBad,
    ::testing::Values(
        BadCase{"empty", "", ParseResult::not_json, {}, 0},
        BadCase{"truncated", head + R"(, "sessions": {)", ParseResult::not_json, {}, 0},
        BadCase{"trailing_bytes", head + all_empty + "x", ParseResult::not_json, {}, 0},
        BadCase{"invalid_utf8", head + R"(, "smb_conf": ")" + std::string("\xff\xfe") + "\"}", ParseResult::not_json, {}, 0},
        BadCase{"deep_nesting", std::string(100000, '[') , ParseResult::not_json, {}, 0},
        BadCase{"array", "[1, 2]", ParseResult::not_smbstatus, {}, 0},
        BadCase{"no_version", R"({"timestamp": "x", "sessions": {}})", ParseResult::not_smbstatus, {}, 0},
        BadCase{"sessions_an_array", head + R"(, "sessions": [], "tcons": {}, "open_files": {}, "byte_range_locks": {}})",
                ParseResult::ok, {"sessions"}, 0},
        BadCase{"entry_not_object", head + R"(, "sessions": {"1": 7}, "tcons": {}, "open_files": {}, "byte_range_locks": {}})",
                ParseResult::ok, {}, 1},
        BadCase{"opens_missing", head + R"(, "sessions": {}, "tcons": {}, "open_files": {"/x": {"fileid": {}}}, "byte_range_locks": {}})",
                ParseResult::ok, {}, 1},
        BadCase{"pid_not_digits", head + R"(, "sessions": {"1": {"server_id": {"pid": "12a"}, "username": "u"}}, "tcons": {}, "open_files": {}, "byte_range_locks": {}})",
                ParseResult::ok, {}, 0},
        BadCase{"no_sections", head + "}", ParseResult::ok, {"sessions", "tcons", "open_files", "byte_range_locks"}, 0},
        BadCase{"nul_then_bytes", head + all_empty + std::string(1, '\0') + "junk", ParseResult::not_json, {}, 0},
        BadCase{"locks_an_object", head + R"(, "sessions": {}, "tcons": {}, "open_files": {}, "byte_range_locks": {"/x": {"locks": {}}}})",
                ParseResult::ok, {}, 1}),
    [](const ::testing::TestParamInfo<BadCase>& p) { return std::string(p.param.name); });

TEST(Smbstatus, TooLargeIsRefusedBeforeParsing) {
    SmbStatus st;
    std::string reason;
    const std::uint8_t byte = '{';
    // The view claims more bytes than the single one behind it, so the size must be refused before
    // anything is read.
    EXPECT_EQ(parse_smbstatus(ByteView(&byte, korvane::model::max_smbstatus_bytes + 1), st, reason),
              ParseResult::too_large);
}

TEST(Smbstatus, IsoTimes) {
    // 0 is a valid time, which is why failure is reported as -1.
    EXPECT_EQ(parse_iso_time("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parse_iso_time("2026-12-21T10:37:14.290540+0000"), 1797849434);
    // 11:37:14 at one hour ahead of UTC is 10:37:14 UTC, the same second as the line above, whose
    // fraction is dropped.
    EXPECT_EQ(parse_iso_time("2026-12-21T11:37:14+01:00"), 1797849434);
    // Without a zone the moment is not fixed, so the text is refused and no zone is assumed.
    EXPECT_EQ(parse_iso_time("2026-12-21T10:37:14"), -1);
    EXPECT_EQ(parse_iso_time("2026-13-21T10:37:14Z"), -1);
    EXPECT_EQ(parse_iso_time("yesterday"), -1);
    // Nothing may follow the zone.
    EXPECT_EQ(parse_iso_time("2026-12-21T10:37:14Zx"), -1);
    EXPECT_EQ(parse_iso_time("2026-12-21T10:37:14.290540+0000 "), -1);
    EXPECT_EQ(parse_iso_time("2026-12-21T11:37:14+01:00:00"), -1);
    // The days of a leap year's February and the month after it.
    EXPECT_EQ(parse_iso_time("2024-02-29T00:00:00Z"), 1709164800);
    // 86400 more than the line above: the day after 29 February is 1 March.
    EXPECT_EQ(parse_iso_time("2024-03-01T00:00:00Z"), 1709251200);
}

}  // namespace

namespace {

// What the document holds beside its facts does not disturb them: nested
// objects and arrays, numbers of every kind, and keys in another order.
TEST(Smbstatus, OtherKeysAndOrderDoNotDisturb) {
    // Sections come before the version, and there are decoys: a pid of "77" deep in a session and
    // a second "sessions" inside "extra". The pid is given once as a number and otherwise as text,
    // and both must give 4242.
    const std::string doc = R"({"sessions": {"9": {"encryption": {"cipher": "-", "x": [1, [2, {"pid": "77"}]]},
        "username": "alice", "server_id": {"task_id": "0", "pid": "4242"}, "uid": -1, "remote_machine": "WS1"}},
      "extra": {"sessions": {"1": {"username": "not me"}}},
      "timestamp": "2026-12-21T10:37:14Z", "version": "4.18", "tcons": {},
      "open_files": {"/s/a": {"opens": {"4242/1": {"uid": 5, "server_id": {"pid": 4242},
        "access_mask": {"READ_DATA": true, "hex": "0x3", "text": "RW"}, "opened_at": "t"}},
        "fileid": {"inode": 9, "devid": 8}, "num_pending_deletes": 0.5}},
      "byte_range_locks": {"/s/a": {"locks": [{"size": 2, "start": 1, "type": "W", "server_id": {"pid": "4242"}}]}}})";
    SmbStatus st;
    std::string reason;
    ASSERT_EQ(parse(doc, st, reason), ParseResult::ok) << reason;
    EXPECT_TRUE(st.complete());
    // A parser that took the sessions inside "extra" for the real section would find another one
    // here.
    ASSERT_EQ(st.sessions.size(), 1u);
    EXPECT_EQ(st.sessions[0].id, "9");
    EXPECT_EQ(st.sessions[0].username, "alice");
    EXPECT_EQ(st.sessions[0].pid, 4242u);
    EXPECT_EQ(st.sessions[0].uid, -1);
    ASSERT_EQ(st.open_files.size(), 1u);
    EXPECT_TRUE(st.open_files[0].id.known);
    EXPECT_EQ(st.open_files[0].id.devid, 8u);
    EXPECT_EQ(st.open_files[0].id.inode, 9u);
    ASSERT_EQ(st.open_files[0].opens.size(), 1u);
    EXPECT_EQ(st.open_files[0].opens[0].pid, 4242u);
    // Taken from the text "0x3" under hex.
    EXPECT_EQ(st.open_files[0].opens[0].access_mask, 3);
    EXPECT_EQ(st.open_files[0].opens[0].uid, 5);
    ASSERT_EQ(st.byte_range_locks.size(), 1u);
    ASSERT_EQ(st.byte_range_locks[0].locks.size(), 1u);
    EXPECT_EQ(st.byte_range_locks[0].locks[0].type, 'W');
    EXPECT_EQ(st.byte_range_locks[0].locks[0].start, 1u);
    EXPECT_EQ(st.byte_range_locks[0].locks[0].size, 2u);
    EXPECT_EQ(st.byte_range_locks[0].locks[0].pid, 4242u);
    // The same path has an id under open_files, but the lock section gives none, and the parser
    // does not carry it over.
    EXPECT_FALSE(st.byte_range_locks[0].id.known);
}

}  // namespace
