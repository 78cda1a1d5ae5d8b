// The text report.
//
// Report lines: "\nOpened %s\n", "Netfile directory is = %s\n", a table
// line "%3d %-25s\n", a lock line of the entry prefix
// "     Session =%4d User=%s " and the kind's text, the group-lock field
// lines "%27s " and their values, the record format's numbered lines
// "%3d %-25s\n" and their lock lines.  Failure messages go to standard
// output, most of them without a line end.
#include "report/text_report.h"

#include <cstring>
#include <string>

#include "common/control_bytes.h"
#include "common/program_exit.h"
#include "model/lock_text.h"

namespace korvane {

namespace {

// The hex dump's line: two groups of 8 cells "%02X " with "  " between
// them, "    ", then a text column of the two groups' characters separated
// by "  ".  A line past the end of the run is padded with empty cells, so
// that the text column always starts 54 characters after the indent.
constexpr int bytes_per_line = 16;
constexpr int bytes_per_group = 8;
const char* const empty_cell = "   ";
const char* const group_gap = "  ";
const char* const text_gap = "    ";
const char* const text_group_gap = "  ";
constexpr int label_width = 27;
constexpr std::int16_t key_dump_indent = 5;

char text_char(std::uint8_t b) { return b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.'; }

void cell(TextOut& out, std::uint8_t b) {
    out.hex2(b);
    out.put(' ');
}

}  // namespace

void hex_dump(TextOut& out, std::int16_t length, ByteView bytes, std::int16_t indent) {
    // Never more bytes than the view holds.
    int count = length < 0 ? 0 : length;
    if (static_cast<std::size_t>(count) > bytes.size) count = static_cast<int>(bytes.size);

    if (length < bytes_per_line) {
        out.spaces(indent);
        for (int i = 0; i < count; ++i) cell(out, bytes.u8(static_cast<std::size_t>(i)));
        return;
    }
    for (int line = 0; line < count; line += bytes_per_line) {
        out.spaces(indent);
        char text[bytes_per_line + 2];
        int text_len = 0;
        for (int i = 0; i < bytes_per_line; ++i) {
            if (i == bytes_per_group) {
                out.text(group_gap);
                for (const char* g = text_group_gap; *g; ++g) text[text_len++] = *g;
            }
            const int at = line + i;
            if (at < count) {
                const std::uint8_t b = bytes.u8(static_cast<std::size_t>(at));
                cell(out, b);
                text[text_len++] = text_char(b);
            } else {
                out.text(empty_cell);
            }
        }
        out.text(text_gap);
        out.text(std::string_view(text, static_cast<std::size_t>(text_len)));
        out.line_end();
    }
}

void TextReport::check_report() {
    if (!report_.ok()) throw ProgramExit{status_help, "", false};
}

void TextReport::lock_file(const model::LockFile& file) {
    report_.line_end();
    report_.text("Opened ");
    report_.file_text(file.dos_path);
    report_.line_end();
}

void TextReport::directory_lock() {
    report_.line_end();
    report_.text("This is a directory lock");
    report_.line_end();
}

void TextReport::net_dir(std::string_view dir) {
    report_.text("Netfile directory is = ");
    report_.file_text(dir);
    report_.line_end();
}

void TextReport::net_file(const model::NetFile& net) {
    using State = model::NetFile::State;
    if (!net.path.empty()) {
        report_.text("Opened ");
        report_.file_text(net.path);
        report_.line_end();
    }
    switch (net.state) {
        case State::opened: break;
        case State::not_found:
            out_.text("Unable to open netfile in directory ");
            out_.file_text(net.dir);
            out_.line_end();
            break;
        case State::header_error: out_.text("Error: File read error in netfile header."); break;
        case State::user_list_error: out_.text("Error: File read error in netfile user list."); break;
        case State::lock_list_error: out_.text("Error: File seek error in netfile lock list."); break;
    }
    check_report();
}

void TextReport::table(int index, std::string_view name) {
    report_.number(index, 3);
    report_.put(' ');
    report_.padded(name, 25, true);
    report_.line_end();
    check_report();
}

void TextReport::prefix(int session, std::string_view user) {
    report_.text("     Session =");
    report_.number(session, 4);
    report_.text(" User=");
    report_.file_text(user);
    report_.put(' ');
}

namespace {

template <std::size_t N>
char* put_text(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}
char* put_text(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}
// The bytes of a lock's line besides its texts: its constant words, its
// two numbers' room to be written in and its line end.
constexpr std::size_t lock_line_room = 64 + 2 * TextOut::number_room;

}  // namespace

std::string_view TextReport::description(model::LockKind kind) {
    const auto at = static_cast<std::size_t>(kind);
    if (at >= sizeof descriptions_ / sizeof descriptions_[0]) return model::lock_kind_row(kind).description;
    if (descriptions_[at].empty()) descriptions_[at] = model::lock_kind_row(kind).description;
    return descriptions_[at];
}

// A lock's line as prefix() and write_lock_line() write it, put together in
// the report's buffer in one piece: for every lock but a group lock and a
// table lock of a kind not known, unless the report goes to a terminal
// (whose texts from files are written apart); false when it is not such a lock.
bool TextReport::lock_in_place(const model::LockEntry& e) {
    const model::LockKindRow& row = e.row();
    if (report_.terminal() || row.shape == model::LockShape::group) return false;
    const bool decoded_table = row.shape == model::LockShape::table_lock && e.table_lock_decoded;
    if (decoded_table && !e.table_lock) return false;
    const std::string_view user = e.user ? std::string_view(e.user) : std::string_view("Unknown");
    const std::string_view head = decoded_table ? std::string_view(e.table_lock->name) : description(e.kind);
    const std::string_view target = decoded_table ? e.target : std::string_view();
    const std::string_view tail = decoded_table ? std::string_view() : row.line_tail;
    const std::size_t room = lock_line_room + user.size() + head.size() + target.size() + tail.size();
    if (room > TextOut::capacity) return false;
    char* p = report_.room(room);
    p = put_text(p, "     Session =");
    p += TextOut::write_number(p, e.session, 4);
    p = put_text(p, " User=");
    p = put_text(p, user);
    *p++ = ' ';
    p = put_text(p, head);
    if (decoded_table) {
        p = put_text(p, " on ");
        p = put_text(p, target);
    } else {
        switch (row.line) {
            case model::LineValue::none: break;
            case model::LineValue::size: p += TextOut::write_number(p, static_cast<std::int16_t>(e.size)); break;
            case model::LineValue::first_field: p += TextOut::write_number(p, e.value(0)); break;
            case model::LineValue::type_hex: p = put_hex2(p, e.type); break;
        }
        p = put_text(p, tail);
    }
    *p++ = '\n';
    report_.commit(p);
    check_report();
    return true;
}

void TextReport::lock(const model::LockEntry& e) {
    if (lock_in_place(e)) return;
    prefix(e.session, e.user ? e.user : "Unknown");
    const model::LockKindRow& row = e.row();
    if (row.shape == model::LockShape::group) {
        if (e.group) group_lock(*e.group);
        check_report();
        return;
    }
    if (row.shape == model::LockShape::table_lock && e.table_lock_decoded && !e.table_lock) {
        // A table lock of a kind not known: its bytes.
        report_.text(row.description);
        report_.put(' ');
        hex_dump(report_, static_cast<std::int16_t>(e.size), e.to_block_end, 0);
        report_.line_end();
    } else {
        write_lock_line(report_, e);
        if (!(row.shape == model::LockShape::table_lock && e.table_lock_decoded)) report_.text(row.line_tail);
    }
    report_.line_end();
    check_report();
}

void TextReport::key_value(const model::KeyField& f) {
    if (f.dumped)
        hex_dump(report_, static_cast<std::int16_t>(f.size), f.value, key_dump_indent);
    else
        report_.file_text(f.text);
}

void TextReport::group_lock(const model::GroupLock& g) {
    using Table = model::GroupLock::Table;
    report_.text(model::lock_kind_row(model::LockKind::group).description);
    report_.text(" on the following fields:");
    report_.line_end();
    if (g.table == Table::not_available) {
        report_.text("     ");
        report_.file_text(g.table_file);
        report_.text(" not available so can't decode lock list:");
        hex_dump(report_, g.key_length, g.key, key_dump_indent);
        report_.line_end();
        return;
    }
    if (g.table == Table::read_error) {
        report_.file_text(g.table_name);
        report_.text(" not available");
        report_.line_end();
        return;
    }
    std::string label;
    for (const model::KeyField& f : g.fields) {
        label.assign("[");
        label.append(f.name);
        label.append("]");
        report_.padded(label, label_width, false);
        report_.put(' ');
        key_value(f);
        report_.line_end();
    }
    report_.line_end();
}

void TextReport::newer_format() {
    report_.text("This is a 4.0 lock denying access to 3.5!");
    report_.line_end();
}

void TextReport::record(const model::LockRecord& r) {
    report_.number(r.number, 3);
    report_.put(' ');
    report_.padded(r.lock_name, 25, true);
    report_.line_end();
    if (r.listed) {
        prefix(r.session, r.user);
        report_.text("     ");
        write_record_line(report_, r);
        report_.line_end();
    }
    check_report();
}

void TextReport::notice(const model::Damage& damage) {
    out_.flush();
    report_.drain();
    const std::string line = escape_controls(damage.text);
    std::fprintf(err_, "korvane: %s\n", line.c_str());
}

void TextReport::end(const model::RunEnd& end) {
    if (end.message.empty()) return;
    // It may name the input as it was given: on a terminal, its control
    // bytes as "?" as in the rest of the report (its line ends kept).
    if (out_.terminal()) {
        std::string_view rest = end.message;
        for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
            out_.file_text(rest.substr(0, nl));
            out_.put('\n');
        }
        out_.file_text(rest);
    } else {
        out_.text(end.message);
    }
    // A report file of a lock file that could not be read to its end says
    // so as its last line, so that it never reads as complete.
    if (&report_ != &out_ && end.status == status_damaged) {
        report_.text(end.message);
        report_.put('\n');
    }
}

}  // namespace korvane
