// Command line, start-up, the banner and the help screen.
#pragma once

#include <cstdio>

namespace korvane {

// Runs the whole program once on an argument vector (program name first),
// with standard output and standard error on the given streams.  Returns the
// exit status; keeps no state between calls.
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace korvane
