// The user table and its loader from the network control file.
#pragma once

#include <cstdint>

#include "common/run_state.h"

namespace korvane {

// Fills the user table from PDOXUSRS.NET (or PARADOX.NET) in net_dir; reports
// what went wrong on standard output and always returns.
void load_user_table(RunState& rs);

// The name of slot slot_index when it is in range, not empty and holds the
// given session; nullptr otherwise.
const char* find_user_name(const RunState& rs, std::int16_t slot_index, std::int16_t session);

}  // namespace korvane
