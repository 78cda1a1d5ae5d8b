// Stored key values.
//
// Values are big-endian.  A short is its 16-bit pattern with the sign bit
// inverted; a date is the day number (1 = 1 January of year 1, proleptic
// Gregorian) as a 32-bit pattern with the sign bit inverted; a number is the
// IEEE double's pattern with the sign bit set when it was clear, or all bits
// inverted when it was set.  All-zero bytes are a blank value.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "keys/keys.h"

namespace korvane {

const std::int16_t month_end_days[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

namespace {

constexpr std::int64_t days_in_400_years = 146097;

// Low 16 bits as a signed number, without relying on signed overflow.
std::int16_t low16(std::int64_t v) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) & 0xFFFFu);
    return static_cast<std::int16_t>(u >= 0x8000u ? static_cast<int>(u) - 0x10000 : static_cast<int>(u));
}

}  // namespace

std::int16_t decode_short(ByteView stored) {
    const std::uint16_t word = stored.be16(0);
    if (word == 0) return 0;
    return low16(word ^ 0x8000u);
}

int is_leap_year(std::int16_t year) {
    return year % 4 == 0 && (year % 400 == 0 || year % 100 != 0) ? 1 : 0;
}

std::int32_t days_through_year(std::int16_t a) {
    return 365 * static_cast<std::int32_t>(a) + a / 4 - a / 100 + a / 400;
}

void decode_date(ByteView stored, std::int16_t& month, std::int16_t& day, std::int16_t& year) {
    const std::uint32_t pattern = stored.be32(0);
    if (pattern == 0) {
        month = day = year = 0;
        return;
    }
    const std::uint32_t flipped = pattern ^ 0x80000000u;
    // The day number as a signed 32-bit value; the estimate below is made in
    // 64 bits, which equals the 32-bit result wherever that does not overflow.
    const std::int64_t n = flipped >= 0x80000000u ? static_cast<std::int64_t>(flipped) - 0x100000000LL
                                                  : static_cast<std::int64_t>(flipped);
    std::int16_t y = low16((n * 400 + days_in_400_years) / days_in_400_years);
    const std::int16_t d = low16(n - days_through_year(low16(y - 1)));
    const std::int16_t* ends = month_end_days[is_leap_year(y)];
    int m = 1;
    while (m <= 12 && ends[m] < d) ++m;
    std::int16_t dd = low16(d - ends[m - 1]);
    if (dd == 0 && m == 1) {
        m = 12;
        dd = 31;
        y = low16(y - 1);
    } else if (m == 13 && dd == 1) {
        m = 1;
        y = low16(y + 1);
    }
    month = static_cast<std::int16_t>(m);
    day = dd;
    year = y;
}

double decode_number(ByteView stored) {
    std::uint64_t pattern = stored.be64(0);
    if (pattern == 0) return 0.0;
    if (pattern & 0x8000000000000000ULL)
        pattern &= ~0x8000000000000000ULL;
    else
        pattern = ~pattern;
    double value;
    std::memcpy(&value, &pattern, sizeof value);
    return value;
}

std::string number_text(double value) {
    // Not every C library spells these alike; the report always does.
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Large enough for "%.15f" of any double (the largest has 309 digits).
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.15f", value);
    std::string text = buf;
    while (text.size() > 1 && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace korvane
