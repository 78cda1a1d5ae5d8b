// The one-line descriptions of locks, as the text report writes them and
// the watch's event lines show them: "Record Lock on record number 12",
// "WL on CUSTOMER", "Unknown lock of type 7F", "Write Lock on family 3".
//
// Out is the text report's writer (TextOut) or the watch's string; it has
// text(s), file_text(s) (a text taken from a file), number(n) and hex2(b).
// What the two write differently stays with each: the text report's four
// spaces after a spacer, its dump of a table lock of an unknown kind and its
// group lock of a line a field; the watch's group lock on one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/hex.h"
#include "model/report_sink.h"

namespace korvane {

// The value a lock's line gives after its kind's words, as its row says.
template <class Out>
void write_line_value(Out& out, const model::LockEntry& e, const model::LockKindRow& row) {
    switch (row.line) {
        case model::LineValue::none: break;
        case model::LineValue::size: out.number(static_cast<std::int16_t>(e.size)); break;
        case model::LineValue::first_field: out.number(e.value(0)); break;
        case model::LineValue::type_hex: out.hex2(e.type); break;
    }
}

// A lock entry of the block format, but a group lock, or a decoded table
// lock of a kind not known (they are described by each printer).
template <class Out>
void write_lock_line(Out& out, const model::LockEntry& e) {
    const model::LockKindRow& row = e.row();
    if (row.shape == model::LockShape::table_lock && e.table_lock_decoded && e.table_lock) {
        out.text(e.table_lock->name);
        out.text(" on ");
        out.file_text(e.target);
        return;
    }
    out.text(row.description);
    write_line_value(out, e, row);
}

// A listed lock record of the record format.
template <class Out>
void write_record_line(Out& out, const model::LockRecord& r) {
    const char* kind = r.kind_name ? r.kind_name : "UNKNOWN LOCK TYPE";
    switch (r.payload) {
        case model::RecordPayload::table:
            out.text(kind);
            out.text(" on ");
            out.file_text(r.table);
            break;
        case model::RecordPayload::record:
            out.text(kind);
            out.text(" on record ");
            out.number(r.record_number);
            break;
        case model::RecordPayload::family:
            out.text(kind);
            out.text(" on family ");
            out.number(r.family);
            break;
        case model::RecordPayload::unknown:
            out.text("UNKNOWN lockblock type ");
            out.text(hex_min2(r.size));
            break;
    }
}

// The first count bytes (at most those there are) as "%02X" cells
// separated by spaces.
inline std::string hex_cells(ByteView bytes, std::size_t count) {
    std::string s;
    if (count > bytes.size) count = bytes.size;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) s += ' ';
        append_hex2(s, bytes.u8(i));
    }
    return s;
}

// A key value on one line: its report text without trailing spaces, or
// its bytes as cells.
inline std::string key_value_line(const model::KeyField& f) {
    if (f.dumped) return hex_cells(f.value, f.size);
    std::string v = f.text;
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
}

// The watch's writer: the texts appended to a string as they are.
struct StringLine {
    std::string& s;
    void text(std::string_view t) { s.append(t); }
    void file_text(std::string_view t) { s.append(t); }
    void number(long long n) { s += std::to_string(n); }
    void hex2(std::uint8_t b) { append_hex2(s, b); }
};

}  // namespace korvane
