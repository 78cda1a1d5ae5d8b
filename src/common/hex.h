// Upper-case hexadecimal, the one form every output writes bytes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvane {

constexpr char hex_digits[] = "0123456789ABCDEF";

// The two digits of every byte value, "00" to "FF", back to back: a byte's
// digits are one two-byte copy from it.
struct HexPairs {
    char digits[512];
    constexpr HexPairs() : digits() {
        for (int b = 0; b < 256; ++b) {
            digits[2 * b] = hex_digits[b >> 4];
            digits[2 * b + 1] = hex_digits[b & 0x0F];
        }
    }
};
inline constexpr HexPairs hex_pairs{};

// The two digits of b at p; past them.
inline char* put_hex2(char* p, std::uint8_t b) {
    std::memcpy(p, hex_pairs.digits + 2 * b, 2);
    return p + 2;
}

// The digits of n bytes at p; past them.  Eight bytes at a time are read
// and their sixteen digits put together apart, then stored at once: a store
// a byte would have each next byte's read wait to be told apart from it.
inline char* put_hex(char* p, const std::uint8_t* bytes, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8, p += 16) {
        std::uint8_t in[8];
        char out[16];
        std::memcpy(in, bytes + i, 8);
        for (int k = 0; k < 8; ++k) std::memcpy(out + 2 * k, hex_pairs.digits + 2 * in[k], 2);
        std::memcpy(p, out, 16);
    }
    for (; i < n; ++i, p += 2) std::memcpy(p, hex_pairs.digits + 2 * bytes[i], 2);
    return p;
}

inline void append_hex2(std::string& s, std::uint8_t b) {
    s += hex_digits[b >> 4];
    s += hex_digits[b & 0x0F];
}

// Each byte as two digits, back to back.
inline void append_hex(std::string& s, std::string_view bytes) {
    for (char c : bytes) append_hex2(s, static_cast<std::uint8_t>(c));
}

inline std::string hex_of(std::string_view bytes) {
    std::string h;
    h.reserve(bytes.size() * 2);
    append_hex(h, bytes);
    return h;
}

// "%02X" of a 16-bit value: at least two digits, no more than it needs.
inline std::string hex_min2(std::uint16_t v) {
    std::string h;
    if (v > 0xFFF) h += hex_digits[v >> 12];
    if (v > 0xFF) h += hex_digits[(v >> 8) & 0xF];
    append_hex2(h, static_cast<std::uint8_t>(v & 0xFF));
    return h;
}

}  // namespace korvane
