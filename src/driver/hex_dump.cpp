// Hex dump of bytes that the report does not decode.
//
// Short form (fewer than 16 bytes): the indent and one "%02X " cell a byte,
// left on the caller's line.  Long form: lines of two groups of 8 cells,
// "  " between the groups, "    " before a text column of the two groups'
// characters separated by "  ".  A line past the end of the run is padded
// with empty cells, so that the text column always starts 54 characters
// after the indent.
#include "driver/driver.h"

#include <string>

namespace korvane {

namespace {

constexpr int bytes_per_line = 16;
constexpr int bytes_per_group = 8;
const char* const empty_cell = "   ";
const char* const group_gap = "  ";
const char* const text_gap = "    ";
const char* const text_group_gap = "  ";

char text_char(std::uint8_t b) { return b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.'; }

void write_indent(RunState& rs, std::int16_t indent) {
    for (int i = 0; i < indent; ++i) std::fputc(' ', rs.report);
}

}  // namespace

void hex_dump(RunState& rs, std::int16_t length, ByteView bytes, std::int16_t indent) {
    // Never more bytes than the view holds.
    int count = length < 0 ? 0 : length;
    if (static_cast<std::size_t>(count) > bytes.size) count = static_cast<int>(bytes.size);

    if (length < bytes_per_line) {
        write_indent(rs, indent);
        for (int i = 0; i < count; ++i) std::fprintf(rs.report, "%02X ", bytes.u8(static_cast<std::size_t>(i)));
        return;
    }
    for (int line = 0; line < count; line += bytes_per_line) {
        write_indent(rs, indent);
        std::string text;
        for (int i = 0; i < bytes_per_line; ++i) {
            if (i == bytes_per_group) {
                std::fputs(group_gap, rs.report);
                text += text_group_gap;
            }
            int at = line + i;
            if (at < count) {
                std::uint8_t b = bytes.u8(static_cast<std::size_t>(at));
                std::fprintf(rs.report, "%02X ", b);
                text += text_char(b);
            } else {
                std::fputs(empty_cell, rs.report);
            }
        }
        std::fputs(text_gap, rs.report);
        report_text(rs, text);
        std::fputc('\n', rs.report);
    }
}

}  // namespace korvane
