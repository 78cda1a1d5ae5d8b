// The hex dump, called directly with a run state whose report stream is a
// temporary file, so that exactly what it writes can be compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "report/text_report.h"
#include "support/harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Length goes in separately from the view, so a test can ask for fewer bytes than the buffer
// holds. Length and indent are narrowed to 16 bits, so pass only values that fit.
std::string dump(const Bytes& bytes, int length, int indent) {
    return harness::text_written([&](korvane::TextOut& out) {
        korvane::hex_dump(out, static_cast<std::int16_t>(length), korvane::ByteView(bytes.data(), bytes.size()),
                          static_cast<std::int16_t>(indent));
    });
}

// 0x41 ('A') onwards: bytes whose text column is easy to read.
Bytes letters(std::size_t n) {
    // Byte i is 0x41 + i, so 32 bytes end at 0x60. Past 62 bytes the values reach 0x7F, which the
    // text column shows as a dot.
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(0x41 + i));
    return b;
}

const std::string line_of_16 = "41 42 43 44 45 46 47 48   49 4A 4B 4C 4D 4E 4F 50     ABCDEFGH  IJKLMNOP\n";
const std::string empty_cells_8 = "                        ";  // 8 cells of three spaces

TEST(HexDump, LongFormExampleWithUnprintableBytes) {
    Bytes b = letters(16);
    b.insert(b.end(), {0x00, 0x7F, 0x80, 0xFF});
    // 0x7F, 0x80 and 0xFF must come out as two digits each and as dots in the text column.
    EXPECT_EQ(dump(b, 20, 0), line_of_16 +
                                  "00 7F 80 FF                                           ....  \n");
}

TEST(HexDump, ShortFormExampleStaysOnTheCallersLine) {
    const Bytes b{0x43, 0x55, 0x53, 0x54, 0x4E, 0x4F, 0x00, 0x01, 0x02, 0x61, 0x62, 0x63};
    EXPECT_EQ(dump(b, 12, 5), "     43 55 53 54 4E 4F 00 01 02 61 62 63 ");
}

TEST(HexDump, LengthsAroundAndAboveOneLine) {
    struct Case {
        int length;
        std::string expected;
    };
    // The form changes between 15 and 16 bytes: the short one has no text column and no newline.
    // At 17, the second row pads its 7 missing cells with 21 spaces, but its text column is not
    // padded after Q.
    const std::vector<Case> cases = {
        {15, "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F "},
        {16, line_of_16},
        {17, line_of_16 + "51 " + std::string(21, ' ') + "  " + empty_cells_8 + "    " + "Q  \n"},
        {24, line_of_16 + "51 52 53 54 55 56 57 58   " + empty_cells_8 + "    " + "QRSTUVWX  \n"},
        {32, line_of_16 + "51 52 53 54 55 56 57 58   59 5A 5B 5C 5D 5E 5F 60     QRSTUVWX  YZ[\\]^_`\n"},
    };
    const Bytes b = letters(32);
    for (const Case& c : cases) EXPECT_EQ(dump(b, c.length, 0), c.expected) << "length " << c.length;
}

TEST(HexDump, EveryLineOfALongDumpCarriesTheIndent) {
    EXPECT_EQ(dump(letters(17), 17, 5), "     " + line_of_16 + "     51 " + std::string(21, ' ') + "  " +
                                            empty_cells_8 + "    Q  \n");
}

TEST(HexDump, NothingButTheIndentForNoBytes) {
    const Bytes b = letters(4);
    // With no bytes there is no newline either. A negative length counts as zero, and a negative
    // indent writes no spaces.
    EXPECT_EQ(dump(b, 0, 5), "     ");
    EXPECT_EQ(dump(b, -3, 2), "  ");
    EXPECT_EQ(dump(b, 2, -4), "41 42 ");
}

TEST(HexDump, TextColumnShowsOnlyPrintableAsciiAndIsNeverAFormat) {
    // 0x20 and 0x7E are the ends of the printable range, with 0x1F and 0x7F just outside. The %s,
    // %n and %d pairs would be acted on if the text were ever passed as a printf format.
    const Bytes b{0x1F, 0x20, 0x7E, 0x7F, '%', 's', '%', 'n', 0x80, 0xFF, 0x25, 0x64, 0x30, 0x39, 0x0A, 0x0D};
    EXPECT_EQ(dump(b, 16, 0), "1F 20 7E 7F 25 73 25 6E   80 FF 25 64 30 39 0A 0D     . ~.%s%n  ..%d09..\n");
}

}  // namespace
