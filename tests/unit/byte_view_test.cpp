// The bounds of a view over part of a buffer: a value, a part or a text
// that reaches past the view's end is not taken from the bytes beyond it,
// even where the buffer has them.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/byte_view.h"

using korvane::ByteView;

TEST(ByteView, NothingIsReadPastTheEndOfTheView) {
    const std::uint8_t buffer[12] = {1, 2, 3, 4, 5, 6, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0};
    const ByteView v(buffer, 6);  // the bytes from 0xAA on lie outside it
    // A value wholly inside is read; one that reaches past the end is 0.
    const struct {
        std::size_t off;
        std::uint32_t le32, be32;
        std::uint16_t le16;
    } reads[] = {
        {0, 0x04030201u, 0x01020304u, 0x0201}, {2, 0x06050403u, 0x03040506u, 0x0403},
        {3, 0, 0, 0x0504},                      {5, 0, 0, 0},
        {6, 0, 0, 0},                           {SIZE_MAX - 1, 0, 0, 0},
    };
    for (const auto& r : reads) {
        EXPECT_EQ(v.le32(r.off), r.le32) << r.off;
        EXPECT_EQ(v.sle32(r.off), static_cast<std::int32_t>(r.le32)) << r.off;
        EXPECT_EQ(v.be32(r.off), r.be32) << r.off;
        EXPECT_EQ(v.le16(r.off), r.le16) << r.off;
    }
    EXPECT_EQ(v.be64(0), 0u);
    // A part from past the end is empty, and begins at the end.
    for (std::size_t off : {6u, 7u, 100u}) {
        const ByteView part = v.sub(off, 2);
        EXPECT_EQ(part.size, 0u) << off;
        EXPECT_EQ(part.data, buffer + 6) << off;
        EXPECT_EQ(v.sub(off).size, 0u) << off;
    }
    EXPECT_EQ(v.sub(4).size, 2u);
    EXPECT_EQ(v.sub(4, 1).size, 1u);
    // A text with no NUL in the view ends at the view's end.
    EXPECT_EQ(v.text_length(0, 100), 6u);
    EXPECT_EQ(v.text_length(4, 100), 2u);
    EXPECT_EQ(v.text_length(4, 1), 1u);
    EXPECT_EQ(v.text_length(6, 100), 0u);
}
