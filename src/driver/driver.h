// Command line, start-up, banner, help screen and hex dump.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/byte_view.h"
#include "common/run_state.h"

namespace korvane {

// Runs the whole program once on an argument vector (program name first),
// with standard output and standard error on the given streams.  Returns the
// exit status; keeps no state between calls.
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

void print_banner(RunState& rs);
[[noreturn]] void show_help(RunState& rs);

// Writes length bytes as hexadecimal on the report stream: a short run
// (under 16 bytes) on the current line, a longer one as lines of 16 bytes
// with a text column.
void hex_dump(RunState& rs, std::int16_t length, ByteView bytes, std::int16_t indent);

}  // namespace korvane
