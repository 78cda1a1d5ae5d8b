// Control bytes from the files (a window title set by ESC ] 0 ; ... BEL, a
// screen cleared by ESC [ 2 J) through every output that may reach a
// terminal: standard error, the scan's text and its findings, the watch's
// event lines write them as "\xHH" whatever they are connected to; the text
// report keeps its own rule (the bytes as they are, except on a terminal).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/control_bytes.h"
#include "common/json_stream.h"
#include "common/json_text.h"
#include "support/harness.h"
#include "support/script_clock.h"

using namespace fixtures;
using harness::Result;
using harness::TempDir;

namespace {

// Bytes 0x00-0x1F and 0x7F other than the line end.
bool controls_besides_line_ends(const std::string& s) {
    for (char c : s)
        if (c != '\n' && korvane::is_control_byte(c)) return true;
    return false;
}

const std::string title = "\x1b]0;X\x07";  // sets the window's title to X
const std::string clear = "\x1b[2J";        // clears the screen
const std::string title_escaped = "\\x1B]0;X\\x07";
const std::string clear_escaped = "\\x1B[2J";

TEST(ControlBytes, TheHelper) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"CUSTOMER", "CUSTOMER"},
        {title + clear, title_escaped + clear_escaped},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1f\x20\x7e\x7f", "\\x1F \x7E\\x7F"},
        // Letters of the DOS and Windows code pages stay.
        {"\x80\x9b\x9f\xa0\xff", "\x80\x9b\x9f\xa0\xff"},
        {"P:\\DATA\\", "P:\\DATA\\"},
        // C1 controls, U+0080 to U+009F in UTF-8: both bytes.
        {"a\xc2\x9b" "2J", "a\\xC2\\x9B2J"},
        {"\xc2\x80\xc2\x9f", "\\xC2\\x80\\xC2\\x9F"},
        {"\xc2\xc2\x85", "\xc2\\xC2\\x85"},
        // U+00A0 and on, and a C2 at the end, are no C1 controls.
        {"\xc2\xa0\xc2\xbf\xc3\x9b", "\xc2\xa0\xc2\xbf\xc3\x9b"},
        {"x\xc2", "x\xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(korvane::escape_controls(c.first), c.second);
}

// The same texts as "?" (the text report on a terminal: as many bytes), and
// in a JSON string (\u0080 to \u009F, the rest as RapidJSON writes it).
TEST(ControlBytes, TheTerminalAndJsonForms) {
    struct Case {
        std::string in, screen, json;
    };
    const std::vector<Case> cases = {
        {"CUSTOMER", "CUSTOMER", "CUSTOMER"},
        {title, "?]0;X?", "\\u001B]0;X\\u0007"},
        {"a\xc2\x9b" "2J", "a??2J", "a\\u009B2J"},
        {"\xc2\x80\xc2\x9f\x7f", "?????", "\\u0080\\u009F\x7f"},
        {"\x80\x9b\xc2\xa0\xc2", "\x80\x9b\xc2\xa0\xc2", "\x80\x9b\xc2\xa0\xc2"},
        {"\"\\\n", "\"\\?", "\\\"\\\\\\n"},
    };
    for (const Case& c : cases) {
        std::string screen;
        korvane::screen_safe(c.in, [&](char ch) { screen += ch; });
        EXPECT_EQ(screen, c.screen);
        std::string json(korvane::json_escaped_room(c.in.size()), '\0');
        json.resize(static_cast<std::size_t>(korvane::put_json_escaped(&json[0], c.in) - json.data()));
        EXPECT_EQ(json, c.json);
        // A whole document's C1 controls, in its strings, through the stream
        // the JSON printers and the watch write with.
        const std::string doc = "{\"k\":\"" + c.in + "\"}";
        const std::string streamed = harness::text_written([&](korvane::TextOut& out) {
            korvane::json_stream::OutStream stream(out);
            for (char ch : doc) stream.Put(ch);
        });
        EXPECT_EQ(streamed.find("\xc2\x9b"), std::string::npos);
    }
}

// A lock file in P: whose net-file directory and table names carry the
// sequences; N: holds the network control file.
struct Site {
    TempDir t;
    std::string net = t.mkdir("net");
    std::string pdox = t.mkdir("pdox");
    std::string drives = "N=" + net + ";P=" + pdox;
};

// The net-file directory is a directory of N: named with both sequences,
// holding no network control file.
Bytes with_net_dir(const Site& s) {
    s.t.mkdir("net/" + title + clear);
    return BlockLockFile()
        .net_dir("N:\\" + title + clear + "\\")
        .table("CUSTOMER", block({record_lock(12, 1, 42)}))
        .build();
}

// Tables named by the sequences, with a group lock each: their table files
// are not there, which standard error says.
Bytes with_tables(const Site& s) {
    s.t.write("net/PDOXUSRS.NET", NetFile().user(1, "ALICE", 12).build());
    return BlockLockFile()
        .net_dir("N:\\")
        .table(title, block({group_lock(12, 1, {0, 1})}))
        .table(clear, block({group_lock(12, 1, {0, 2})}))
        .build();
}

struct Case {
    const char* name;
    std::function<Bytes(const Site&)> lock;
    std::vector<std::string> args;
    bool on_err;                 // the sequences are looked for on standard error, else on standard output
    std::vector<std::string> expected;  // what the stream holds, escaped
};

TEST(ControlBytes, EscapedOnStandardErrorTheScanAndTheWatch) {
    const std::string pdox_lck = "P:\\PDOXUSRS.LCK";
    const std::vector<Case> cases = {
        {"the text report's notice of the net-file directory", with_net_dir, {"-Q", "P:"}, true,
         {"korvane: N:\\" + title_escaped + clear_escaped + "\\PDOXUSRS.NET ("}},
        {"the JSON report's notice of the net-file directory", with_net_dir, {"--json", "P:"}, true,
         {"korvane: N:\\" + title_escaped + clear_escaped + "\\PDOXUSRS.NET ("}},
        {"the text report's notices of table names", with_tables, {"-Q", "P:"}, true,
         {"korvane: P:\\" + title_escaped + ".DB (", "korvane: P:\\" + clear_escaped + ".DB ("}},
        {"the watch's notices", with_tables, {"--watch", "-Q", "P:"}, true,
         {"korvane: P:\\" + title_escaped + ".DB (", "korvane: P:\\" + clear_escaped + ".DB ("}},
        {"the scan's text", with_net_dir, {"--scan", "pdox"}, false,
         {", net-file directory N:\\" + title_escaped + clear_escaped + "\\, 1 lock on 1 table, users not read"}},
        {"the scan's findings", with_net_dir, {"--scan", "pdox"}, false,
         {"warning net_file_missing: the net-file directory holds no PDOXUSRS.NET: ",
          "/net/" + title_escaped + clear_escaped + "\n"}},
        {"the watch's events", with_tables, {"--watch", "-Q", "P:"}, false,
         {" + " + title_escaped + "  Session 12 ALICE  Group Lock, table header not available, key 00 03",
          " - " + clear_escaped + "  Session 12 ALICE  Group Lock, table header not available, key 00 02  held"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site s;
        s.t.write("pdox/PDOXUSRS.LCK", c.lock(s));
        harness::ScriptClock clock;
        clock.steps = 1;
        clock.on_step = [&](int) {
            // The watch's second read: a lock comes on the first table, one goes on the second.
            s.t.write("pdox/PDOXUSRS.LCK", BlockLockFile()
                                               .net_dir("N:\\")
                                               .table(title, block({group_lock(12, 1, {0, 1}), group_lock(12, 1, {0, 3})}))
                                               .table(clear, block({}))
                                               .build());
        };
        const bool watch = c.args.front() == "--watch";
        const Result r = watch ? harness::run(c.args, s.t.path(), s.drives, clock)
                               : harness::run(c.args, s.t.path(), s.drives);
        const std::string& stream = c.on_err ? r.err : r.out;
        EXPECT_FALSE(controls_besides_line_ends(r.err)) << r.err;
        if (!c.on_err) {
            // The watch begins with the text report, which keeps its bytes; its events follow.
            const std::string checked = watch ? stream.substr(stream.find("\n2026-") + 1) : stream;
            EXPECT_FALSE(controls_besides_line_ends(checked)) << checked;
        }
        for (const std::string& e : c.expected) EXPECT_NE(stream.find(e), std::string::npos) << e << "\nin:\n" << stream;
    }
}

// The scan's JSON: a finding's message says the share a net-file directory
// names, escaped as in the text; the values taken from the files keep
// their bytes (JSON escapes them its own way).
TEST(ControlBytes, FindingMessagesInTheScanJson) {
    Site s;
    s.t.write("pdox/PDOXUSRS.LCK", BlockLockFile().net_dir("\\\\" + title + "\\" + clear + "\\DATA\\").build());
    const Result text = harness::run({"--scan", "pdox"}, s.t.path(), s.drives);
    const std::string message = "the net-file directory does not resolve: share \\\\" + title_escaped + "\\" +
                                clear_escaped + " is not in KORVANE_DRIVES";
    EXPECT_NE(text.out.find(message), std::string::npos) << text.out;
    EXPECT_FALSE(controls_besides_line_ends(text.out)) << text.out;
    const Result r = harness::run({"--scan", "--json", "pdox"}, s.t.path(), s.drives);
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    std::vector<std::string> messages;
    for (const auto& f : doc.at("findings")) messages.push_back(f.at("message").get<std::string>());
    EXPECT_NE(std::find(messages.begin(), messages.end(), message), messages.end()) << r.out;
    EXPECT_EQ(doc.at("lock_files").at(0).at("net_dir").at("text"), "\\\\" + title + "\\" + clear + "\\DATA\\");
}

// The text report to a file or a pipe keeps the bytes of the files exactly.
TEST(ControlBytes, TheTextReportKeepsItsBytes) {
    Site s;
    s.t.write("pdox/PDOXUSRS.LCK", with_tables(s));
    const Result r = harness::run({"-Q", "P:"}, s.t.path(), s.drives);
    EXPECT_NE(r.out.find(harness::table_line(0, title)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(harness::table_line(1, clear)), std::string::npos) << r.out;
}

}  // namespace
