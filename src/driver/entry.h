// The process entry: runs Korvane on the process's own streams.
#pragma once

namespace korvane {

// argv in the host's own bytes (on Windows, UTF-8).
int program_main(int argc, char** argv);

#ifdef _WIN32
// The command line as Windows holds it, in UTF-16: each argument is given
// to the run in UTF-8, so that a path outside the ANSI code page opens.
int program_main(int argc, wchar_t** argv);
#endif

}  // namespace korvane
