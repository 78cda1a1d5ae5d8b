// Bounded, read-only view over a run of bytes.
//
// Every number Korvane takes from a file goes through one of these readers.
// Two behaviours for bytes the view does not hold: the plain readers yield 0
// for a value that is not wholly inside the view, and callers that need to
// know test has() (or use the try_ readers, which say whether the value was
// there); the _padded readers take each missing byte as zero, for fields of
// a record that the file holds only in part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane {

struct ByteView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    ByteView() = default;
    ByteView(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}

    // True when the len bytes at off lie inside the view; written so that
    // off + len can never overflow.
    bool has(std::size_t off, std::size_t len) const {
        return len <= size && off <= size - len;
    }

    std::uint8_t u8(std::size_t off) const { return has(off, 1) ? data[off] : 0; }
    std::int8_t s8(std::size_t off) const { return static_cast<std::int8_t>(u8(off)); }

    std::uint16_t le16(std::size_t off) const {
        if (!has(off, 2)) return 0;
        return static_cast<std::uint16_t>(data[off] | (data[off + 1] << 8));
    }
    std::int16_t sle16(std::size_t off) const { return static_cast<std::int16_t>(le16(off)); }

    // Each byte past the end counts as zero.
    std::uint16_t le16_padded(std::size_t off) const {
        return static_cast<std::uint16_t>(u8(off) | (u8(off + 1) << 8));
    }

    std::uint32_t le32(std::size_t off) const {
        if (!has(off, 4)) return 0;
        return static_cast<std::uint32_t>(data[off]) |
               (static_cast<std::uint32_t>(data[off + 1]) << 8) |
               (static_cast<std::uint32_t>(data[off + 2]) << 16) |
               (static_cast<std::uint32_t>(data[off + 3]) << 24);
    }
    std::int32_t sle32(std::size_t off) const { return static_cast<std::int32_t>(le32(off)); }

    std::uint16_t be16(std::size_t off) const {
        if (!has(off, 2)) return 0;
        return static_cast<std::uint16_t>((data[off] << 8) | data[off + 1]);
    }
    std::uint32_t be32(std::size_t off) const {
        if (!has(off, 4)) return 0;
        return (static_cast<std::uint32_t>(data[off]) << 24) |
               (static_cast<std::uint32_t>(data[off + 1]) << 16) |
               (static_cast<std::uint32_t>(data[off + 2]) << 8) |
               static_cast<std::uint32_t>(data[off + 3]);
    }
    std::uint64_t be64(std::size_t off) const {
        if (!has(off, 8)) return 0;
        return (static_cast<std::uint64_t>(be32(off)) << 32) | be32(off + 4);
    }

    // The part of the view from off on, at most len bytes (clamped to the end).
    ByteView sub(std::size_t off, std::size_t len = SIZE_MAX) const {
        if (off >= size) return ByteView(data + size, 0);
        std::size_t rest = size - off;
        return ByteView(data + off, len < rest ? len : rest);
    }

    // Zero-terminated text at off: ends at its first NUL, at the end of the
    // view, or after max_len bytes, whichever comes first.
    std::size_t text_length(std::size_t off, std::size_t max_len) const {
        std::size_t n = 0;
        while (n < max_len && has(off + n, 1) && data[off + n] != 0) ++n;
        return n;
    }

    // That text, as a string.
    std::string text(std::size_t off, std::size_t max_len) const {
        const ByteView field = sub(off, max_len);
        return std::string(reinterpret_cast<const char*>(field.data), field.text_length(0, max_len));
    }
};

}  // namespace korvane
