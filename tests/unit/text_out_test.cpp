// TextOut's hand-written formats against the C library's formatting of the
// same values: every row writes one value both ways and compares the bytes.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/text_out.h"
#include "support/harness.h"

namespace {

using korvane::TextOut;

std::string written(const std::function<void(TextOut&)>& write) { return harness::text_written(write); }

template <class... Args>
std::string formatted(const char* format, Args... args) {
    char buf[128];
    const int n = std::snprintf(buf, sizeof buf, format, args...);
    return std::string(buf, static_cast<std::size_t>(n));
}

struct Case {
    std::string what;
    std::function<void(TextOut&)> write;
    std::string want;
};

std::vector<Case> cases() {
    std::vector<Case> c;
    // "%4d", the session, and "%3d", the table and record numbers.
    for (int v : {0, 7, -7, 99, -99, 999, -999, 1000, -1000, 9999, -9999, 12345, -12345, SHRT_MIN, SHRT_MAX,
                  INT_MIN, INT_MAX}) {
        c.push_back({"%4d " + std::to_string(v), [v](TextOut& o) { o.number(v, 4); }, formatted("%4d", v)});
        c.push_back({"%3d " + std::to_string(v), [v](TextOut& o) { o.number(v, 3); }, formatted("%3d", v)});
        c.push_back({"%d " + std::to_string(v), [v](TextOut& o) { o.number(v); }, formatted("%d", v)});
    }
    // "%02i", a date's month, day and year.
    for (int v : {0, 1, 9, 10, 12, 99, 100, 1999, -1, -9, -10, -99, -100, SHRT_MIN, INT_MIN}) {
        c.push_back({"%02i " + std::to_string(v), [v](TextOut& o) { o.number(v, 2, '0'); }, formatted("%02i", v)});
    }
    // Widths past any number's digits.
    for (int v : {0, 5, -5, INT_MIN}) {
        c.push_back({"%40d " + std::to_string(v), [v](TextOut& o) { o.number(v, 40); }, formatted("%40d", v)});
        c.push_back({"%040d " + std::to_string(v), [v](TextOut& o) { o.number(v, 40, '0'); }, formatted("%040d", v)});
        c.push_back({"%025d " + std::to_string(v), [v](TextOut& o) { o.number(v, 25, '0'); }, formatted("%025d", v)});
    }
    // "%ld" of record numbers, negative ones included, and the extremes.
    for (long v : {0L, 1L, -1L, 42L, -42L, static_cast<long>(INT32_MIN), static_cast<long>(INT32_MAX), LONG_MIN,
                   LONG_MAX}) {
        c.push_back({"%ld " + std::to_string(v), [v](TextOut& o) { o.number(v); }, formatted("%ld", v)});
    }
    for (long long v : {LLONG_MIN, LLONG_MAX, LLONG_MIN + 1}) {
        c.push_back({"%lld " + std::to_string(v), [v](TextOut& o) { o.number(v); }, formatted("%lld", v)});
        c.push_back({"%4lld " + std::to_string(v), [v](TextOut& o) { o.number(v, 4); }, formatted("%4lld", v)});
    }
    // "%-25s", a table name, and "%27s", a field label: shorter, as long
    // and longer than the width.
    const std::vector<std::string> texts{"",      "A", "ORDERS", std::string(24, 'N'), std::string(25, 'N'),
                                         std::string(26, 'N'), std::string(60, 'L')};
    for (const std::string& s : texts) {
        c.push_back({"%-25s of " + std::to_string(s.size()), [s](TextOut& o) { o.padded(s, 25, true); },
                     formatted("%-25s", s.c_str())});
        c.push_back({"%27s of " + std::to_string(s.size()), [s](TextOut& o) { o.padded(s, 27, false); },
                     formatted("%27s", s.c_str())});
    }
    // "%02X", a byte of a dump.
    for (unsigned b : {0x00u, 0x01u, 0x09u, 0x0Au, 0x0Fu, 0x10u, 0x7Fu, 0x80u, 0xA5u, 0xFEu, 0xFFu}) {
        c.push_back({"%02X " + std::to_string(b), [b](TextOut& o) { o.hex2(static_cast<std::uint8_t>(b)); },
                     formatted("%02X", b)});
    }
    return c;
}

TEST(TextOut, FormatsAsTheCLibraryDoes) {
    for (const Case& c : cases()) EXPECT_EQ(written(c.write), c.want) << c.what;
}

// Every digit count's first and last values, both signs, the end of 32
// bits and of the type, in every width and padding the report uses and in
// widths on both sides of a number's length.
std::vector<long long> digit_boundaries() {
    std::vector<long long> v{0, LLONG_MAX, LLONG_MIN, LLONG_MIN + 1, 4294967295LL, 4294967296LL, -4294967295LL,
                             -4294967296LL};
    for (long long p = 10;; p *= 10) {
        for (long long x : {p - 1, p, p + 1}) {
            v.push_back(x);
            v.push_back(-x);
        }
        if (p > LLONG_MAX / 10) break;
    }
    return v;
}

TEST(TextOut, NumbersAtEveryDigitCountAsTheCLibraryDoes) {
    for (long long v : digit_boundaries()) {
        for (int width : {0, 1, 2, 3, 4, 5, 6, 15, 16, 17, 19, 20, 21, 22, 40}) {
            EXPECT_EQ(written([&](TextOut& o) { o.number(v, width); }), formatted("%*lld", width, v))
                << v << " in " << width;
            EXPECT_EQ(written([&](TextOut& o) { o.number(v, width, '0'); }), formatted("%0*lld", width, v))
                << v << " in " << width << " with zeros";
        }
    }
}

TEST(TextOut, NumbersAcrossTheEndOfTheBuffer) {
    // A number that starts anywhere in the buffer's last 48 bytes, so that
    // it fits, just fits or does not fit in what is left of the buffer.
    for (int room = 0; room <= 48; ++room) {
        for (long long v : {0LL, 7LL, -42LL, 12345LL, LLONG_MIN}) {
            for (int width : {0, 4, 16, 30}) {
                const std::string lead(TextOut::capacity - static_cast<std::size_t>(room), 'x');
                const std::string got = written([&](TextOut& o) {
                    o.text(lead);
                    o.number(v, width, width == 30 ? '0' : ' ');
                    o.put('|');
                });
                const std::string want = lead + formatted(width == 30 ? "%0*lld|" : "%*lld|", width, v);
                EXPECT_EQ(got, want) << v << " in " << width << " with " << room << " bytes left";
            }
        }
    }
}

TEST(TextOut, ALongRunLeavesInOrderAcrossItsBuffers) {
    // More than two buffers' worth, in pieces that straddle their ends.
    std::string want;
    for (int i = 0; i < 30000; ++i)
        want += formatted("%4d|%-25s|%02X\n", i - 15000, "T", static_cast<unsigned>(i & 0xFF));
    const std::string got = written([](TextOut& o) {
        for (int i = 0; i < 30000; ++i) {
            o.number(i - 15000, 4);
            o.put('|');
            o.padded("T", 25, true);
            o.put('|');
            o.hex2(static_cast<std::uint8_t>(i & 0xFF));
            o.line_end();
        }
    });
    ASSERT_GT(want.size(), 2 * TextOut::capacity);
    EXPECT_EQ(got, want);
}

}  // namespace

#ifndef _WIN32
// A stream that takes every write into its own buffer and fails only when
// that buffer is flushed at the end (a small text to /dev/full through a
// fully buffered stream): the failure is kept, with its reason.
TEST(TextOut, AFailureOnlyAtTheFinalFlushIsKept) {
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full to write to";
    static char buffer[BUFSIZ];
    ASSERT_EQ(std::setvbuf(full, buffer, _IOFBF, sizeof buffer), 0);
    {
        TextOut out(full, false);
        out.text("A short report.");
        out.line_end();
        out.drain();
        EXPECT_TRUE(out.ok()) << "the stream's buffer took the line";
        out.flush();
        EXPECT_FALSE(out.ok());
        EXPECT_EQ(out.error(), ENOSPC);
    }
    std::fclose(full);
}
#endif
