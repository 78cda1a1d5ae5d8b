// Stored key values: shorts, dates and numbers decoded from their big-endian
// stored forms, and the number text of the group-lock listing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "keys/keys.h"

using korvane::decode_date;
using korvane::decode_number;
using korvane::decode_short;

namespace {

struct Date {
    int month, day, year;
    bool operator==(const Date& o) const { return month == o.month && day == o.day && year == o.year; }
};

std::ostream& operator<<(std::ostream& os, const Date& d) {
    return os << d.month << "/" << d.day << "/" << d.year;
}

template <class Stored>
Date date_of(const Stored& stored) {
    std::int16_t m = -99, d = -99, y = -99;
    decode_date(korvane::ByteView(stored.data(), stored.size()), m, d, y);
    return {m, d, y};
}

// A day number in its stored form: the 32-bit pattern with its top bit flipped.
std::array<std::uint8_t, 4> stored_day(std::int64_t n) {
    const auto w = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) & 0xFFFFFFFFu) ^ 0x80000000u;
    return {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
            static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
}

// The calendar date of day number n (1 = 1 January of year 1), by the era
// method: shift to a calendar that starts on 1 March of year 0, split into
// 400-year eras, then years, then months of March-based years.
Date civil_from_days(std::int64_t n) {
    const std::int64_t z = n + 305;  // day 1 is the 306th day after 1 March 0
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return {static_cast<int>(m), static_cast<int>(d), static_cast<int>(y)};
}

// The day number of a calendar date, counted by hand: whole years, then months.
std::int64_t days_of(int year, int month, int day) {
    auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    static const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::int64_t n = 0;
    for (int y = 1; y < year; ++y) n += leap(y) ? 366 : 365;
    for (int m = 1; m < month; ++m) n += month_days[m - 1] + (m == 2 && leap(year) ? 1 : 0);
    return n + day;
}

// The year estimate the decoder starts from, in exact arithmetic.
std::int64_t estimate(std::int64_t n) { return (n * 400 + 146097) / 146097; }

}  // namespace

TEST(DecodeDate, WorkedExamples) {
    const struct {
        std::vector<std::uint8_t> stored;
        Date want;
    } cases[] = {
        {{0x80, 0x0B, 0x1A, 0x55}, {3, 15, 1993}},
        {{0x80, 0x0B, 0x24, 0x43}, {2, 29, 2000}},
        {{0x80, 0x0B, 0x25, 0x75}, {12, 31, 2000}},
        {{0x80, 0x0A, 0x9B, 0x10}, {1, 1, 1904}},
        {{0x80, 0x00, 0x00, 0x01}, {1, 1, 1}},
        {{0x80, 0x00, 0x00, 0x00}, {12, 31, 0}},  // day 0
        {{0x7F, 0xFF, 0xFF, 0xFF}, {12, 29, 0}},  // day -1: same steps, no calendar date
        {{0x00, 0x00, 0x00, 0x00}, {0, 0, 0}},    // blank
    };
    for (const auto& c : cases) EXPECT_EQ(date_of(c.stored), c.want) << int(c.stored[2]) << " " << int(c.stored[3]);
}

TEST(DecodeDate, EstimateOffByOneYearIsCorrected) {
    // 31 December of these years is estimated one year too high ...
    for (int y : {2000, 2004, 2008, 2037, 2041}) {
        const std::int64_t n = days_of(y, 12, 31);
        ASSERT_EQ(estimate(n), y + 1) << y;
        EXPECT_EQ(date_of(stored_day(n)), (Date{12, 31, y}));
    }
    // ... and 1 January of these one year too low.
    for (int y : {1903, 1904, 1907, 1908}) {
        const std::int64_t n = days_of(y, 1, 1);
        ASSERT_EQ(estimate(n), y - 1) << y;
        EXPECT_EQ(date_of(stored_day(n)), (Date{1, 1, y}));
    }
    // 1900 is not a leap year: its day 60 is 1 March.
    EXPECT_EQ(date_of(stored_day(days_of(1900, 1, 1) + 59)), (Date{3, 1, 1900}));
}

TEST(DecodeDate, EveryDayWhereTheEstimateFitsIn32Bits) {
    // 5,368,343 is the last day number whose N * 400 + 146097 fits in 32 bits.
    const std::int64_t last = 5368343;
    ASSERT_LE(last * 400 + 146097, std::numeric_limits<std::int32_t>::max());
    ASSERT_GT((last + 1) * 400 + 146097, std::numeric_limits<std::int32_t>::max());

    std::int64_t wrong = 0, first_wrong = 0;
    Date first_got{}, first_want{};
    for (std::int64_t n = 1; n <= last; ++n) {
        const Date got = date_of(stored_day(n));
        const Date want = civil_from_days(n);
        if (!(got == want)) {
            if (wrong++ == 0) {
                first_wrong = n;
                first_got = got;
                first_want = want;
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "first at day " << first_wrong << ": " << first_got << ", not " << first_want;
}

TEST(DecodeDate, PastThe32BitRangeTheStepsRunIn64Bits) {
    // Up to the last year a signed 16-bit year holds, 64-bit steps still give
    // the calendar date (the same steps in 32 bits would overflow here).
    const std::int64_t end = days_of(32767, 1, 1) - 1;
    for (std::int64_t n = 5368344; n <= end; n += 997) EXPECT_EQ(date_of(stored_day(n)), civil_from_days(n)) << n;
    EXPECT_EQ(date_of(stored_day(end)), (Date{12, 31, 32766}));

    // Beyond, the results are those of the same steps with 64-bit
    // intermediates and 16-bit results; none of them may overflow.
    const struct {
        std::int64_t n;
        Date want;
    } cases[] = {
        {5368344, {1, 10, 14699}},
        {2147483647, {1, -11278, -18629}},
        {-2147483647, {13, 10913, 18631}},
        {-2147483647 - 1, {0, 0, 0}},  // stored as four zero bytes: blank
        {-5368709, {1, -10, -14698}},
        {-5368710, {1, -11, -14698}},
    };
    for (const auto& c : cases) EXPECT_EQ(date_of(stored_day(c.n)), c.want) << c.n;
}

TEST(DecodeShort, WorkedExamples) {
    const struct {
        std::uint8_t hi, lo;
        int want;
    } cases[] = {
        {0x80, 0x05, 5},     {0x7F, 0xFB, -5}, {0x7F, 0xFF, -1}, {0xFF, 0xFF, 32767},
        {0x00, 0x01, -32767}, {0x80, 0x00, 0},  {0x00, 0x00, 0},
    };
    for (const auto& c : cases) {
        const std::uint8_t stored[2] = {c.hi, c.lo};
        EXPECT_EQ(decode_short(korvane::ByteView(stored, 2)), c.want) << int(c.hi) << " " << int(c.lo);
    }
}

TEST(DecodeNumber, WorkedExamples) {
    const struct {
        std::vector<std::uint8_t> stored;
        double want;
    } cases[] = {
        {{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}, 1.0},
        {{0xC0, 0x04, 0, 0, 0, 0, 0, 0}, 2.5},
        {{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1.0},
        {{0x3F, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -2.5},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, 0.0},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0.0},  // blank
    };
    for (const auto& c : cases) {
        const double got = decode_number(korvane::ByteView(c.stored.data(), c.stored.size()));
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << "zero must be positive";
    }
}

TEST(CalendarHelpers, LeapYearsDaysThroughYearAndMonthEnds) {
    const struct {
        int year, leap;
    } leaps[] = {{1900, 0}, {2000, 1}, {2004, 1}, {2001, 0}, {0, 1}, {-4, 1}, {-100, 0}, {32767, 0}};
    for (const auto& c : leaps) EXPECT_EQ(korvane::is_leap_year(static_cast<std::int16_t>(c.year)), c.leap) << c.year;

    const struct {
        int a;
        std::int32_t days;
    } through[] = {{0, 0}, {1, 365}, {4, 1461}, {100, 36524}, {400, 146097}, {1992, 727563}, {-1, -365}};
    for (const auto& c : through) EXPECT_EQ(korvane::days_through_year(static_cast<std::int16_t>(c.a)), c.days) << c.a;

    // Each row ends the year and steps by the months' lengths.
    const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(korvane::month_end_days[row][0], 0);
        for (int m = 1; m <= 12; ++m)
            EXPECT_EQ(korvane::month_end_days[row][m] - korvane::month_end_days[row][m - 1],
                      lengths[m - 1] + (row == 1 && m == 2 ? 1 : 0))
                << row << " " << m;
    }
}

TEST(NumberText, TrailingZerosAndPointRemoved) {
    const struct {
        double value;
        const char* want;
    } cases[] = {
        {1234.5, "1234.5"},
        {1.0 / 3.0, "0.333333333333333"},
        {-1.0, "-1"},
        {100.0, "100"},
        {2.5, "2.5"},
        {0.0, "0"},
        {0.125, "0.125"},
        {1e-16, "0"},
        // Longer than 43 characters: written whole.
        {-1e43, "-10000000000000000139372116959414099130712064"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(korvane::number_text(c.value), c.want);
    // The largest double has 309 digits before the point.
    EXPECT_EQ(korvane::number_text(std::numeric_limits<double>::max()).size(), 309u);
}

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& hex) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// A typed value as text, for comparing whole tables of cases: null, "s:"
// and the text, "i:" an integer, "n:" a number, "b:" true or false, "t:"
// an ISO form.
std::string typed(std::uint8_t type, const std::string& hex) {
    using Form = korvane::TypedValue::Form;
    const std::vector<std::uint8_t> b = bytes_of(hex);
    const korvane::TypedValue v = korvane::typed_value(type, korvane::ByteView(b.data(), b.size()));
    switch (v.form) {
        case Form::null: return "null";
        case Form::text: return "s:" + std::string(reinterpret_cast<const char*>(v.text.data), v.text.size);
        case Form::integer: return "i:" + std::to_string(v.integer);
        case Form::number: {
            char buf[40];
            std::snprintf(buf, sizeof buf, "n:%.17g", v.number);
            return buf;
        }
        case Form::boolean: return v.boolean ? "b:true" : "b:false";
        case Form::iso: return "t:" + v.iso;
    }
    return "?";
}

}  // namespace

TEST(FieldTypeName, EveryCode) {
    const char* const names[25] = {nullptr, "alpha", "date", "short", "long", "money", "number", nullptr, nullptr,
                                   "logical", nullptr, nullptr, "memo", "blob", "formatted_memo", "ole", "graphic",
                                   nullptr, nullptr, nullptr, "time", "timestamp", "autoincrement", "bcd", "bytes"};
    for (int code = 0; code < 256; ++code) {
        const char* got = korvane::field_type_name(static_cast<std::uint8_t>(code));
        const char* want = code < 25 ? names[code] : nullptr;
        EXPECT_EQ(got ? std::string(got) : "(none)", want ? std::string(want) : "(none)") << code;
    }
}

// Stored forms written out by hand; the real ones are those of real records
// (the long 12 of a real lock file, the timestamp and the price of real tables).
TEST(TypedValue, EveryTypeFromItsStoredForm) {
    const struct {
        int type;
        const char* hex;
        const char* want;
    } cases[] = {
        {1, "534D49544800", "s:SMITH"},
        {1, "41420043", "s:AB"},  // up to the first NUL
        {1, "0000", "null"},
        {1, "", "null"},
        {3, "8007", "i:7"},
        {3, "7FFD", "i:-3"},
        {3, "8000", "i:0"},
        {3, "0000", "null"},
        {4, "8000000C", "i:12"},
        {4, "7FFFFFFF", "i:-1"},
        {4, "FFFFFFFF", "i:2147483647"},
        {4, "00000001", "i:-2147483647"},
        {4, "80000000", "i:0"},
        {4, "00000000", "null"},
        {4, "800000", "null"},  // a byte short
        {22, "800002EB", "i:747"},
        {22, "00000000", "null"},
        {5, "C021FAE147AE147B", "n:8.9900000000000002"},
        {6, "401FFFFFFFFFFFFF", "n:-0.5"},
        {6, "8000000000000000", "n:0"},
        {6, "0000000000000000", "null"},
        {6, "FFF8000000000000", "null"},  // NaN
        {5, "FFF0000000000000", "null"},  // infinity
        {9, "80", "b:false"},
        {9, "81", "b:true"},
        {9, "00", "null"},
        {9, "82", "null"},
        {9, "", "null"},
        {2, "80000001", "t:0001-01-01"},
        {2, "800B3656", "t:2012-10-30"},
        {2, "8037B9DB", "t:9999-12-31"},
        {2, "8037B9DC", "null"},  // year 10000
        {2, "80000000", "null"},  // day 0
        {2, "7FFFFFFF", "null"},
        {2, "FFFFFFFF", "null"},
        {2, "00000000", "null"},
        {20, "80000000", "t:00:00:00.000"},
        {20, "805AF7C7", "t:01:39:21.671"},
        {20, "85265BFF", "t:23:59:59.999"},
        {20, "85265C00", "null"},  // the next day's midnight
        {20, "7FFFFFFF", "null"},  // before midnight
        {20, "00000000", "null"},
        {21, "C2CCE1D859C3E380", "t:2013-08-20T01:39:21.671"},
        {21, "C2CCEE9E09A97700", "t:2017-02-09T21:20:55.022"},
        {21, "C194997000000000", "t:0001-01-01T00:00:00.000"},
        {21, "C194997002666666", "t:0001-01-01T00:00:00.001"},  // to the millisecond
        {21, "C2F1EFAE9730FFF0", "t:9999-12-31T23:59:59.999"},
        {21, "C2F1EFAE97310000", "null"},  // year 10000
        {21, "C194996FFC000000", "null"},  // day 0
        {21, "3E464033FFFFFFFF", "null"},  // before day 0
        {21, "FFE1CCF385EBC8A0", "null"},  // 1e308
        {21, "FFF8000000000000", "null"},
        {21, "0000000000000000", "null"},
        {12, "48656C6C6F", "null"},
        {13, "0102", "null"},
        {14, "01", "null"},
        {15, "01", "null"},
        {16, "01", "null"},
        {23, "C1230000000000000000000000000000000000", "null"},
        {24, "DEADBEEF", "null"},
        {7, "8000000C", "null"},
        {0, "41", "null"},
        {255, "41", "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(typed(static_cast<std::uint8_t>(c.type), c.hex), c.want) << "type " << c.type << ", " << c.hex;
}

TEST(DecodeLong, SignBitInverted) {
    const struct {
        const char* hex;
        std::int32_t want;
    } cases[] = {{"8000000C", 12}, {"80000044", 68}, {"7FFFFFF4", -12}, {"00000001", -2147483647},
                 {"00000000", 0}, {"80", 0}};
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> b = bytes_of(c.hex);
        EXPECT_EQ(korvane::decode_long(korvane::ByteView(b.data(), b.size())), c.want) << c.hex;
    }
}

// A key field is decoded once, by the reader: its type's name, its typed
// value and the text the text report writes (its bytes for the types the
// report dumps).  The group lock's decode fills the same fields again for
// each lock, so one field takes every case in turn, a dumped one between
// two with text: nothing of the one before may stay.
TEST(KeyField, DecodedWithItsReportText) {
    const struct {
        int type;
        int size;
        const char* hex;
        const char* text;  // nullptr: dumped
    } cases[] = {
        {1, 6, "534D49544820", "SMITH "},
        {4, 4, "8000000C", nullptr},
        {1, 4, "41420043", "AB"},
        {2, 4, "800B3656", "10/30/2012 "},
        {24, 3, "010203", nullptr},
        {3, 2, "8007", "7"},
        {3, 2, "7FFD", "-3"},
        {6, 8, "C059000000000000", "100"},
        {5, 8, "C002000000000000", "2.25"},
    };
    korvane::model::KeyField f;
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> b = bytes_of(c.hex);
        const korvane::ByteView value(b.data(), b.size());
        const auto type = static_cast<std::uint8_t>(c.type);
        korvane::fill_key_field(f, "F", type, static_cast<std::uint8_t>(c.size), value);
        EXPECT_EQ(f.name, "F") << c.hex;
        EXPECT_EQ(f.type, type) << c.hex;
        EXPECT_EQ(f.size, c.size) << c.hex;
        EXPECT_EQ(f.value.data, value.data) << c.hex;
        EXPECT_EQ(f.value.size, value.size) << c.hex;
        EXPECT_EQ(f.dumped, c.text == nullptr) << c.hex;
        EXPECT_EQ(f.text, c.text ? c.text : "") << c.hex;
        EXPECT_STREQ(f.type_name, korvane::field_type_name(type)) << c.hex;
        EXPECT_EQ(f.typed.form, korvane::typed_value(type, value).form) << c.hex;
    }
}
