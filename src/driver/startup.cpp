// Start-up: the switch pass, finding and opening the lock file, the report
// stream, the banner and the hand-over to the reader for the layout found.
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/codepage.h"
#include "common/control_bytes.h"
#include "common/dos_text.h"
#include "common/program_exit.h"
#include "driver/driver.h"
#include "formats/formats.h"
#include "scan/scan.h"
#include "korvane_version.h"
#include "model/reader.h"
#include "report/json_report.h"
#include "report/text_report.h"
#include "watch/watch.h"

namespace korvane {

namespace {

const char* const banner_text = "Korvane.Exe Version 1.00";
const char* const maker_notice = "- lock file reporter, free software";
const char* const closing_notice =
    "Also: --help  --version  --json  --codepage=N  --scan [PATH...]  --watch[=SECONDS]\n"
    "Reads lock files only: nothing is ever written to them.  See man korvane.\n";
const char* const default_lock_name = "pdoxusrs.lck";
const char* const fallback_lock_name = "paradox.lck";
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
    ScanOptions scan;
};

// Everything one run holds.
struct Run {
    std::FILE* out_stream = nullptr;
    std::FILE* err = nullptr;
    Options options;
    platform::Host host;
    platform::FileHandle lock_handle = platform::no_file;
    model::LockLocation location;
    std::string lock_path;  // the path that opened, before it is normalised
    std::FILE* report_stream = nullptr;  // the report file, when one is named
    std::string report_name;
    // Standard output and the report file, when they are regular files,
    // held until every input has been opened and compared with them (the
    // single report and the single scan; the watch writes as it goes).
    std::FILE* target_out = nullptr;  // standard output itself
    platform::HeldOutput held_out;
    platform::HeldOutput held_report;
    bool refused = false;  // an output met an input: nothing more is written
    std::vector<std::string> files;             // the file arguments, in order
    std::vector<std::string> unknown_switches;  // said on standard error, then ignored
    std::unique_ptr<TextOut> out;     // standard output
    std::unique_ptr<TextOut> report;  // the report file, when one is named
    std::unique_ptr<model::ReportSink> sink;
    watch::Clock* clock = nullptr;  // the watch's, when the caller gives one
    JsonReport* json = nullptr;  // the sink, when it is the JSON report
};

void print_banner(TextOut& out) {
    out.text(banner_text);
    out.put(' ');
    out.text(maker_notice);
    out.line_end();
}

void print_help(TextOut& out) {
    out.line_end();
    print_banner(out);
    out.text("Dumps 'Lck' file information in a readable format.\n");
    out.text("Syntax: Korvane [switches] [InputFilespec] [OutputFile] [switches]\n");
    out.text("  -?    Display this screen   -R    List only record type locks\n");
    out.text("  -Q    Quiet, no screen ad   -T    List only table type locks\n");
    out.text(closing_notice);
}

// Tries the names of the lock file resolution in turn; true when one opened,
// with rs.lock_path set to it.
bool open_lock_file(Run& rs, bool have_spec, const std::string& spec, std::string& failure) {
    std::string candidate = default_lock_name;
    bool usable = true;
    if (have_spec) {
        std::string dir;
        if (platform::host_arg_to_dos(rs.host, spec, candidate, usable)) {
            // A host path, now in its DOS form.
        } else if (spec.size() == 2 && spec[1] == ':' &&
                   is_ascii_letter(spec[0]) &&
                   platform::drive_current_dir(rs.host, std::string(1, ascii_upper(spec[0])), dir)) {
            // A bare drive means that drive's current directory.  On the
            // current drive it is named relatively, so that it is found where
            // the program runs, not by its upper-cased name.
            const bool current = platform::current_drive(rs.host) == std::string(1, ascii_upper(spec[0]));
            candidate = current ? spec + "." : spec + "\\" + dir;
        } else {
            candidate = spec;
        }
    }
    if (!usable) {
        failure = spec + ": no drive of KORVANE_DRIVES covers this host path";
        return false;
    }
    auto try_open = [&rs](const std::string& path, platform::OpenFailure& why) {
        rs.lock_handle = platform::open_dos(rs.host, path, &rs.location.host_dir, &rs.location.host_path, &why);
        if (rs.lock_handle == platform::no_file) return false;
        rs.lock_path = path;
        return true;
    };
    // The names after the first are tried only while the one before is not
    // there at all: a lock file that exists but does not open (no
    // permission, held by another program, a FIFO or a directory of that
    // name) ends the search, so that an older lock file beside it is never
    // read instead.  Only an argument names a directory to look in: the
    // first name tried without one is the lock file's own.
    platform::OpenFailure why;
    if (try_open(candidate, why)) return true;
    const platform::OpenFailure first = why;
    if (first.exists() && (!have_spec || first.kind != platform::OpenFailure::Kind::directory)) {
        failure = platform::describe_failure(candidate, first);
        return false;
    }
    std::string d;
    if (have_spec) {
        d = candidate;
        if (d.empty() || !is_dos_separator(d.back())) d += '\\';
    }
    const std::vector<std::string> names = have_spec ? std::vector<std::string>{d + default_lock_name, d + fallback_lock_name}
                                                     : std::vector<std::string>{fallback_lock_name};
    for (const std::string& name : names) {
        if (try_open(name, why)) return true;
        if (why.exists()) {
            failure = platform::describe_failure(name, why);
            return false;
        }
    }
    // Nothing there: say whether the directory is.
    if (have_spec && first.kind == platform::OpenFailure::Kind::directory) {
        failure = candidate + ": neither PDOXUSRS.LCK nor PARADOX.LCK is in the directory";
    } else if (!have_spec) {
        failure = "neither PDOXUSRS.LCK nor PARADOX.LCK is in the current directory";
    } else {
        failure = platform::describe_failure(spec, first);
    }
    return false;
}

// Makes lock_path absolute and upper case and splits it into its parts.
// A relative directory lies below the drive's current directory, "." and
// ".." are resolved, and "/" is written as "\".
void normalise_lock_path(Run& rs) {
    const DosPathParts parts = split_dos_path(ascii_upper(rs.lock_path));
    model::LockLocation& loc = rs.location;
    loc.name = parts.name;
    loc.ext = parts.ext;
    std::string drive = parts.drive;
    const std::string& dir = parts.dir;

    if (drive.empty()) drive = platform::current_drive(rs.host);
    std::vector<std::string> comps;
    if (dir.empty() || !is_dos_separator(dir[0])) {
        std::string cur;
        if (platform::drive_current_dir(rs.host, drive, cur)) comps = dos_components(cur);
    }
    for (const std::string& c : dos_components(dir)) {
        if (c == ".") continue;
        if (c == "..") {
            if (!comps.empty()) comps.pop_back();
            continue;
        }
        comps.push_back(c);
    }
    loc.drive = drive;
    loc.dir = "\\";
    for (const std::string& c : comps) loc.dir += c + "\\";
    loc.dos_path = join_path(loc.drive, loc.dir, loc.name, loc.ext);
}


[[noreturn]] void usage_error(const std::string& message) { throw ProgramExit{status_help, message, false, true}; }

// A number of seconds in decimal digits, with a fraction if any ("2", "0.5",
// ".5", "2."); false for anything else, a hexadecimal number or an exponent
// among them.
bool parse_seconds(const std::string& text, double& seconds) {
    std::size_t digits = 0, points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.')
            ++points;
        else
            return false;
    }
    if (digits == 0 || points > 1) return false;
    char* end = nullptr;
    errno = 0;
    seconds = std::strtod(text.c_str(), &end);
    return *end == '\0' && errno == 0 && seconds < 1e9;
}

// --watch=SECONDS: at least 0.2.
std::int64_t watch_interval(const std::string& value) {
    double seconds = 0;
    if (!parse_seconds(value, seconds) || seconds * 1000 < static_cast<double>(watch::shortest_interval_ms))
        usage_error("korvane: --watch takes a number of seconds, at least 0.2, not " + value + " (try --help)");
    return static_cast<std::int64_t>(seconds * 1000 + 0.5);
}

// --alert-age=DURATION: a number with s, m or h.
std::int64_t alert_age(const std::string& value) {
    double n = 0;
    const char unit = value.empty() ? '\0' : value.back();
    const double scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 0;
    if (scale == 0 || !parse_seconds(value.substr(0, value.size() - 1), n) || n * scale < 1)
        usage_error("korvane: --alert-age takes a number with s, m or h (at least 1s), not " + value +
                    " (try --help)");
    return static_cast<std::int64_t>(n * scale * 1000 + 0.5);
}

// The long options: an argument beginning with "--".
void long_option(Run& rs, const std::string& arg) {
    if (arg == "--help") {
        throw ProgramExit{status_complete, "", true};
    } else if (arg == "--version") {
        rs.out->text("korvane " KORVANE_VERSION "\n");
        throw ProgramExit{status_complete, "", false};
    } else if (arg == "--json") {
        rs.options.json = true;
    } else if (arg == "--watch") {
        rs.options.watch = true;
    } else if (arg.compare(0, 8, "--watch=") == 0) {
        rs.options.watch = true;
        rs.options.watch_interval_ms = watch_interval(arg.substr(8));
    } else if (arg.compare(0, 12, "--alert-age=") == 0) {
        rs.options.alert_age_ms = alert_age(arg.substr(12));
    } else if (arg.compare(0, 11, "--codepage=") == 0) {
        const std::string value = arg.substr(11);
        char* end = nullptr;
        errno = 0;
        const long n = value.empty() ? 0 : std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || n <= 0 || n > INT_MAX || !codepage_known(static_cast<int>(n)))
            usage_error("korvane: unknown code page " + value + " (try --help)");
        rs.options.codepage = static_cast<int>(n);
    } else if (scan_long_option(rs.options.scan, arg)) {
        // --scan and the options of a scan
    } else {
        usage_error("korvane: unknown option " + arg + " (try --help)");
    }
}

// The switch pass: only the second character of a switch counts.  Every
// argument that is not a switch, and every one after a lone "--", is a file
// argument: the input, then the report file.
void read_switches(Run& rs, int argc, const char* const* argv) {
    bool switches = true;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!switches || !platform::arg_is_switch(a)) {
            rs.files.emplace_back(a);
            continue;
        }
        if (a[0] == '-' && a[1] == '-') {
            if (a[2] == '\0')
                switches = false;
            else
                long_option(rs, a);
            continue;
        }
        switch (ascii_upper(a[1])) {
            case '?': throw ProgramExit{status_help, "", true};
            case 'Q': rs.options.quiet = true; break;
            case 'R': rs.options.filter.record_only = true; break;
            case 'T': rs.options.filter.table_only = true; break;
            case '\0': break;  // a lone "-" or "/" does nothing
            default:
                rs.unknown_switches.emplace_back(a);
                break;
        }
    }
}

// One line on standard error, after what standard output holds so far, so
// that the two keep their order where they meet.
void note(Run& rs, const std::string& text) {
    rs.out->flush();
    std::fprintf(rs.err, "korvane: %s\n", escape_controls(text).c_str());
}

void make_sink(Run& rs, std::FILE* doc) {
    if (rs.options.json) {
        auto json = std::make_unique<JsonReport>(doc, rs.err, rs.options.codepage);
        rs.json = json.get();
        rs.sink = std::move(json);
    } else
        rs.sink = std::make_unique<TextReport>(*rs.out, rs.report ? *rs.report : *rs.out, rs.err);
}

// A reason on standard error; a watch, which keeps the last one it said in
// said, says it again only when it differs.
void note_once(Run& rs, const std::string& reason, std::string* said) {
    if (said && *said == reason) return;
    note(rs, reason);
    if (said) *said = reason;
}

// Finds and opens the lock file the first file argument names.
void open_input(Run& rs, std::string* said = nullptr) {
    const bool have_spec = !rs.files.empty();
    const std::string spec = have_spec ? rs.files[0] : "";

    std::string failure;
    if (!open_lock_file(rs, have_spec, spec, failure)) {
        note_once(rs, failure, said);
        fail_with_help(std::string("Error: unable to open inputfile ") + (have_spec ? spec : default_lock_name) + "\n");
    }
    normalise_lock_path(rs);
}

// Reports the open lock file to the sink, from its "Opened" line on.
void read_input(Run& rs, model::ReportSink& sink) {
    sink.lock_file(model::LockFile{rs.location.dos_path, rs.location.host_path});

    read_lock_file(rs.host, rs.lock_handle, rs.location, rs.options.filter, sink);
}

void close_input(Run& rs) {
    if (rs.lock_handle != platform::no_file) platform::close_file(rs.lock_handle);
    rs.lock_handle = platform::no_file;
}

// The clock a watch runs on: the caller's, or the system's, kept in own.
watch::Clock& run_clock(Run& rs, std::unique_ptr<watch::Clock>& own) {
    if (rs.clock) return *rs.clock;
    own = watch::system_clock();
    return *own;
}

// The watch: the first report, then the events of every read that follows.
// Each read opens the lock file afresh, so that a file that goes and comes
// back is found again, and closes it when done.  The first file the
// resolution finds is the one watched: a PDOXUSRS.LCK that goes from a
// directory that stays is a lock file removed (its last user has left), not
// a reason to watch the PARADOX.LCK beside it.  Why a read cannot open the
// file is said on standard error once, and again only when the reason
// changes or the file has opened meanwhile.
void watch_input(Run& rs) {
    if (rs.files.size() > 1)
        usage_error("korvane: --watch writes to standard output only, not to a report file " + rs.files[1] +
                    " (try --help)");
    std::unique_ptr<watch::Clock> own_clock;
    watch::Clock& clock = run_clock(rs, own_clock);
    watch::Settings settings;
    settings.interval_ms = rs.options.watch_interval_ms;
    settings.alert_ms = rs.options.alert_age_ms;
    settings.json = rs.options.json;
    settings.codepage = rs.options.codepage;

    std::string pinned;      // the DOS path of the file watched, once found
    std::string pinned_dir;  // the host directory it was found in
    std::string said;        // the reason last said on standard error
    const watch::ReadOnce read = [&rs, &pinned, &pinned_dir, &said](model::ReportSink& sink) {
        // Each read's inputs are compared with standard output as they open;
        // none need be kept after it.
        platform::forget_inputs(rs.host);
        try {
            if (pinned.empty()) {
                open_input(rs, &said);
                pinned = rs.location.dos_path;
                pinned_dir = rs.location.host_dir;
            } else {
                platform::OpenFailure why;
                rs.lock_handle =
                    platform::open_dos(rs.host, pinned, &rs.location.host_dir, &rs.location.host_path, &why);
                if (rs.lock_handle == platform::no_file) {
                    const std::string message = "Error: unable to open inputfile " + pinned + "\n";
                    platform::EntryType type = platform::EntryType::unknown;
                    platform::FileId id;
                    std::string reason;
                    if (why.kind == platform::OpenFailure::Kind::not_found &&
                        platform::stat_path(pinned_dir, type, id, reason) && type == platform::EntryType::directory) {
                        sink.end(model::RunEnd{false, status_help, message});
                        return watch::Found::no_file;
                    }
                    note_once(rs, platform::describe_failure(pinned, why), &said);
                    fail_with_help(message);
                }
                rs.lock_path = pinned;
                normalise_lock_path(rs);
            }
            said.clear();
            read_input(rs, sink);
            close_input(rs);
            sink.end(model::RunEnd{true, status_complete, ""});
        } catch (ProgramExit& e) {
            close_input(rs);
            if (e.output_refused) throw;
            sink.end(model::RunEnd{false, e.status, e.message});
        }
        return watch::Found::file;
    };
    std::unique_ptr<model::ReportSink> first;
    if (rs.options.json) first = std::make_unique<JsonReport>(rs.out_stream, rs.err, rs.options.codepage);
    if (!rs.options.json) {
        if (!rs.options.quiet) print_banner(*rs.out);
        first = std::make_unique<TextReport>(*rs.out, *rs.out, rs.err);
    }
    watch::run_watch(settings, clock, read, first.get(), *rs.out);
}

// Standard output that is a regular file: judged, guarded and held.
void hold_standard_output(Run& rs) {
    std::string reason;
    if (!platform::hold_stream(rs.host, rs.target_out, report_name_refused, rs.held_out, reason))
        refuse_output("korvane: refusing to write standard output: " + reason);
    if (!rs.held_out.stream) return;
    rs.out_stream = rs.held_out.stream;
    rs.out = std::make_unique<TextOut>(rs.out_stream, false);
}

// The long-running modes write as they go: what is held so far goes out,
// and standard output stays guarded.
void release_standard_output(Run& rs) {
    if (!rs.held_out.stream) return;
    rs.out->flush();
    std::string reason;
    if (!rs.out->ok() || !platform::commit_held(rs.host, rs.held_out, reason))
        refuse_output("korvane: error writing standard output: " + (reason.empty() ? std::strerror(rs.out->error()) : reason));
    rs.out_stream = rs.target_out;
    rs.out = std::make_unique<TextOut>(rs.out_stream, platform::is_terminal(rs.out_stream));
}

void start_up(Run& rs, int argc, const char* const* argv) {
    hold_standard_output(rs);
    read_switches(rs, argc, argv);
    if (rs.options.alert_age_ms > 0 && !rs.options.watch)
        usage_error("korvane: --alert-age goes with --watch (try --help)");
    for (const std::string& a : rs.unknown_switches) note(rs, "ignoring unknown switch " + a);
    const bool scan = scan_requested(rs.options.scan, rs.options.json);
    if (scan && rs.options.watch) {
        // The repeated scan feeds a file that is read between its scans;
        // its standard output would only repeat the same summary.
        if (!rs.options.scan.prometheus || rs.options.scan.prometheus_file.empty())
            usage_error("korvane: --scan --watch writes only its exposition file: name it with --prometheus=FILE "
                        "(try --help)");
        if (rs.options.json)
            usage_error("korvane: --json does not go with --scan --watch, which writes only its exposition file "
                        "(try --help)");
    }
    // The scan takes C: from the drive map only: a lock file that names
    // C:\ names a client's own disk, not the host's root.
    platform::host_init(rs.host, rs.err, !scan);
    if (rs.options.watch) release_standard_output(rs);
    if (scan && rs.options.watch) {
        std::unique_ptr<watch::Clock> own_clock;
        watch::Clock& clock = run_clock(rs, own_clock);
        const std::int64_t alert = rs.options.alert_age_ms > 0 ? rs.options.alert_age_ms : default_scan_alert_ms;
        throw ProgramExit{run_scan_watch(rs.host, rs.options.scan, rs.options.watch_interval_ms, alert,
                                         rs.options.codepage, rs.files, clock, rs.err),
                          "", false};
    }
    // A scan ends through the same exit as every other run, with its status.
    if (scan)
        throw ProgramExit{run_scan(rs.host, rs.options.scan, rs.options.json, rs.options.codepage, rs.files, *rs.out, rs.err), "", false};
    if (rs.options.watch) return watch_input(rs);
    // The input and the report file are all a report takes.
    for (std::size_t i = 2; i < rs.files.size(); ++i)
        note(rs, "ignoring argument " + rs.files[i] + " after the report file " + rs.files[1]);

    open_input(rs);
    if (rs.files.size() > 1) {
        const std::string& name = rs.files[1];
        std::string reason;
        std::FILE* f = platform::open_report(rs.host, name, report_name_refused, rs.held_report, reason);
        if (!f) {
            if (!reason.empty()) note(rs, name + ": " + reason);
            fail_with_help("Error: unable to open output file " + name + "\n");
        }
        rs.report_stream = f;
        rs.report_name = name;
        rs.report = std::make_unique<TextOut>(f, false);
    }
    make_sink(rs, rs.report_stream ? rs.report_stream : rs.out_stream);
    if (!rs.options.quiet && !rs.options.json) print_banner(*rs.out);
    read_input(rs, *rs.sink);
}

// A stream that could not be written: said on standard error, except a
// pipe whose reader has gone (korvane ... | head), which is no failure to
// report: the run ends quietly, as the standard tools do.
void write_failure(Run& rs, bool report_file, int e, bool* pipe_closed, const std::string& reason = "") {
#ifdef EPIPE
    if (!report_file && e == EPIPE && reason.empty()) {
        if (pipe_closed) *pipe_closed = true;
        return;
    }
#endif
    const std::string what = report_file ? "report file " + rs.report_name : std::string("standard output");
    std::fprintf(rs.err, "korvane: error writing %s: %s\n", what.c_str(),
                 !reason.empty() ? reason.c_str() : e ? std::strerror(e) : "write error");
}

// The reason a held output could not be put where it goes; empty when it was.
std::string commit(Run& rs, platform::HeldOutput& held, bool written) {
    std::string reason;
    if (held.over_limit())
        platform::commit_held(rs.host, held, reason);
    else if (written && !platform::commit_held(rs.host, held, reason) && reason.empty())
        reason = "write error";
    return reason;
}

// Flushes and closes what the run wrote; a failure here is reported, never
// passed over as success.
int finish(Run& rs, int status, bool* pipe_closed) {
    close_input(rs);
    if (rs.refused) {
        // Nothing more goes to any output: what is buffered is dropped, and
        // what is held is never put in place.
        rs.json = nullptr;
        rs.sink.reset();
        rs.out->discard();
        if (rs.report) rs.report->discard();
        if (rs.report_stream && !rs.held_report.stream) std::fclose(rs.report_stream);
        rs.report.reset();
        rs.report_stream = nullptr;
        return status;
    }
    // A stream whose failure has been said (or passed over, a closed pipe)
    // is not said again: its error flag is the same failure.
    bool report_said = false, out_said = false;
    // The JSON document goes to its stream through a buffer of its own.
    if (rs.json && !rs.json->ok()) {
        status = 1;
        const bool to_report = rs.report_stream != nullptr;
        // A document longer than its output can hold is said once, below.
        const platform::HeldOutput& held = to_report ? rs.held_report : rs.held_out;
        if (!held.over_limit()) {
            write_failure(rs, to_report, rs.json->error(), pipe_closed);
            (to_report ? report_said : out_said) = true;
        }
    }
    rs.json = nullptr;
    rs.sink.reset();
    if (rs.report) {
        rs.report->flush();
        bool bad = !rs.report->ok();
        int e = rs.report->error();
        std::string reason;
        if (rs.held_report.stream) {
            reason = commit(rs, rs.held_report, !bad);
            bad = bad || !reason.empty();
        } else if (std::fclose(rs.report_stream) != 0 && !bad) {
            bad = true;
            e = errno;
        }
        rs.report.reset();
        rs.report_stream = nullptr;
        if (bad) {
            rs.out->flush();
            if (!report_said) write_failure(rs, true, e, pipe_closed, reason);
            status = 1;
        }
    }
    rs.out->flush();
    bool bad = !rs.out->ok();
    std::string reason;
    if (rs.held_out.stream) {
        reason = commit(rs, rs.held_out, !bad);
        bad = bad || !reason.empty();
    }
    if (bad) {
        status = 1;
        if (!out_said) write_failure(rs, false, rs.out->error(), pipe_closed, reason);
    }
    return status;
}

int run_with(int argc, const char* const* argv, std::FILE* out, std::FILE* err, bool* pipe_closed,
             watch::Clock* clock) {
    if (pipe_closed) *pipe_closed = false;
    // Before anything is opened: a closed standard stream would hand its
    // descriptor to the lock file, and the report would be written into it.
    if (!platform::open_closed_standard_streams()) return 1;
    // The host converts the code pages Korvane has no table of, --codepage's
    // and the tables' alike, for the length of the run.
    const std::unique_ptr<HostCodepages> codepages = platform::host_codepages();
    const UsingHostCodepages host_codepages(*codepages);
    Run rs;
    rs.clock = clock;
    rs.out_stream = out;
    rs.target_out = out;
    rs.err = err;
    rs.out = std::make_unique<TextOut>(out, platform::is_terminal(out));
    int status = status_complete;
    try {
        try {
            start_up(rs, argc, argv);
            if (rs.sink) rs.sink->end(model::RunEnd{true, status_complete, ""});
        } catch (ProgramExit& e) {
            status = e.status;
            // A report stream that failed ends the run without more words.
            const bool stream_failed = !rs.out->ok() || (rs.report && !rs.report->ok());
            if (e.output_refused) {
                rs.refused = true;
                std::fprintf(err, "%s\n", e.message.c_str());
            } else if (e.usage) {
                std::fprintf(err, "%s\n", e.message.c_str());
            } else if (!stream_failed) {
                if (!rs.sink && !e.message.empty()) make_sink(rs, out);
                if (rs.sink) rs.sink->end(model::RunEnd{false, e.status, e.message});
                if (e.help && (!rs.options.json || e.message.empty())) print_help(*rs.out);
            }
        }
    } catch (const std::bad_alloc&) {
        rs.out->drain();
        std::fprintf(err, "korvane: out of memory\n");
        status = 1;
    }
    return finish(rs, status, pipe_closed);
}

}  // namespace

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err, bool* pipe_closed) {
    return run_with(argc, argv, out, err, pipe_closed, nullptr);
}

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err, watch::Clock& clock) {
    return run_with(argc, argv, out, err, nullptr, &clock);
}

}  // namespace korvane
