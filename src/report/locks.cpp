// The list of locks, from the facts the scan collected (scan/facts.h):
// aligned columns with a heading line, raw fields separated by one space,
// or one JSON document with every column.
#include "report/locks.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <rapidjson/writer.h>

#include "common/codepage.h"
#include "common/control_bytes.h"
#include "common/hex.h"
#include "common/text_out.h"
#include "common/json_stream.h"
#include "report/scan_counts.h"

namespace korvane {
namespace scan {

using namespace printing;

namespace {

// Prints the locks a scan collected as padded columns, as raw fields or as JSON. For the text
// forms, a table of columns pairs a heading with a function that turns one lock into a string;
// lock_columns turns a list of names into places in that table, and print_locks_text follows the
// places kept in the scan's lock format. The JSON printers take no column choice and write a lock
// through one shared function. The printers keep nothing between calls: they walk the scan's list
// in its own order and write as they go.
constexpr std::uint64_t locks_schema_version = 1;

// What a column shows of a lock: the text ("-" for none), right-aligned
// when it is a number.
struct Column {
    const char* name;
    const char* help;
    bool shown;   // among the default columns
    bool number;  // right-aligned
    std::string (*value)(const Scan& s, const LockView& l);
};

// The "-" keeps a raw line's field count: an empty cell would leave two blanks in a row, and a
// reader that splits at spaces would lose a column.
std::string or_none(std::string_view s) { return s.empty() ? std::string("-") : std::string(s); }

// The two known answers return from inside the switch; unknown breaks out of it to the final "-".
const char* stale_text(Stale stale) {
    switch (stale) {
        case Stale::no: return "no";
        case Stale::yes: return "yes";
        case Stale::unknown: break;
    }
    return "-";
}

// The last component of a host path.
std::string file_name(const std::string& path) {
    // Splits at whichever separator comes last, so "/srv/db/a.lck" and "d:\db\a.lck" both give
    // "a.lck".
    const std::size_t sep = path.find_last_of("\\/");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

// --smb: the clients with files open in the lock file's directory, as
// user@machine, "-" when none, "?" without the server's evidence.
std::string clients_text(const Scan& s, const LockView& l) {
    // Answered before the search, so that missing evidence does not read as "no clients".
    if (!s.smb || !s.smb->up()) return "?";
    // The search compares whole strings, so trailing slashes go first: "/srv/db//" becomes
    // "/srv/db". The size test in the loop keeps the root "/" from becoming empty.
    std::string dir = s.locks[l.file].directory();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const auto& dirs = s.smb->directories;
    // A binary search, which needs smb->directories sorted by directory in byte order. It finds
    // the first entry not below dir, which may be a different name, hence the comparison that
    // follows.
    const auto it = std::lower_bound(dirs.begin(), dirs.end(), dir,
                                     [](const DirectoryClients& d, const std::string& p) { return d.directory < p; });
    if (it == dirs.end() || it->directory != dir || it->clients.empty()) return "-";
    std::string text;
    // Gives for example "ann@pc1,?@pc2". An entry holds an "@" even when both names are missing,
    // so a list cannot be mistaken for the "-" and "?" that lock_object tests for.
    for (const Client& c : it->clients)
        text += (text.empty() ? "" : ",") + (c.user.empty() ? std::string("?") : c.user) + "@" +
                (c.machine.empty() ? std::string("?") : c.machine);
    return text;
}

// The place of CLIENT in the table below, counted from 0. chosen() adds the column by this number,
// so it must move with the table.
constexpr std::size_t client_column = 10;

// The order here is the order of the default columns and of the help, and the places are what
// lock_columns hands out. Names must be in upper case, because lock_columns compares them with an
// upper-cased name. The functions return unescaped text; print_locks_text escapes it.
const Column columns[] = {
    {"DIRECTORY", "the directory of the lock file", true, false,
     [](const Scan& s, const LockView& l) { return s.locks[l.file].directory(); }},
    {"FILE", "the lock file's name", false, false,
     [](const Scan& s, const LockView& l) { return file_name(s.locks[l.file].path); }},
    {"TABLE", "the table whose lock block or record holds the lock", true, false,
     [](const Scan&, const LockView& l) { return or_none(l.table); }},
    {"SESSION", "the holder's session number", true, true,
     [](const Scan&, const LockView& l) { return std::to_string(l.session); }},
    {"SLOT", "the holder's slot in the network control file (block format)", false, true,
     [](const Scan&, const LockView& l) { return l.slot < 0 ? std::string("-") : std::to_string(l.slot); }},
    {"USER", "the holder's name", true, false,
     [](const Scan&, const LockView& l) { return l.user_known ? or_none(l.user) : std::string("-"); }},
    {"KIND", "record_lock, prevent_record_lock, table_lock, group_lock, family_lock or unknown", true, false,
     [](const Scan&, const LockView& l) { return std::string(kind_name(l.kind)); }},
    {"WHAT", "the record number, family, table-lock target or key values", true, false,
     [](const Scan&, const LockView& l) { return or_none(l.what); }},
    {"STALE", "yes when no user holds the lock's session, - when the users were not read", true, false,
     [](const Scan&, const LockView& l) { return std::string(stale_text(l.stale)); }},
    {"AGE", "seconds since the lock was first seen (a repeated list only; else -)", true, true,
     [](const Scan&, const LockView& l) { return l.age_ms < 0 ? std::string("-") : std::to_string(l.age_ms / 1000); }},
    {"CLIENT", "with --smb: the clients with files open in the lock's directory (user@machine; - none, ? not known)",
     false, false, clients_text},
};
constexpr std::size_t column_count = std::size(columns);
static_assert(client_column + 1 == column_count, "CLIENT is the last column");

// An explicit choice is taken as it stands, with its order and its repeats. Its numbers index the
// table unchecked later, so they must be below column_count, as those from lock_columns are.
// CLIENT joins the defaults only when the scan has a server's evidence.
std::vector<std::uint8_t> chosen(const Scan& s) {
    if (!s.lock_format.columns.empty()) return s.lock_format.columns;
    std::vector<std::uint8_t> c;
    for (std::size_t i = 0; i < column_count; ++i)
        if (columns[i].shown || (i == client_column && s.smb)) c.push_back(static_cast<std::uint8_t>(i));
    return c;
}

// A raw field: blanks, control bytes and C1 controls as "\xHH", so that
// fields split at spaces.
std::string raw_field(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == ' ') {
            out += "\\x20";
            continue;
        }
        // A C1 control is two bytes in UTF-8 and is escaped as a unit; the loop's own step then
        // covers one byte and n - 1 the other.
        const std::size_t n = is_c1_at(v, i) ? 2 : 1;
        append_escaped(out, v.substr(i, n));
        i += n - 1;
    }
    return out;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values, which bytes above 0x7F are where char is signed,
    // hence the cast.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Places are appended in the order of the list, repeats included. On failure out still holds the
// columns matched before the bad name, so use it only after true.
bool lock_columns(const std::string& list, std::vector<std::uint8_t>& out, std::string& bad) {
    out.clear();
    std::size_t start = 0;
    // With <= the piece after a last comma is looked up too: "USER," leaves start at 5, the list's
    // size, and the empty name there is refused. An empty list is refused the same way.
    while (start <= list.size()) {
        // The minimum turns "no comma found" into the end of the list; start then becomes size + 1
        // and ends the loop.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, comma - start);
        std::size_t i = 0;
        while (i < column_count && upper(name) != columns[i].name) ++i;
        if (i == column_count) {
            bad = name;
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(i));
        start = comma + 1;
    }
    return true;
}

void print_lock_columns(TextOut& out) {
    for (const Column& c : columns) {
        out.padded(c.name, 10, true);
        out.text(c.help);
        if (c.shown) out.text(" (default)");
        out.line_end();
    }
}

void print_locks_text(const Scan& s, TextOut& out) {
    const std::vector<std::uint8_t> cols = chosen(s);
    const bool raw = s.lock_format.raw;
    const std::size_t n = cols.size();
    // A cell as it is written, escaped: the widths are those of what is written.
    const auto cell = [&](const LockView& l, std::size_t col) {
        // In the aligned form this runs twice for a lock, once to measure and once to write, so a
        // column's function must give the same text both times.
        const std::string v = columns[cols[col]].value(s, l);
        return raw ? raw_field(v) : escape_controls(v);
    };
    // Two passes over the list: the widths of the columns first, then the
    // lines; no cell is kept.
    std::vector<std::size_t> width(n, 0);
    // Raw fields leave the widths at 0, which makes write() add no padding.
    if (!raw) {
        if (s.lock_format.headings)
            for (std::size_t c = 0; c < n; ++c) width[c] = std::string_view(columns[cols[c]].name).size();
        s.lock_list.in_order([&](std::size_t i) {
            const LockView l = s.lock_list.view(i);
            for (std::size_t c = 0; c < n; ++c) width[c] = std::max(width[c], cell(l, c).size());
        });
    }
    // In a column 7 wide, the number "42" gets five blanks before it, while a text gets them after
    // it. A text in the last column gets none, so lines do not end in blanks.
    const auto write = [&](std::size_t col, const std::string& text) {
        const bool last = col + 1 == n;
        const std::size_t pad = width[col] > text.size() ? width[col] - text.size() : 0;
        if (col) out.put(' ');
        const bool right = columns[cols[col]].number;
        if (right) out.spaces(static_cast<int>(pad));
        out.text(text);
        if (!right && !last) out.spaces(static_cast<int>(pad));
        if (last) out.line_end();
    };
    if (s.lock_format.headings)
        for (std::size_t c = 0; c < n; ++c) write(c, columns[cols[c]].name);
    s.lock_list.in_order([&](std::size_t i) {
        const LockView l = s.lock_list.view(i);
        for (std::size_t c = 0; c < n; ++c) {
            // A change of a repeated list marks each lock that went or came.
            if (c == 0 && !s.lock_marks.empty()) {
                // Marks go by the lock's place in the list, not by the line written, so lock_marks
                // must cover the whole list once it is not empty.
                out.put(s.lock_marks[i]);
                out.put(' ');
            }
            write(c, cell(l, c));
        }
    });
}

namespace {

using OutStream = json_stream::OutStream;
using Writer = json_stream::Writer;

// The explicit length keeps a text with a zero byte whole; the pointer-only overload would stop
// there.
void string(Writer& w, std::string_view s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

// A text from a file in the run's code page, its bytes as hex beside it
// when it is not plain ASCII; null when empty and none is a value.
void file_text(Writer& w, const char* k, std::string_view bytes, int codepage, bool null_when_empty) {
    w.Key(k);
    if (null_when_empty && bytes.empty()) {
        w.Null();
        return;
    }
    string(w, to_utf8(bytes, codepage));
    if (is_ascii(bytes)) return;
    const std::string hk = std::string(k) + "_hex";
    w.Key(hk.data(), static_cast<rapidjson::SizeType>(hk.size()));
    // The hex is of the bytes before conversion, so what to_utf8 could not carry over can still be
    // read.
    string(w, hex_of(bytes));
}

// Unlike file_text, takes no code page: a host path is only made valid UTF-8. The "_hex" key
// follows the same rule.
void host_text(Writer& w, const char* k, const std::string& bytes) {
    w.Key(k);
    string(w, sanitize_utf8(bytes));
    if (is_ascii(bytes)) return;
    const std::string hk = std::string(k) + "_hex";
    w.Key(hk.data(), static_cast<rapidjson::SizeType>(hk.size()));
    string(w, hex_of(bytes));
}

}  // namespace

namespace {

// Unknown values are written as null and their keys stay, so a reader can count on them; "client"
// appears only with a server's evidence, and the "_hex" keys only beside text that is not ASCII.
void lock_object(Writer& w, const Scan& s, const LockView& l) {
    const LockSummary& f = s.locks[l.file];
    w.StartObject();
    host_text(w, "directory", f.directory());
    host_text(w, "lock_file", f.path);
    file_text(w, "table", l.table, s.codepage, true);
    w.Key("session");
    w.Int(l.session);
    w.Key("slot");
    if (l.slot < 0)
        w.Null();
    else
        w.Int(l.slot);
    // A known user with an empty name gives "" and an unknown one null, so the two stay apart.
    if (l.user_known) {
        file_text(w, "user", l.user, s.codepage, false);
    } else {
        w.Key("user");
        w.Null();
    }
    w.Key("kind");
    w.String(kind_name(l.kind));
    file_text(w, "what", l.what, s.codepage, true);
    w.Key("stale");
    if (l.stale == Stale::unknown)
        w.Null();
    else
        w.Bool(l.stale == Stale::yes);
    w.Key("age_seconds");
    // A negative age means unknown. Others are cut to whole seconds: 1999 ms gives 1.
    if (l.age_ms < 0)
        w.Null();
    else
        w.Int64(l.age_ms / 1000);
    if (s.smb) {
        w.Key("client");
        // Turns the column's signs back into JSON: "?" becomes null and "-" an empty string.
        const std::string c = clients_text(s, l);
        if (c == "?")
            w.Null();
        else
            string(w, sanitize_utf8(c == "-" ? std::string() : c));
    }
    w.EndObject();
}

}  // namespace

// The stream must outlive the writer, which keeps a pointer to it; hence the order of the two
// declarations.
void print_locks_json(const Scan& s, TextOut& out) {
    OutStream stream(out);
    Writer w(stream);
    w.StartObject();
    w.Key("kind");
    w.String("locks");
    w.Key("schema");
    w.Uint64(locks_schema_version);
    w.Key("locks");
    w.StartArray();
    s.lock_list.in_order([&](std::size_t i) { lock_object(w, s, s.lock_list.view(i)); });
    w.EndArray();
    w.EndObject();
    out.put('\n');
}

void print_locks_change_json(const Scan& s, TextOut& out) {
    OutStream stream(out);
    Writer w(stream);
    w.StartObject();
    w.Key("kind");
    w.String("locks_change");
    // One walk over the list per mark, since the two arrays must follow each other in the output.
    // Locks that went are still in the list, marked '-'.
    for (const char mark : {'+', '-'}) {
        w.Key(mark == '+' ? "added" : "removed");
        w.StartArray();
        s.lock_list.in_order([&](std::size_t i) {
            if (i < s.lock_marks.size() && s.lock_marks[i] == mark) lock_object(w, s, s.lock_list.view(i));
        });
        w.EndArray();
    }
    w.EndObject();
    out.put('\n');
}

}  // namespace scan
}  // namespace korvane
