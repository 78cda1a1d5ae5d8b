#include "driver/entry.h"

#include <csignal>
#include <cstdio>
#ifdef _WIN32
#include <climits>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#endif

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

#ifdef _WIN32
int program_main(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const std::size_t size = std::wcslen(argv[i]);
        std::string a;
        const int n = size > INT_MAX ? 0
                                     : ::WideCharToMultiByte(CP_UTF8, 0, argv[i], static_cast<int>(size), nullptr, 0,
                                                             nullptr, nullptr);
        if (n > 0) {
            a.assign(static_cast<std::size_t>(n), '\0');
            ::WideCharToMultiByte(CP_UTF8, 0, argv[i], static_cast<int>(size), &a[0], n, nullptr, nullptr);
        }
        args.push_back(std::move(a));
    }
    std::vector<char*> utf8;
    for (std::string& a : args) utf8.push_back(&a[0]);
    utf8.push_back(nullptr);
    return program_main(argc, utf8.data());
}
#endif

}  // namespace korvane
