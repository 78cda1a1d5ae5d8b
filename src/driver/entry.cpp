#include "driver/entry.h"

#include <csignal>
#include <cstdio>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "driver/driver.h"

namespace korvane {

int program_main(int argc, char** argv) {
#ifdef SIGPIPE
    // A closed pipe is a write error that the run sees, not a death in the
    // middle of a write: the run ends in order, then the process ends as
    // the shell expects of a closed pipe.
    std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef _WIN32
    // The C runtime leaves standard output unbuffered on a console and on
    // NUL, and writes it a byte at a time: buffer it fully, whatever it is
    // connected to.  The run flushes it before every message on standard
    // error and at its end.
    static char stdout_buffer[64 * 1024];
    std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
#else
    // The report's printer hands standard output whole buffers of its own:
    // the stream needs none (a terminal keeps its line buffering).
    if (!::isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IONBF, 0);
#endif
    bool pipe_closed = false;
    const int status = run(argc, argv, stdout, stderr, &pipe_closed);
#ifdef SIGPIPE
    if (pipe_closed) {
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
    }
#endif
    return status;
}

}  // namespace korvane
