// JSON strings by tables: which bytes a JSON string takes as they are, and
// the escape of each that it does not, as RapidJSON's writer writes them
// (without validating the encoding): '"' and '\\' after a backslash, the
// control bytes below 0x20 as \b \t \n \f \r or \u00XX; and, where
// RapidJSON would write it as it is, a C1 control as \u0080 to \u009F
// (common/control_bytes.h); every other byte, 0x7F and those of UTF-8
// sequences included, as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/control_bytes.h"
#include "common/hex.h"

namespace korvane {

struct JsonEscapes {
    // 0: the byte is written as it is; else the letter after the backslash
    // ('u': \u00 and two digits).
    char escape[256];
    // True for printable ASCII other than '"' and '\\': a text made only of
    // these is the same in every output, and needs no escape.
    bool plain[256];
    constexpr JsonEscapes() : escape(), plain() {
        for (int c = 0; c < 0x20; ++c) escape[c] = 'u';
        escape[static_cast<unsigned char>('\b')] = 'b';
        escape[static_cast<unsigned char>('\t')] = 't';
        escape[static_cast<unsigned char>('\n')] = 'n';
        escape[static_cast<unsigned char>('\f')] = 'f';
        escape[static_cast<unsigned char>('\r')] = 'r';
        escape[static_cast<unsigned char>('"')] = '"';
        escape[static_cast<unsigned char>('\\')] = '\\';
        for (int c = 0x20; c < 0x7F; ++c) plain[c] = escape[c] == 0;
    }
};
inline constexpr JsonEscapes json_escapes{};

inline bool json_plain(std::string_view s) {
    for (char c : s)
        if (!json_escapes.plain[static_cast<unsigned char>(c)]) return false;
    return true;
}

// The most bytes put_json_escaped() writes for a text of n bytes.
constexpr std::size_t json_escaped_room(std::size_t n) { return 6 * n; }

// s escaped at p (without its quotes); past it.
inline char* put_json_escaped(char* p, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        const auto c = static_cast<unsigned char>(ch);
        const char e = json_escapes.escape[c];
        if (e == 0) {
            if (c == c1_lead && is_c1_at(s, i)) {
                p = put_json_c1(p, static_cast<unsigned char>(s[++i]));
                continue;
            }
            *p++ = ch;
            continue;
        }
        *p++ = '\\';
        *p++ = e;
        if (e == 'u') {
            *p++ = '0';
            *p++ = '0';
            p = put_hex2(p, c);
        }
    }
    return p;
}

}  // namespace korvane
