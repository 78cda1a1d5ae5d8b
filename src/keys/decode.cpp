// Stored key values.
//
// Values are big-endian.  A short is its 16-bit pattern with the sign bit
// inverted; a date is the day number (1 = 1 January of year 1, proleptic
// Gregorian) as a 32-bit pattern with the sign bit inverted; a number is the
// IEEE double's pattern with the sign bit set when it was clear, or all bits
// inverted when it was set.  A long integer (and an autoincrement value, and
// a time's milliseconds since midnight) is stored like the short, in 32
// bits; a timestamp like the number; a logical is one byte, 0x80 false and
// 0x81 true.  All-zero bytes are a blank value.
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

const char* field_type_name(std::uint8_t type) {
    switch (type) {
        case field_alpha: return "alpha";
        case field_date: return "date";
        case field_short: return "short";
        case field_long: return "long";
        case field_money: return "money";
        case field_number: return "number";
        case field_logical: return "logical";
        case field_memo: return "memo";
        case field_blob: return "blob";
        case field_formatted_memo: return "formatted_memo";
        case field_ole: return "ole";
        case field_graphic: return "graphic";
        case field_time: return "time";
        case field_timestamp: return "timestamp";
        case field_autoincrement: return "autoincrement";
        case field_bcd: return "bcd";
        case field_bytes: return "bytes";
        default: return nullptr;
    }
}

std::int32_t decode_long(ByteView stored) {
    const std::uint32_t pattern = stored.be32(0);
    if (pattern == 0) return 0;
    const std::uint32_t flipped = pattern ^ 0x80000000u;
    return flipped >= 0x80000000u ? static_cast<std::int32_t>(static_cast<std::int64_t>(flipped) - 0x100000000LL)
                                  : static_cast<std::int32_t>(flipped);
}

int decode_logical(ByteView stored) {
    if (!stored.has(0, 1)) return -1;
    switch (stored.u8(0)) {
        case 0x80: return 0;
        case 0x81: return 1;
        default: return -1;
    }
}

namespace {

constexpr std::int64_t ms_per_day = 86400000;
constexpr std::int32_t last_day_of_9999 = 3652059;  // 31 December 9999

// Day n (1 = 1 January of year 1) as YYYY-MM-DD, by the date decoder; empty
// outside the years 1 to 9999.
std::string iso_day(std::int64_t n) {
    if (n < 1 || n > last_day_of_9999) return std::string();
    const std::uint32_t pattern = static_cast<std::uint32_t>(n) ^ 0x80000000u;
    const std::uint8_t stored[4] = {static_cast<std::uint8_t>(pattern >> 24), static_cast<std::uint8_t>(pattern >> 16),
                                    static_cast<std::uint8_t>(pattern >> 8), static_cast<std::uint8_t>(pattern)};
    std::int16_t month = 0, day = 0, year = 0;
    decode_date(ByteView(stored, sizeof stored), month, day, year);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

// Milliseconds since midnight as HH:MM:SS.mmm.
std::string iso_clock(std::int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(ms / 3600000),
                  static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
    return text;
}

bool all_zero(ByteView b) {
    for (std::size_t i = 0; i < b.size; ++i)
        if (b.data[i] != 0) return false;
    return true;
}

}  // namespace

std::string iso_date(ByteView stored) {
    if (stored.be32(0) == 0) return std::string();
    return iso_day(decode_long(stored));
}

std::string iso_time(ByteView stored) {
    if (stored.be32(0) == 0) return std::string();
    const std::int32_t ms = decode_long(stored);
    if (ms < 0 || ms >= ms_per_day) return std::string();
    return iso_clock(ms);
}

std::string iso_timestamp(ByteView stored) {
    if (stored.be64(0) == 0) return std::string();
    const double v = decode_number(stored);
    // Past this every day number is outside the years 1 to 9999 (and the
    // conversions below stay exact).
    if (!std::isfinite(v) || v < 0 || v >= static_cast<double>(ms_per_day) * (last_day_of_9999 + 1)) return std::string();
    const auto ms = static_cast<std::int64_t>(std::llround(v));
    const std::int64_t day = ms / ms_per_day;
    const std::string date = iso_day(day);
    if (date.empty()) return date;
    return date + "T" + iso_clock(ms % ms_per_day);
}

void fill_key_field(model::KeyField& f, std::string_view name, std::uint8_t type, std::uint8_t size,
                    ByteView value) {
    f.name = name;
    f.type = type;
    f.size = size;
    f.value = value;
    f.type_name = field_type_name(type);
    f.typed = typed_value(type, value);
    f.dumped = false;
    f.text.clear();
    switch (type) {
        case field_alpha: f.text.append(value.text(0, size)); break;
        case field_date: {
            std::int16_t m, d, y;
            decode_date(value, m, d, y);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%02d/%02d/%02d ", m, d, y);
            f.text.append(buf);
            break;
        }
        case field_short: f.text.append(std::to_string(decode_short(value))); break;
        case field_number:
        case field_money: f.text.append(number_text(decode_number(value))); break;
        default: f.dumped = true; break;
    }
}

TypedValue typed_value(std::uint8_t type, ByteView stored) {
    using Form = TypedValue::Form;
    TypedValue v;
    switch (type) {
        case field_alpha:
            if (all_zero(stored)) break;
            v.form = Form::text;
            v.text = stored.sub(0, stored.text_length(0, stored.size));
            break;
        case field_short:
            if (stored.be16(0) == 0) break;
            v.form = Form::integer;
            v.integer = decode_short(stored);
            break;
        case field_long:
        case field_autoincrement:
            if (stored.be32(0) == 0) break;
            v.form = Form::integer;
            v.integer = decode_long(stored);
            break;
        case field_money:
        case field_number:
            if (stored.be64(0) == 0) break;
            v.number = decode_number(stored);
            if (std::isfinite(v.number)) v.form = Form::number;
            break;
        case field_logical: {
            const int b = decode_logical(stored);
            if (b < 0) break;
            v.form = Form::boolean;
            v.boolean = b == 1;
            break;
        }
        case field_date: v.iso = iso_date(stored); break;
        case field_time: v.iso = iso_time(stored); break;
        case field_timestamp: v.iso = iso_timestamp(stored); break;
        default: break;
    }
    if (!v.iso.empty()) v.form = Form::iso;
    return v;
}

}  // namespace korvane
