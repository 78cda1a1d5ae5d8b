// Texts from files on their way to a reader's screen.  A name in a lock
// file, a network control file or a table header may hold any byte, and a
// control byte sent to a terminal can move its cursor, clear it or retitle
// its window (ESC ] 0 ; ... BEL, ESC [ 2 J).  Standard error, the scan's
// text, the watch's event lines and the findings write every control byte
// (0x00 to 0x1F, and 0x7F) as "\xHH", whatever they are connected to; bytes
// 0x80 to 0x9F are letters in the DOS and Windows code pages and stay.
// (The text report keeps its own rule, see common/text_out.h.)
#pragma once

#include <string>
#include <string_view>

#include "common/hex.h"

namespace korvane {

inline bool is_control_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

inline bool has_control_bytes(std::string_view s) {
    for (char c : s)
        if (is_control_byte(c)) return true;
    return false;
}

// Appends s to out, each control byte as "\xHH" (upper-case digits).
inline void append_escaped(std::string& out, std::string_view s) {
    for (char c : s) {
        if (!is_control_byte(c)) {
            out += c;
            continue;
        }
        const auto b = static_cast<unsigned char>(c);
        out += "\\x";
        append_hex2(out, b);
    }
}

// s with each control byte as "\xHH".
inline std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_escaped(out, s);
    return out;
}

}  // namespace korvane
