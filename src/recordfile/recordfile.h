// Record-format lock file.
#pragma once

#include <cstdint>

#include "model/reader.h"

namespace korvane {

// The net-file directory text of the record-format stub that current
// versions keep as PARADOX.LCK: it names no network control file.
constexpr const char* newer_format_text = "a newer file format";

// True when a lock file of this first byte and length is in the record format.
bool record_format_bid(std::uint8_t first_byte, std::int64_t length);

// Reads the header's net-file directory and every lock record.
void dump_record_format(model::ReadContext& ctx);

}  // namespace korvane
