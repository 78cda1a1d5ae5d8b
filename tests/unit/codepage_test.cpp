// Code page conversion to UTF-8 (the tables, and the host's converter for
// the double-byte code pages) and the UTF-8 clean-up of host names.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/codepage.h"
#include "platform/platform.h"

#if !defined(_WIN32) && defined(__has_include)
#if __has_include(<iconv.h>)
#include <iconv.h>
#define KORVANE_TEST_ICONV 1
#endif
#endif

using korvane::codepage_known;
using korvane::HostCodepages;
using korvane::UsingHostCodepages;
using korvane::is_ascii;
using korvane::sanitize_utf8;
using korvane::to_utf8;

namespace {

const std::vector<int> all_codepages = {437, 850, 852, 855, 857, 866, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257};

const std::string replacement = "\xEF\xBF\xBD";

// The number of code points of s when it is valid UTF-8 (shortest forms
// only, no surrogates, nothing above U+10FFFF), or -1 when it is not.
long utf8_length(const std::string& s) {
    long count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0, least = 0;
        if (b < 0x80) { len = 1; cp = b; }
        else if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1Fu; least = 0x80; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0Fu; least = 0x800; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07u; least = 0x10000; }
        else return -1;
        if (s.size() - i < len) return -1;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return -1;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        if (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return -1;
        i += len;
    }
    return count;
}

std::string byte(int b) { return std::string(1, static_cast<char>(b)); }

struct CharCase {
    int codepage;
    int byte;
    const char* utf8;
};

const CharCase char_cases[] = {
    {1252, 0x80, "\xE2\x82\xAC"},  // €
    {1252, 0xE9, "\xC3\xA9"},      // é
    {1252, 0x9F, "\xC5\xB8"},      // Ÿ
    {1252, 0x81, "\xEF\xBF\xBD"},  // undefined
    {1252, 0x8D, "\xEF\xBF\xBD"},
    {1252, 0x8F, "\xEF\xBF\xBD"},
    {1252, 0x90, "\xEF\xBF\xBD"},
    {1252, 0x9D, "\xEF\xBF\xBD"},
    {1251, 0xC0, "\xD0\x90"},      // А
    {1251, 0xFF, "\xD1\x8F"},      // я
    {1255, 0xE0, "\xD7\x90"},      // א
    {437, 0x82, "\xC3\xA9"},       // é
    {437, 0xB0, "\xE2\x96\x91"},   // ░
    {437, 0xE1, "\xC3\x9F"},       // ß
    {437, 0xFF, "\xC2\xA0"},       // no-break space
    {866, 0x80, "\xD0\x90"},       // А
    {866, 0xF0, "\xD0\x81"},       // Ё
    {850, 0xD5, "\xC4\xB1"},       // ı
    {1253, 0xC1, "\xCE\x91"},      // Α
    {1256, 0xC7, "\xD8\xA7"},      // ا
    {1257, 0xC0, "\xC4\x84"},      // Ą
    {852, 0xA5, "\xC4\x85"},       // ą
    {855, 0x80, "\xD1\x92"},       // ђ
    {857, 0x8D, "\xC4\xB1"},       // ı
    {1250, 0x8A, "\xC5\xA0"},      // Š
    {1254, 0xD0, "\xC4\x9E"},      // Ğ
};

TEST(CodePage, KnownCharacters) {
    for (const CharCase& c : char_cases)
        EXPECT_EQ(to_utf8(byte(c.byte), c.codepage), c.utf8)
            << "cp" << c.codepage << " byte 0x" << std::hex << c.byte;
}

TEST(CodePage, KnownCodePages) {
    // Without the host's converter the code pages known are those with a
    // table: these, and no other number a code page can have.
    std::vector<int> known;
    for (int cp = 0; cp <= 65535; ++cp)
        if (codepage_known(cp)) known.push_back(cp);
    EXPECT_EQ(known, all_codepages);
    for (int cp : all_codepages) EXPECT_TRUE(codepage_known(cp)) << cp;
    for (int cp : {0, -1, 1, 65001, 1258, 874, 28591}) EXPECT_FALSE(codepage_known(cp)) << cp;
}

TEST(CodePage, AsciiUnchanged) {
    std::string ascii;
    for (int b = 0; b < 0x80; ++b) ascii += byte(b);
    for (int cp : all_codepages) EXPECT_EQ(to_utf8(ascii, cp), ascii) << cp;
    EXPECT_EQ(to_utf8(ascii, 9999), ascii);
    EXPECT_EQ(to_utf8("", 1252), "");
}

TEST(CodePage, MixedText) {
    EXPECT_EQ(to_utf8("Caf\xE9 \x80 5", 1252), "Caf\xC3\xA9 \xE2\x82\xAC 5");
    EXPECT_EQ(to_utf8(std::string("a\0\x81z", 4), 1252), std::string("a\0", 2) + replacement + "z");
}

TEST(CodePage, UnknownCodePageLeavesOnlyAscii) {
    EXPECT_EQ(to_utf8("A\x80\xFF" "B", 9999), "A" + replacement + replacement + "B");
    EXPECT_EQ(to_utf8("\xE9", 0), replacement);
}

// Every byte of every code page: one code point each, valid UTF-8, and the
// bytes 0x80-0xFF never come out as ASCII.
TEST(CodePage, EveryByteValidUtf8) {
    std::string all;
    for (int b = 0; b < 0x100; ++b) all += byte(b);
    for (int cp : all_codepages) {
        EXPECT_EQ(utf8_length(to_utf8(all, cp)), 256) << "cp" << cp;
        for (int b = 0x80; b < 0x100; ++b) {
            const std::string one = to_utf8(byte(b), cp);
            EXPECT_GE(one.size(), 2u) << "cp" << cp << " byte 0x" << std::hex << b;
            EXPECT_EQ(utf8_length(one), 1) << "cp" << cp << " byte 0x" << std::hex << b;
        }
    }
    EXPECT_EQ(utf8_length(to_utf8(all, 9999)), 256);
}

// A code point below U+10000 as UTF-8, written here independently of the
// converter under test.
std::string encoded(std::uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 + cp / 64);
        s += static_cast<char>(0x80 + cp % 64);
    } else {
        s += static_cast<char>(0xE0 + cp / 4096);
        s += static_cast<char>(0x80 + cp / 64 % 64);
        s += static_cast<char>(0x80 + cp % 64);
    }
    return s;
}

// The single code point of the valid UTF-8 s (checked by the caller).
std::uint32_t decoded(const std::string& s) {
    const auto b = [&s](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
    if (s.size() == 1) return b(0);
    if (s.size() == 2) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
}

// The encoder at the edges of its forms: the independent encoder above
// agrees with the known forms of U+007F, U+0080, U+07FF, U+0800 and
// U+FFFF, and the characters of the tables nearest those edges (on both
// sides of the one- to two-byte edge and of the two- to three-byte one,
// and the highest, U+FFFD of an undefined byte) come out in those forms.
TEST(CodePage, EncoderAtTheEdgesOfItsForms) {
    EXPECT_EQ(encoded(0x7F), "\x7F");
    EXPECT_EQ(encoded(0x80), "\xC2\x80");
    EXPECT_EQ(encoded(0x7FF), "\xDF\xBF");
    EXPECT_EQ(encoded(0x800), "\xE0\xA0\x80");
    EXPECT_EQ(encoded(0xFFFF), "\xEF\xBF\xBF");
    EXPECT_EQ(to_utf8("\x7F", 1252), "\x7F");

    struct Nearest {
        std::uint32_t cp;
        int codepage, byte;
    };
    Nearest lowest_two{0xFFFF, 0, 0}, highest_two{0, 0, 0}, lowest_three{0xFFFF, 0, 0}, highest_three{0, 0, 0};
    for (int cp : all_codepages)
        for (int b = 0x80; b < 0x100; ++b) {
            const std::string out = to_utf8(byte(b), cp);
            ASSERT_EQ(utf8_length(out), 1) << "cp" << cp << " byte 0x" << std::hex << b;
            const std::uint32_t c = decoded(out);
            EXPECT_EQ(out, encoded(c)) << "cp" << cp << " byte 0x" << std::hex << b;
            const Nearest here{c, cp, b};
            if (c < 0x800) {
                if (c < lowest_two.cp) lowest_two = here;
                if (c > highest_two.cp) highest_two = here;
            } else {
                if (c < lowest_three.cp) lowest_three = here;
                if (c > highest_three.cp) highest_three = here;
            }
        }
    // The edges the tables reach: U+00A0 (no table holds a C1 control),
    // the last Hebrew and Arabic letters below U+0800, the general
    // punctuation above it, and U+FFFD.
    EXPECT_EQ(lowest_two.cp, 0xA0u);
    EXPECT_GE(highest_two.cp, 0x600u);
    EXPECT_LE(lowest_three.cp, 0x2013u);
    EXPECT_EQ(highest_three.cp, 0xFFFDu);
    for (const Nearest& n : {lowest_two, highest_two, lowest_three, highest_three})
        EXPECT_EQ(to_utf8(byte(n.byte), n.codepage), encoded(n.cp))
            << "U+" << std::hex << n.cp << " (cp" << std::dec << n.codepage << " byte 0x" << std::hex << n.byte << ")";
    EXPECT_EQ(to_utf8(byte(highest_two.byte), highest_two.codepage).size(), 2u);
    EXPECT_EQ(to_utf8(byte(lowest_three.byte), lowest_three.codepage).size(), 3u);
}

#ifdef KORVANE_TEST_ICONV
// One byte of a code page as the C library's converter has it: the UTF-8
// of its character, or U+FFFD when the converter rejects the byte; empty
// when the converter lacks the code page.
std::string iconv_character(int codepage, int b, bool& has_page) {
    const std::string name = "CP" + std::to_string(codepage);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    has_page = cd != reinterpret_cast<iconv_t>(-1);
    if (!has_page) return "";
    char in[1] = {static_cast<char>(b)};
    char out[16] = {};
    char* inp = in;
    char* outp = out;
    std::size_t inleft = 1, outleft = sizeof out;
    std::string result;
    if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<std::size_t>(-1) ||
        iconv(cd, nullptr, nullptr, &outp, &outleft) == static_cast<std::size_t>(-1))  // a held character
        result = replacement;
    else
        result.assign(out, static_cast<std::size_t>(outp - out));
    iconv_close(cd);
    return result;
}
#endif

// Every table against an independent converter (the C library's iconv):
// all 128 upper bytes of each code page, one at a time.  A code page the
// converter lacks is skipped, saying so.
TEST(CodePage, EveryTableAgreesWithTheCLibrary) {
#ifndef KORVANE_TEST_ICONV
    GTEST_SKIP() << "no iconv on this host to compare the tables with";
#else
    std::string lacking;
    for (int cp : all_codepages) {
        bool has_page = false;
        iconv_character(cp, 0x80, has_page);
        if (!has_page) {
            lacking += " cp" + std::to_string(cp);
            continue;
        }
        for (int b = 0x80; b < 0x100; ++b)
            EXPECT_EQ(to_utf8(byte(b), cp), iconv_character(cp, b, has_page))
                << "cp" << cp << " byte 0x" << std::hex << b;
    }
    if (!lacking.empty()) GTEST_SKIP() << "iconv lacks" << lacking << " (the other tables were compared)";
#endif
}

TEST(CodePage, IsAscii) {
    EXPECT_TRUE(is_ascii(""));
    EXPECT_TRUE(is_ascii(std::string("a\0\x7F", 3)));
    EXPECT_FALSE(is_ascii("abc\x80"));
    EXPECT_FALSE(is_ascii("\xFF"));
}

std::string r(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += replacement;
    return s;
}

struct SanitizeCase {
    std::string in, out;
};

const SanitizeCase sanitize_cases[] = {
    {"", ""},
    {"plain.db", "plain.db"},
    {"\xC3\xA9", "\xC3\xA9"},                      // é
    {"\xE2\x82\xAC", "\xE2\x82\xAC"},              // €
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // 😀
    {"\xED\x9F\xBF", "\xED\x9F\xBF"},              // U+D7FF, below the surrogates
    {"\xEE\x80\x80", "\xEE\x80\x80"},              // U+E000, above them
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},      // U+10FFFF
    {"\x80", r(1)},                                // lone continuation byte
    {"a\xBF" "b", "a" + r(1) + "b"},
    {"\xE2\x82", r(2)},                            // truncated
    {"\xE2\x82" "A", r(2) + "A"},
    {"\xF0\x9F\x98", r(3)},
    {"\xC3", r(1)},
    {"\xC0\x80", r(2)},                            // overlong
    {"\xC1\xBF", r(2)},
    {"\xE0\x9F\xBF", r(3)},
    {"\xF0\x8F\xBF\xBF", r(4)},
    {"\xED\xA0\x80", r(3)},                        // surrogates
    {"\xED\xBF\xBF", r(3)},
    {"\xF4\x90\x80\x80", r(4)},                    // above U+10FFFF
    {"\xF5\x80\x80\x80", r(4)},
    {"\xFE\xFF", r(2)},
    {"\xC3\xA9\x80\xE2\x82\xAC", "\xC3\xA9" + r(1) + "\xE2\x82\xAC"},
    {"x\xE9y\xF0\x9F\x98\x80", "x" + r(1) + "y\xF0\x9F\x98\x80"},
};

TEST(Utf8, Sanitize) {
    for (const SanitizeCase& c : sanitize_cases) EXPECT_EQ(sanitize_utf8(c.in), c.out) << c.in;
}

// Against the validator: every string of up to two bytes, and every lead
// byte with every second byte before continuation bytes.  Valid strings
// stay as they are; anything else comes out valid.
TEST(Utf8, SanitizeAgreesWithValidator) {
    std::vector<std::string> inputs;
    for (int a = 0; a < 0x100; ++a) {
        inputs.push_back(byte(a));
        for (int b = 0; b < 0x100; ++b) {
            inputs.push_back(byte(a) + byte(b));
            if (a >= 0xE0) inputs.push_back(byte(a) + byte(b) + "\x80\x80");
        }
    }
    for (const std::string& in : inputs) {
        const std::string out = sanitize_utf8(in);
        if (utf8_length(in) >= 0)
            ASSERT_EQ(out, in);
        else
            ASSERT_GE(utf8_length(out), 0) << in;
    }
}

TEST(Utf8, ConvertedTextNeedsNoSanitizing) {
    std::string all;
    for (int b = 0; b < 0x100; ++b) all += byte(b);
    for (int cp : all_codepages) {
        const std::string utf8 = to_utf8(all, cp);
        EXPECT_EQ(sanitize_utf8(utf8), utf8) << "cp" << cp;
    }
}

// ---- The host's converter: the double-byte code pages ---------------------
//
// The expected texts are Python's codecs' decoding of the same bytes (an
// implementation of its own, neither glibc's nor Windows's); the bytes are
// ones both hosts and Python agree on.  A character cut short or a byte that
// begins none is one U+FFFD, and the next character begins at the byte
// after it.

struct HostCase {
    int codepage;
    std::string bytes;
    std::string utf8;
};

const std::string fffd = replacement;

const std::vector<HostCase> host_cases = {
    // 932, Japanese (Shift JIS as Windows has it)
    {932, "\x82\xA0", "\xE3\x81\x82"},                              // あ
    {932, "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},          // 日本
    {932, "\xB1", "\xEF\xBD\xB1"},                                  // half-width ｱ: one byte
    {932, "\x81\x5F", "\xEF\xBC\xBC"},                              // ＼
    {932, "A\x82", "A" + fffd},                                       // a lead byte at the end
    {932, "\x82\x20" "B", fffd + " B"},                               // a lead byte before no trail byte
    // 936, Simplified Chinese (GBK)
    {936, "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},          // 中文
    {936, "\xD6", fffd},
    {936, "\xD6\x20\xCE\xC4", fffd + " \xE6\x96\x87"},
    // 949, Korean (Unified Hangul Code)
    {949, "\xC7\xD1\xB1\xDB", "\xED\x95\x9C\xEA\xB8\x80"},          // 한글
    {949, "\xC8\xEC", "\xED\x9D\xA0"},                              // 흠
    {949, "\xBE\xC6\xB6\xF8 AED", "\xEC\x95\x84\xEB\x9E\x8D AED"},  // 아랍
    {949, "\xC7", fffd},
    {949, "\xC7\xD1\xB1", "\xED\x95\x9C" + fffd},
    {949, std::string("\xC7\0x", 3), fffd + std::string("\0x", 2)},  // NUL is no trail byte
    {949, "\xFF", fffd},                                             // no character at all
    // 950, Traditional Chinese (Big5)
    {950, "\xA4\xA4\xA4\xE5", "\xE4\xB8\xAD\xE6\x96\x87"},          // 中文
    {950, "\xA4", fffd},
    {950, "\xA4\x20" "1", fffd + " 1"},
};

const int double_byte_codepages[] = {932, 936, 949, 950};

class HostCodePage : public ::testing::Test {
protected:
    std::unique_ptr<HostCodepages> host = korvane::platform::host_codepages();
};

// Every double-byte code page tested: skipped, saying so, where the host's
// converter lacks one (glibc without its gconv modules).
#define KORVANE_NEEDS_HOST_CODEPAGE(cp) \
    if (!host->converts(cp)) GTEST_SKIP() << "the host's converter has no code page " << (cp)

TEST_F(HostCodePage, DoubleByteTexts) {
    for (int cp : double_byte_codepages) KORVANE_NEEDS_HOST_CODEPAGE(cp);
    const UsingHostCodepages lent(*host);
    for (const HostCase& c : host_cases) {
        EXPECT_TRUE(codepage_known(c.codepage)) << c.codepage;
        EXPECT_EQ(to_utf8(c.bytes, c.codepage), c.utf8) << "cp" << c.codepage << " " << c.bytes;
    }
}

// Known while the run's converter is lent, and then only: a code page the
// host does not have, the numbers that are not code pages, and one whose
// bytes 0x00-0x7F are not ASCII (EBCDIC) stay unknown.
TEST_F(HostCodePage, KnownWhileLent) {
    KORVANE_NEEDS_HOST_CODEPAGE(949);
    EXPECT_FALSE(codepage_known(949));
    {
        const UsingHostCodepages lent(*host);
        EXPECT_TRUE(codepage_known(949));
        for (int cp : {0, -1, 1, 2, 3, 42, 999, 1200, 1201, 65000, 65536, 500, 37})
            EXPECT_FALSE(codepage_known(cp)) << cp;
        // The tables stay the tables.
        EXPECT_EQ(to_utf8("\x80", 1252), "\xE2\x82\xAC");
    }
    EXPECT_FALSE(codepage_known(949));
    EXPECT_EQ(to_utf8("\xC7\xD1", 949), fffd + fffd);
}

// Any bytes: every string of one and two bytes that begins with a byte
// above 0x7F comes out valid UTF-8, one or two characters; each is
// converted from a buffer of its own exact size, so that a read beyond it
// is a fault under the sanitizers and valgrind.  And every host gives the
// same texts: a digest of them all is the same on Linux (glibc) and on
// Windows (under Wine too).
TEST_F(HostCodePage, AnyBytesTheSameOnEveryHost) {
    const struct {
        int codepage;
        std::uint64_t digest;
    } pages[] = {
        {932, 0x2290266116C4E040u},
        {936, 0x47CD00DC94DE187Bu},
        {949, 0x6F023BE85368A8A6u},
        {950, 0x3BC70C603C26A441u},
    };
    UsingHostCodepages lent(*host);
    for (const auto& page : pages) {
        const int cp = page.codepage;
        KORVANE_NEEDS_HOST_CODEPAGE(cp);
        std::uint64_t digest = 0xCBF29CE484222325u;  // FNV-1a
        const auto add = [&digest](const std::string& s) {
            for (const char c : s) digest = (digest ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
            digest = (digest ^ 0xFFu) * 0x100000001B3u;
        };
        for (int a = 0x80; a < 0x100; ++a) {
            {
                const std::unique_ptr<char[]> one(new char[1]{static_cast<char>(a)});
                const std::string out = lent.to_utf8(std::string_view(one.get(), 1), cp);
                ASSERT_EQ(utf8_length(out), 1) << "cp" << cp << " " << a;
                add(out);
            }
            for (int b = 0; b < 0x100; ++b) {
                const std::unique_ptr<char[]> two(new char[2]{static_cast<char>(a), static_cast<char>(b)});
                const std::string out = lent.to_utf8(std::string_view(two.get(), 2), cp);
                const long n = utf8_length(out);
                ASSERT_GE(n, 1) << "cp" << cp << " " << a << " " << b;
                ASSERT_LE(n, 2) << "cp" << cp << " " << a << " " << b;
                add(out);
            }
        }
        EXPECT_EQ(digest, page.digest) << "cp" << cp << " digest 0x" << std::hex << digest;
    }
}

}  // namespace
