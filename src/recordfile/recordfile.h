// Record-format lock file.
#pragma once

#include "common/run_state.h"

namespace korvane {

// Writes the header's net-file directory and every lock record.
void dump_record_format(RunState& rs);

}  // namespace korvane
