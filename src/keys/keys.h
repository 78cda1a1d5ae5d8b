// Key values of a group lock: the decoders of stored values, and the
// decoding of a group lock's key by the fields of its table's header.
#pragma once

#include <cstdint>
#include <string>

#include "common/byte_view.h"
#include "dbheader/table_header.h"
#include "model/reader.h"

namespace korvane {

// Days from the start of the year to the end of month m (row 1: leap years).
extern const std::int16_t month_end_days[2][13];

// Each reads its fixed width from the start of the view (2, 4 or 8 bytes);
// a byte the view does not hold makes the value blank.
std::int16_t decode_short(ByteView stored);
void decode_date(ByteView stored, std::int16_t& month, std::int16_t& day, std::int16_t& year);
double decode_number(ByteView stored);
int is_leap_year(std::int16_t year);
std::int32_t days_through_year(std::int16_t a);

// "%.15f" without its trailing zeros and, then, its trailing point.
std::string number_text(double value);

// Field type codes.
enum FieldType : std::uint8_t {
    field_alpha = 1,
    field_date = 2,
    field_short = 3,
    field_number = 5,
    field_money = 6,
};

// Bytes a value of this type takes from the key.
std::size_t value_width(std::uint8_t type, std::uint8_t size);

// A decoded group lock, with the table headers its field names lie in.
struct GroupLockDecoding {
    TableHeaderCache headers;
    model::GroupLock group;
};

// Decodes the group lock entry (from its first byte to the end of its lock
// block) of the table called table_name: its table's header is read from
// the table's .DB file beside the lock file.
void decode_group_lock(const model::ReadContext& ctx, const std::string& table_name, ByteView entry,
                       GroupLockDecoding& out);

}  // namespace korvane
