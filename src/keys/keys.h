// Key values of a group lock: the decoders of stored values and the listing
// of a group lock's fields.
#pragma once

#include <cstdint>
#include <string>

#include "common/byte_view.h"
#include "common/run_state.h"

namespace korvane {

// Days from the start of the year to the end of month m (row 1: leap years).
extern const std::int16_t month_end_days[2][13];

std::int16_t decode_short(const std::uint8_t* stored);
void decode_date(const std::uint8_t* stored, std::int16_t& month, std::int16_t& day, std::int16_t& year);
double decode_number(const std::uint8_t* stored);
int is_leap_year(std::int16_t year);
std::int32_t days_through_year(std::int16_t a);

// "%.15f" without its trailing zeros and, then, its trailing point.
std::string number_text(double value);

// Writes everything of a group lock that follows its entry prefix.
void list_group_lock(RunState& rs, ByteView entry);

}  // namespace korvane
