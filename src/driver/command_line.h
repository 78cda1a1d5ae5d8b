// The command line: the switches, one table of long options (the scan's
// among them), and the file arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/report_sink.h"
#include "scan/scan.h"
#include "watch/watch.h"

namespace korvane {

class TextOut;

constexpr int default_codepage = 1252;

// The switches: read-only once the command line has been read.
struct Options {
    bool quiet = false;
    model::LockFilter filter;
    bool json = false;
    int codepage = default_codepage;
    bool watch = false;
    std::int64_t watch_interval_ms = watch::default_interval_ms;
    std::int64_t alert_age_ms = 0;  // 0: not given
    bool log = false;  // --log: the scan's and the watch's log lines on standard error
    bool rescan_given = false;  // --rescan (its value in scan.rescan_ms)
    ScanOptions scan;
    bool serve = false;        // --serve[=ADDRESS:PORT]: the page's server
    std::string serve_listen;  // its ADDRESS:PORT; empty: the default
    std::string web_config;    // --web-config=FILE: the server's TLS and users
    std::vector<std::string> paths_from;  // --paths-from=FILE, in order
    bool smb_max_age_given = false;
};

struct CommandLine {
    Options options;
    std::vector<std::string> files;             // the file arguments, in order
    std::vector<std::string> unknown_switches;  // said on standard error, then ignored
};

// The switch pass: only the second character of a switch counts.  Every
// argument that is not a switch, and every one after a lone "--", is a file
// argument: the input, then the report file.  A malformed option is a usage
// error, -? and --help end the run with the help screen, and --version
// writes the version to out and ends it (each thrown).
void read_command_line(CommandLine& line, int argc, const char* const* argv, TextOut& out);

// True when the run is the Samba settings audit alone (--check-samba without --scan).
inline bool samba_check_alone(const Options& options) { return options.scan.samba && !options.scan.enabled; }

// True when the run is a scan; a scan option given without --scan, or
// options that cannot go together, are usage errors (thrown).
bool scan_requested(const Options& options);

[[noreturn]] void usage_error(const std::string& message);

// The largest list of paths that --paths-from reads.
constexpr std::size_t max_path_list_bytes = 1024 * 1024;

// The paths of a list that --paths-from names: one a line, taken exactly as
// written (blanks and all, nothing quoted or split); a CR before the line's
// LF is dropped, the last line needs no LF; empty lines and lines whose
// first character is '#' are skipped.  False, with the reason, when a line
// holds a NUL byte, which no path can.
bool paths_of_list(const std::string& bytes, std::vector<std::string>& paths, std::string& reason);

// Adds the paths of every list that --paths-from named to the file
// arguments, after those given; a list that cannot be read ends the run
// with status 1 and the reason (thrown), and so do lists that, with the
// file arguments, name no path at all: the scan would take the current
// directory.
void add_listed_paths(CommandLine& line);

}  // namespace korvane
