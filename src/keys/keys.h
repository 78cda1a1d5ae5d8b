// Key values of a group lock: the decoders of stored values, and the
// decoding of a group lock's key by the fields of its table's header.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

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

// Field type codes.  Types 5 and 6 are both stored as a double: in real
// tables the prices are of type 5 and the other numbers of type 6.
enum FieldType : std::uint8_t {
    field_alpha = 1,
    field_date = 2,
    field_short = 3,
    field_long = 4,
    field_money = 5,
    field_number = 6,
    field_logical = 9,
    field_memo = 12,
    field_blob = 13,
    field_formatted_memo = 14,
    field_ole = 15,
    field_graphic = 16,
    field_time = 20,
    field_timestamp = 21,
    field_autoincrement = 22,
    field_bcd = 23,
    field_bytes = 24,
};

// The name of a field type ("alpha", "long", "timestamp", ...), or nullptr
// for a code that names no type.
const char* field_type_name(std::uint8_t type);

// A long integer (also an autoincrement value, and a time's milliseconds
// since midnight): its 32-bit pattern with the sign bit inverted; 0 when blank.
std::int32_t decode_long(ByteView stored);

// A logical: 1 for true (0x81), 0 for false (0x80), -1 for a blank value or
// any other byte.
int decode_logical(ByteView stored);

// The ISO 8601 form of a date (YYYY-MM-DD), a time (HH:MM:SS.mmm) or a
// timestamp (YYYY-MM-DDTHH:MM:SS.mmm); empty when the value is blank or has
// no such form: a day outside the years 1 to 9999, a time outside the day,
// a timestamp that is not a finite number.  A timestamp is a number of
// milliseconds: divided by 86,400,000 it gives the day number of the date's
// calendar and the time of that day, kept to the millisecond.
std::string iso_date(ByteView stored);
std::string iso_time(ByteView stored);
std::string iso_timestamp(ByteView stored);

// A stored value as a typed report gives it (see model::TypedValue).
using TypedValue = model::TypedValue;
TypedValue typed_value(std::uint8_t type, ByteView stored);

// A key field with its value decoded, its typed value and its report text,
// into a field that keeps the room of its texts (none of what it held before
// stays).
void fill_key_field(model::KeyField& f, std::string_view name, std::uint8_t type, std::uint8_t size, ByteView value);

// Bytes a value of this type takes from the key.
std::size_t value_width(std::uint8_t type, std::uint8_t size);

// A decoded group lock, with the table headers its field names lie in.
struct GroupLockDecoding {
    TableHeaderCache headers;
    model::GroupLock group;
    std::vector<model::KeyField> fields;   // group.fields' room, reused

    std::set<std::string> cut_names_said;  // table names whose candidates were named
};

// The file beside the lock file of a table whose listed name has eight
// characters and no file of its own: the one .DB file whose name begins
// with it, or empty when none or several do.  Several are named in a notice
// once per table name (said keeps the names already named).
std::string cut_table_file(const model::ReadContext& ctx, const std::string& table_name,
                           std::set<std::string>& said);

// Decodes the group lock entry (from its first byte to the end of its lock
// block) of the table called table_name: its table's header is read from
// the table's .DB file beside the lock file.
void decode_group_lock(const model::ReadContext& ctx, const std::string& table_name, ByteView entry,
                       GroupLockDecoding& out);

}  // namespace korvane
