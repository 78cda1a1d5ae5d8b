// The one way a run ends early: every fatal failure throws a ProgramExit,
// which unwinds to the driver and nothing else catches.  So the whole
// program can run many times in one process, in a test or a fuzzer.
#pragma once

#include <string>

namespace korvane {

// Exit statuses.
constexpr int status_complete = 0;  // the report was written to its end
constexpr int status_help = 1;      // the help screen, or a file that would not open
constexpr int status_damaged = 2;   // the lock file could not be reported to its end

struct ProgramExit {
    int status = status_complete;
    std::string message;  // what the report says of the failure; empty: nothing
    bool help = false;    // the help screen follows the message
    bool usage = false;   // a command line that cannot run: the message goes to standard error alone
    // An output that is a file the run reads: the message goes to standard
    // error alone, and nothing more is written to any output.  Whoever
    // catches a ProgramExit to carry on passes this one on.
    bool output_refused = false;
};

// Ends the run refusing an output that is one of its inputs.
[[noreturn]] inline void refuse_output(std::string message) {
    ProgramExit e{status_help, std::move(message), false};
    e.output_refused = true;
    throw e;
}

// Ends the run with a message about the lock file.
[[noreturn]] inline void fail(const char* message, int status = status_damaged) {
    throw ProgramExit{status, message, false};
}

// Ends the run with a message and the help screen.
[[noreturn]] inline void fail_with_help(std::string message) {
    throw ProgramExit{status_help, std::move(message), true};
}

}  // namespace korvane
