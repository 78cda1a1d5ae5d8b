// Command line, start-up, the banner and the help screen.
#pragma once

#include <cstdio>

namespace korvane {

namespace watch {
class Clock;
}

// Runs the whole program once on an argument vector (program name first),
// with standard output and standard error on the given streams.  Returns the
// exit status; keeps no state between calls.  pipe_closed, when given, is
// set when standard output was a pipe whose reader had gone: the run then
// ended quietly, and a process ends as the signal of a closed pipe would end it.
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err, bool* pipe_closed = nullptr);

// The same, with the clock and sleep of --watch given (tests run a watch
// in-process on a clock of their own).
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err, watch::Clock& clock);

}  // namespace korvane
