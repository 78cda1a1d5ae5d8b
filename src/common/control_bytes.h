// Texts from files, names from the host and what other programs print, on
// their way to a reader's screen.  A name may hold any byte, and a control
// sent to a terminal can move its cursor, clear it or retitle its window
// (ESC ] 0 ; ... BEL, ESC [ 2 J; U+009B is a CSI of its own to a terminal
// that honours the C1 controls).  The one rule of every output, here:
//
//   * a control byte is 0x00 to 0x1F or 0x7F; a C1 control is one of
//     U+0080 to U+009F in UTF-8, the two bytes C2 80 to C2 9F.  A lone byte
//     0x80 to 0x9F is a letter of the DOS and Windows code pages, and stays.
//   * standard error, the scan's text and findings, the watch's event
//     lines, --locks, --check-samba and the page write each byte of both as
//     "\xHH", wherever they go (escape_controls, TextOut::escaped);
//   * the text report of one lock file writes each as "?" on a terminal and
//     keeps its bytes in a file or a pipe (screen_safe, TextOut::file_text);
//   * JSON writes a control byte as RapidJSON does (\n, \u001B, ...) and a
//     C1 control as "\u0080" to "\u009F", wherever it goes, so that a
//     document's bytes do not depend on the terminal (put_json_c1);
//   * the exposition keeps its own escapes (backslash, quote, line feed) and,
//     on a terminal only, writes every other control as "\xHH".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/hex.h"

namespace korvane {

inline bool is_control_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

// The first byte of the UTF-8 form of U+0080 to U+00BF.
constexpr unsigned char c1_lead = 0xC2;

// True when s[i] begins a C1 control (C2 80 to C2 9F).
inline bool is_c1_at(std::string_view s, std::size_t i) {
    if (static_cast<unsigned char>(s[i]) != c1_lead || i + 1 >= s.size()) return false;
    const auto next = static_cast<unsigned char>(s[i + 1]);
    return next >= 0x80 && next <= 0x9F;
}

// True when s holds a control byte or a C1 control.
inline bool has_control_bytes(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (is_control_byte(s[i]) || is_c1_at(s, i)) return true;
    return false;
}

// Appends s to out, each control byte and both bytes of each C1 control as
// "\xHH" (upper-case digits).
inline void append_escaped(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (is_c1_at(s, i)) {
            out += "\\xC2\\x";
            append_hex2(out, static_cast<unsigned char>(s[++i]));
            continue;
        }
        if (!is_control_byte(c)) {
            out += c;
            continue;
        }
        out += "\\x";
        append_hex2(out, static_cast<unsigned char>(c));
    }
}

// s with each control byte and C1 control as "\xHH".
inline std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_escaped(out, s);
    return out;
}

// Puts s through put(char), each control byte and each byte of a C1
// control as '?': as many bytes as s, so that widths stay.
template <typename Put>
inline void screen_safe(std::string_view s, Put put) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_c1_at(s, i)) {
            put('?');
            put('?');
            ++i;
            continue;
        }
        put(is_control_byte(s[i]) ? '?' : s[i]);
    }
}

// The JSON escape of the C1 control U+0080 + (second - 0x80) at p, whose
// UTF-8 second byte is second: "\u0080" to "\u009F"; past it.
inline char* put_json_c1(char* p, unsigned char second) {
    *p++ = '\\';
    *p++ = 'u';
    *p++ = '0';
    *p++ = '0';
    return put_hex2(p, second);
}

}  // namespace korvane
