// The text report.
//
// Report lines: "\nOpened %s\n", "Netfile directory is = %s\n", a table
// line "%3d %-25s\n", a lock line of the entry prefix
// "     Session =%4d User=%s " and the kind's text, the group-lock field
// lines "%27s " and their values, the record format's numbered lines
// "%3d %-25s\n" and their lock lines.  Failure messages go to standard
// output, most of them without a line end.
#include "report/text_report.h"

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

void TextReport::lock(const model::LockEntry& e) {
    prefix(e.session, e.user ? e.user : "Unknown");
    if (e.kind == model::LockKind::group) {
        if (e.group) group_lock(*e.group);
        check_report();
        return;
    }
    if (e.kind == model::LockKind::table && e.table_lock_decoded && !e.table_lock) {
        // A table lock of a kind not known: its bytes.
        report_.text(model::lock_kind_row(e.kind).description);
        report_.put(' ');
        hex_dump(report_, static_cast<std::int16_t>(e.size), e.bytes, 0);
        report_.line_end();
    } else {
        write_lock_line(report_, e);
        if (e.kind == model::LockKind::spacer) report_.text("    ");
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
    out_.text(end.message);
    // A report file of a lock file that could not be read to its end says
    // so as its last line, so that it never reads as complete.
    if (&report_ != &out_ && end.status == status_damaged) {
        report_.text(end.message);
        report_.put('\n');
    }
}

}  // namespace korvane
