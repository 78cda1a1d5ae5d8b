// The run: the command line read (driver/command_line.cpp), the lock file
// found and opened (driver/resolve.cpp), the printer chosen from its table,
// the report stream, the banner and the hand-over to the reader for the
// layout found; or the scan, or the watch.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/codepage.h"
#include "common/control_bytes.h"
#include "common/dos_text.h"
#include "common/program_exit.h"
#include "common/text_out.h"
#include "driver/command_line.h"
#include "driver/driver.h"
#include "driver/resolve.h"
#include "evidence/evidence.h"
#include "formats/formats.h"
#include "model/reader.h"
#include "samba/audit.h"
#include "report/json_report.h"
#include "report/locks.h"
#include "report/samba_output.h"
#include "report/scan_output.h"
#include "report/text_report.h"
#include "scan/scan.h"
#ifdef KORVANE_HAVE_SERVE
#include "serve/serve.h"
#endif
#include "watch/events.h"
#include "watch/watch.h"

namespace korvane {

namespace {

const char* const banner_text = "Korvane.Exe Version 1.00";
const char* const maker_notice = "- lock file reporter, free software";
// The help screen's last line points at the manual where it is installed:
// the manual page on Linux, korvane.html beside korvane.exe in the ZIP.
#ifdef _WIN32
#define KORVANE_MANUAL "See korvane.html."
#else
#define KORVANE_MANUAL "See man korvane."
#endif
const char* const closing_notice =
    "Also: --help  --version  --json  --codepage=N  --scan [PATH...]  --watch[=SECONDS]\n"
    "Reads lock files only: nothing is ever written to them.  " KORVANE_MANUAL "\n";
#undef KORVANE_MANUAL

// Everything one run holds.
struct Run {
    std::FILE* out_stream = nullptr;
    std::FILE* err = nullptr;         // standard error as the run writes it
    std::FILE* target_err = nullptr;  // standard error itself
    bool err_refused = false;  // standard error met an input: nothing more goes to it
    bool logging = false;      // --log: each line on standard error has its priority
    CommandLine line;
    Options& options = line.options;
    platform::Host host;
    platform::ErrorStream err_stream;  // after the host, whose guard it asks
    LockInput input;
    std::FILE* report_stream = nullptr;  // the report file, when one is named
    std::string report_name;
    // Standard output and the report file, when they are regular files,
    // held until every input has been opened and compared with them (the
    // single report and the single scan; the watch writes as it goes).
    std::FILE* target_out = nullptr;  // standard output itself
    platform::HeldOutput held_out;
    platform::HeldOutput held_report;
    bool refused = false;  // an output met an input: nothing more is written
    std::vector<std::string>& files = line.files;
    std::unique_ptr<TextOut> out;     // standard output
    std::unique_ptr<TextOut> report;  // the report file, when one is named
    std::unique_ptr<model::ReportSink> sink;
    watch::Clock* clock = nullptr;  // the watch's, when the caller gives one
    // The sink, when it is the JSON report: its document goes through a
    // buffer of its own, whose failure finish() says.
    JsonReport* json = nullptr;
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

// One line on standard error, after what standard output holds so far, so
// that the two keep their order where they meet.
void note(Run& rs, const std::string& text, const char* priority = "") {
    rs.out->flush();
    std::fprintf(rs.err, "%skorvane: %s\n", priority, escape_controls(text).c_str());
}

// Where a printer writes: the document's stream (the report file's, or
// standard output's), and the text report's two buffered streams.
struct PrinterTargets {
    std::FILE* doc;
    TextOut& screen;  // standard output: the opening lines, and the report when there is no report file
    TextOut& report;  // the report file, or standard output
    std::FILE* err;
    int codepage;
};

// The report's printers: the first whose option was given writes the
// report; the last is the default.  A new output format is its printer
// (a file in src/report/), a row here and its option in the command line's table.
struct ReportPrinter {
    bool (*chosen)(const Options& options);
    std::unique_ptr<model::ReportSink> (*make)(const PrinterTargets& to);
    bool banner;  // the banner goes first, unless -Q
};

const ReportPrinter report_printers[] = {
    {[](const Options& o) { return o.json; },
     [](const PrinterTargets& to) -> std::unique_ptr<model::ReportSink> {
         return std::make_unique<JsonReport>(to.doc, to.err, to.codepage);
     },
     false},
    {[](const Options&) { return true; },
     [](const PrinterTargets& to) -> std::unique_ptr<model::ReportSink> {
         return std::make_unique<TextReport>(to.screen, to.report, to.err);
     },
     true},
};

const ReportPrinter& report_printer(const Options& options) {
    for (const ReportPrinter& p : report_printers)
        if (p.chosen(options)) return p;
    return report_printers[std::size(report_printers) - 1];
}

// The scan's printers on standard output, chosen as the report's are.
struct ScanFormat {
    bool (*chosen)(const Options& options);
    ScanPrinter print;
};

const ScanFormat scan_formats[] = {
    {[](const Options& o) { return o.scan.locks && o.json; }, scan::print_locks_json},
    {[](const Options& o) { return o.scan.locks; }, scan::print_locks_text},
    {[](const Options& o) { return o.scan.prometheus && o.scan.prometheus_file.empty(); }, scan::exposition},
    {[](const Options& o) { return o.json; }, scan::print_json},
    {[](const Options&) { return true; }, scan::print_text},
};

// The exposition file, when one is named, is always in the exposition format.
ScanPrinters scan_printers(const Options& options) {
    for (const ScanFormat& f : scan_formats)
        if (f.chosen(options)) return ScanPrinters{f.print, scan::exposition};
    return ScanPrinters{scan_formats[std::size(scan_formats) - 1].print, scan::exposition};
}

// The Samba settings audit's printers when it runs alone, chosen as the
// report's are.
struct SambaFormat {
    bool (*chosen)(const Options& options);
    void (*print)(const samba::Audit& audit, TextOut& out);
};

const SambaFormat samba_formats[] = {
    {[](const Options& o) { return o.json; }, samba::print_json},
    {[](const Options&) { return true; }, samba::print_text},
};

void (*samba_printer(const Options& options))(const samba::Audit&, TextOut&) {
    for (const SambaFormat& f : samba_formats)
        if (f.chosen(options)) return f.print;
    return samba_formats[std::size(samba_formats) - 1].print;
}

void make_sink(Run& rs, std::FILE* doc) {
    rs.sink = report_printer(rs.options).make(
        PrinterTargets{doc, *rs.out, rs.report ? *rs.report : *rs.out, rs.err, rs.options.codepage});
    rs.json = dynamic_cast<JsonReport*>(rs.sink.get());
}

// A reason on standard error; a watch, which keeps the last one it said in
// said, says it again only when it differs, and with --log as an error.
void note_once(Run& rs, const std::string& reason, std::string* said) {
    if (said && *said == reason) return;
    note(rs, reason, said && rs.options.log ? watch::log_error : "");
    if (said) *said = reason;
}

// Finds and opens the lock file the first file argument names.
void open_input(Run& rs, std::string* said = nullptr) {
    const bool have_spec = !rs.files.empty();
    const std::string spec = have_spec ? rs.files[0] : "";

    std::string failure;
    if (!open_lock_file(rs.host, rs.input, have_spec, spec, failure)) {
        note_once(rs, failure, said);
        fail_with_help(std::string("Error: unable to open inputfile ") + (have_spec ? spec : default_lock_name) + "\n");
    }
    normalise_lock_path(rs.host, rs.input);
}

// Reports the open lock file to the sink, from its "Opened" line on.
void read_input(Run& rs, model::ReportSink& sink) {
    sink.lock_file(model::LockFile{rs.input.location.dos_path, rs.input.location.host_path});

    read_lock_file(rs.host, rs.input.handle, rs.input.location, rs.options.filter, sink);
}

void close_input(Run& rs) {
    if (rs.input.handle != platform::no_file) platform::close_file(rs.input.handle);
    rs.input.handle = platform::no_file;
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
// a reason to watch the PARADOX.LCK beside it.  A PARADOX.LCK found because
// no PDOXUSRS.LCK was there (nobody logged in yet) is watched until the
// PDOXUSRS.LCK that the first user creates opens beside it.  Why a read cannot open the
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
    // The log's lines go to standard error, a line at a time.
    std::unique_ptr<TextOut> log;
    if (rs.options.log) {
        log = std::make_unique<TextOut>(rs.err, false);
        settings.log = log.get();
    }
    settings.err = rs.err;

    std::string pinned;      // the DOS path of the file watched, once found
    std::string pinned_dir;  // the host directory it was found in
    if (rs.options.scan.smb.enabled)
        // --smb: the server's clients in the watched file's directory, at
        // each interval, from the same join as the scan's.
        settings.clients = [&rs, &pinned_dir, said_smb = std::string()](std::vector<watch::WatchClient>& clients) mutable {
            if (pinned_dir.empty() || rs.input.location.host_path.empty()) return false;
            scan::Scan one;
            scan::LockSummary l;
            l.path = rs.input.location.host_path;
            l.directory_length = static_cast<std::uint32_t>(l.path.rfind('/') == std::string::npos ? 0 : l.path.rfind('/'));
            one.locks.push_back(std::move(l));
            one.finished = static_cast<std::int64_t>(std::time(nullptr));
            evidence::gather(rs.host, rs.options.scan, one);
            // The watch keeps its own status: a failure of the evidence is
            // said on standard error, once until it changes.
            std::string why = one.smb ? one.smb->unavailable : std::string();
            if (why.empty() && one.smb && !one.smb->up())
                for (const std::string& m : one.smb->incomplete) why += (why.empty() ? "" : "; ") + m;
            if (!why.empty()) note_once(rs, "no evidence from the server: " + why, &said_smb);
            if (why.empty()) said_smb.clear();
            if (!one.smb || !one.smb->up() || one.smb->directories.empty()) return false;
            for (const scan::Client& c : one.smb->directories.front().clients)
                clients.push_back(watch::WatchClient{c.pid, c.user, c.machine, c.address});
            std::sort(clients.begin(), clients.end());
            return true;
        };
    std::string said;        // the reason last said on standard error
    bool fallback = false;   // the file watched is a PARADOX.LCK for want of a PDOXUSRS.LCK
    const watch::ReadOnce read = [&rs, &pinned, &pinned_dir, &said, &fallback](model::ReportSink& sink) {
        // Each read's inputs are compared with standard output as they open;
        // none need be kept after it.
        platform::forget_inputs(rs.host);
        try {
            if (fallback) {
                const std::string first = pinned.substr(0, pinned.rfind('\\') + 1) + "PDOXUSRS.LCK";
                platform::OpenFailure why;
                rs.input.handle = platform::open_dos(rs.host, first, &rs.input.location.host_dir, &rs.input.location.host_path, &why);
                if (rs.input.handle != platform::no_file) {
                    rs.input.path = first;
                    normalise_lock_path(rs.host, rs.input);
                    pinned = rs.input.location.dos_path;
                    pinned_dir = rs.input.location.host_dir;
                    fallback = false;
                } else if (why.exists()) {
                    // There but not open: the stub is not read in its place.
                    note_once(rs, platform::describe_failure(first, why), &said);
                    fail_with_help("Error: unable to open inputfile " + first + "\n");
                }
            }
            if (rs.input.handle != platform::no_file) {
                // The PDOXUSRS.LCK that has come, open.
            } else if (pinned.empty()) {
                open_input(rs, &said);
                pinned = rs.input.location.dos_path;
                pinned_dir = rs.input.location.host_dir;
                fallback = rs.input.fallback;
            } else {
                platform::OpenFailure why;
                rs.input.handle =
                    platform::open_dos(rs.host, pinned, &rs.input.location.host_dir, &rs.input.location.host_path, &why);
                if (rs.input.handle == platform::no_file) {
                    const std::string message = "Error: unable to open inputfile " + pinned + "\n";
                    platform::EntryType type = platform::EntryType::unknown;
                    platform::FileId id;
                    std::string reason;
                    if (why.kind == platform::OpenFailure::Kind::not_found &&
                        platform::stat_path(pinned_dir, type, id, reason) && type == platform::EntryType::directory) {
                        platform::inputs_compared(rs.host);
                        sink.end(model::RunEnd{false, status_help, message});
                        return watch::Found::no_file;
                    }
                    note_once(rs, platform::describe_failure(pinned, why), &said);
                    fail_with_help(message);
                }
                rs.input.path = pinned;
                normalise_lock_path(rs.host, rs.input);
            }
            said.clear();
            read_input(rs, sink);
            close_input(rs);
            // The read has compared its inputs: what start-up said goes out.
            platform::inputs_compared(rs.host);
            sink.end(model::RunEnd{true, status_complete, ""});
        } catch (ProgramExit& e) {
            close_input(rs);
            if (e.output_refused) throw;
            platform::inputs_compared(rs.host);
            sink.end(model::RunEnd{false, e.status, e.message});
        }
        return watch::Found::file;
    };
    const ReportPrinter& printer = report_printer(rs.options);
    if (printer.banner && !rs.options.quiet) print_banner(*rs.out);
    const std::unique_ptr<model::ReportSink> first =
        printer.make(PrinterTargets{rs.out_stream, *rs.out, *rs.out, rs.err, rs.options.codepage});
    watch::run_watch(settings, clock, read, first.get(), *rs.out);
}

// The Samba settings audit alone: its report, or why the settings could
// not be read (on standard error; with --json in the document too).
int run_samba_check(Run& rs) {
    if (!rs.files.empty())
        usage_error("korvane: --check-samba takes no PATH without --scan: name the configuration as "
                    "--check-samba=SMB.CONF (try --help)");
    samba::Audit audit;
    samba::check_samba(rs.options.scan.samba_config, {}, audit);
    if (!audit.read) note(rs, "cannot read the Samba settings of " + samba::config_name(audit) + ": " + audit.error);
    if (audit.read || rs.options.json) samba_printer(rs.options)(audit, *rs.out);
    return audit.status();
}

// The files a run reads besides the lock files and what lies beside them,
// each an input of the guard from the start, before it is read: a file that
// a later option reads is a line here.
using InputFiles = void (*)(const Options& o, std::vector<std::string>& files);
const InputFiles input_files[] = {
    [](const Options& o, std::vector<std::string>& f) { f.insert(f.end(), o.paths_from.begin(), o.paths_from.end()); },
    [](const Options& o, std::vector<std::string>& f) {
        if (o.scan.smb.enabled && !o.scan.smb.file.empty()) f.push_back(o.scan.smb.file);
    },
};

void guard_input_files(Run& rs) {
    std::vector<std::string> files;
    for (const InputFiles add : input_files) add(rs.options, files);
    for (const std::string& f : files) platform::guard_input_file(rs.host, f);
}

// Standard error that is a regular file: judged and guarded as standard
// output is, and held until the inputs it might be have been compared.
void hold_standard_error(Run& rs) {
    rs.err = platform::open_error_stream(rs.host, rs.target_err, report_name_refused, rs.err_stream);
}

// The server's clock, passed on: the server scans in a thread of its own,
// and standard error met there as an input stops it as the process's stop
// does.
class StopAtRefusal : public watch::Clock {
public:
    StopAtRefusal(watch::Clock& c, const platform::Host& h) : c_(c), h_(h) {}
    std::int64_t steady_ms() override { return c_.steady_ms(); }
    std::time_t wall() override { return c_.wall(); }
    std::tm local(std::time_t t) override { return c_.local(t); }
    void sleep_ms(std::int64_t ms) override { c_.sleep_ms(ms); }
    bool stop_requested() override { return c_.stop_requested() || !platform::error_refusal(h_).empty(); }
    platform::Notifier* notifier() override { return c_.notifier(); }
    std::string notifier_failure() override { return c_.notifier_failure(); }

private:
    watch::Clock& c_;
    const platform::Host& h_;
};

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
    hold_standard_error(rs);
    hold_standard_output(rs);
    read_command_line(rs.line, argc, argv, *rs.out);
    // A standard error refused by its name ends the run once it is known
    // where the reason goes (with --json, the document).
    const std::string err_refusal = platform::error_refusal(rs.host);
    if (!err_refusal.empty()) refuse_output(err_refusal);
    if (rs.options.alert_age_ms > 0 && !rs.options.watch && !rs.options.serve)
        usage_error("korvane: --alert-age goes with --watch (try --help)");
    for (const std::string& a : rs.line.unknown_switches) note(rs, "ignoring unknown switch " + a);
    const bool scan = scan_requested(rs.options);
    if (rs.options.log && !scan && !rs.options.watch)
        usage_error("korvane: --log goes with --scan or --watch (try --help)");
    // Under --log every line on standard error has its priority: a warning
    // unless it says otherwise.
    if (rs.options.log) {
        platform::error_priority(rs.err_stream, watch::log_warning);
        rs.logging = true;
    }
    guard_input_files(rs);
    add_listed_paths(rs.line);
#ifndef KORVANE_HAVE_SERVE
    if (rs.options.serve)
        usage_error("korvane: --serve is not in this build: the page's server needs libmicrohttpd, which only the "
                    "Linux build links (try --help)");
#endif
    if (rs.options.rescan_given && !(scan && rs.options.watch && !rs.options.scan.locks && !rs.options.serve))
        usage_error("korvane: --rescan goes with --scan --watch --prometheus=FILE (try --help)");
    if (rs.options.scan.smb.enabled) {
#ifdef _WIN32
        // A Windows file server's own account (NetSessionEnum, NetFileEnum)
        // is not read yet.
        throw ProgramExit{status_help, "korvane: --smb is not available on Windows: it reads a Samba server's account", false, true};
#else
        // A scan refuses it at its first read; the watch reads it only once
        // its first report is out, and the page's server scans in a thread
        // of its own, where a refusal would only fail every scan, so for
        // those two it is looked at now.
        std::string reason;
        const std::string& file = rs.options.scan.smb.file;
        if (!file.empty() && (!scan || rs.options.serve) && !evidence::check_saved(file, reason))
            throw ProgramExit{status_help, "korvane: cannot read the server's document " + file + ": " + reason, false,
                              true};
#endif
    }
    if (scan && rs.options.watch && !rs.options.scan.locks && !rs.options.serve) {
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
#ifdef KORVANE_HAVE_SERVE
    if (rs.options.serve) {
        // The page, its API and the exposition are answered from the repeated scan.
        std::unique_ptr<watch::Clock> own_clock;
        watch::Clock& clock = run_clock(rs, own_clock);
        ServeSettings settings;
        if (!rs.options.serve_listen.empty()) settings.listen = rs.options.serve_listen;
        settings.interval_ms = rs.options.watch_interval_ms;
        settings.alert_ms = rs.options.alert_age_ms > 0 ? rs.options.alert_age_ms : default_scan_alert_ms;
        settings.codepage = rs.options.codepage;
        settings.log = rs.options.log;
        settings.web_config = rs.options.web_config;
        rs.out->flush();
        StopAtRefusal stops(clock, rs.host);
        const int status = run_serve(rs.host, rs.options.scan, settings, rs.files, stops, rs.err);
        const std::string refusal = platform::error_refusal(rs.host);
        if (!refusal.empty()) refuse_output(refusal);
        throw ProgramExit{status, "", false};
    }
#endif
    if (rs.options.watch) release_standard_output(rs);
    if (rs.options.scan.locks && rs.options.watch) {
        std::unique_ptr<watch::Clock> own_clock;
        watch::Clock& clock = run_clock(rs, own_clock);
        const LockPrinters printers = rs.options.json ? LockPrinters{scan::print_locks_json, scan::print_locks_change_json}
                                                      : LockPrinters{scan::print_locks_text, scan::print_locks_text};
        throw ProgramExit{run_locks_watch(rs.host, rs.options.scan, rs.options.watch_interval_ms, rs.options.codepage,
                                          rs.files, printers, clock, *rs.out, rs.err),
                          "", false};
    }
    if (scan && rs.options.watch) {
        std::unique_ptr<watch::Clock> own_clock;
        watch::Clock& clock = run_clock(rs, own_clock);
        const std::int64_t alert = rs.options.alert_age_ms > 0 ? rs.options.alert_age_ms : default_scan_alert_ms;
        throw ProgramExit{run_scan_watch(rs.host, rs.options.scan, rs.options.watch_interval_ms, alert,
                                         rs.options.codepage, rs.files, scan::exposition, clock, rs.err,
                                         rs.options.log),
                          "", false};
    }
    // A scan ends through the same exit as every other run, with its status.
    if (scan)
        throw ProgramExit{run_scan(rs.host, rs.options.scan, rs.options.codepage, rs.files, scan_printers(rs.options),
                                   *rs.out, rs.err, rs.options.log),
                          "", false};
    if (samba_check_alone(rs.options)) throw ProgramExit{run_samba_check(rs), "", false};
    if (rs.options.watch) return watch_input(rs);
    // The input and the report file are all a report takes.
    for (std::size_t i = 2; i < rs.files.size(); ++i)
        note(rs, "ignoring argument " + rs.files[i] + " after the report file " + rs.files[1]);

    open_input(rs);
    if (rs.files.size() > 1) {
        const std::string& name = rs.files[1];
        std::string reason;
        // The lock file itself, under any name, is a report file that does
        // not open, as it always was; the refusal that names both is for
        // the files read later.
        std::string report_path;
        if (platform::output_host_path(rs.host, name, report_path) && platform::same_file(rs.input.handle, report_path))
            fail_with_help("Error: unable to open output file " + name + "\n");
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
    if (!rs.options.quiet && report_printer(rs.options).banner) print_banner(*rs.out);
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
    std::fprintf(rs.err, "%skorvane: error writing %s: %s\n", rs.logging ? watch::log_error : "", what.c_str(),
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
int finish_outputs(Run& rs, int status, bool* pipe_closed) {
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

int finish(Run& rs, int status, bool* pipe_closed) {
    close_input(rs);
    const int end = finish_outputs(rs, status, pipe_closed);
    // Every input has been compared: what standard error holds goes out.
    if (!rs.err_refused) platform::release_error(rs.err_stream);
    return end;
}

int run_with(int argc, const char* const* argv, std::FILE* out, std::FILE* err, bool* pipe_closed,
             watch::Clock* clock) {
    if (pipe_closed) *pipe_closed = false;
    // Before anything is opened: a closed standard stream would hand its
    // descriptor to the lock file, and the report would be written into it.
    if (!platform::open_closed_standard_streams()) return 1;
    // A stream in non-blocking mode that is full takes the rest once its
    // reader has made room.
    TextOut::wait_for_room_with(platform::wait_until_writable);
    // The host converts the code pages Korvane has no table of, --codepage's
    // and the tables' alike, for the length of the run.
    const std::unique_ptr<HostCodepages> codepages = platform::host_codepages();
    const UsingHostCodepages host_codepages(*codepages);
    Run rs;
    rs.clock = clock;
    rs.out_stream = out;
    rs.target_out = out;
    rs.err = err;
    rs.target_err = err;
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
            const std::string err_refusal = platform::error_refusal(rs.host);
            if (!err_refusal.empty()) {
                // Standard error is an input: nothing more goes to it, and
                // the reason goes to standard output (with --json, as the
                // document's error), unless that met an input too.
                rs.err_refused = true;
                platform::drop_error(rs.err_stream);
                status = status_help;
                if (e.output_refused && platform::refused_output(rs.host) != "standard error") {
                    rs.refused = true;
                } else if (rs.options.json) {
                    if (!rs.sink) make_sink(rs, rs.out_stream);
                    rs.sink->end(model::RunEnd{false, status, err_refusal});
                } else {
                    rs.out->text(err_refusal);
                    rs.out->line_end();
                }
            } else if (e.output_refused || e.usage) {
                rs.refused = e.output_refused;
                std::fprintf(rs.err, "%s%s\n", rs.logging ? watch::log_error : "", e.message.c_str());
            } else if (!stream_failed) {
                if (!rs.sink && !e.message.empty()) make_sink(rs, out);
                if (rs.sink) rs.sink->end(model::RunEnd{false, e.status, e.message});
                if (e.help && (!rs.options.json || e.message.empty())) print_help(*rs.out);
            }
        }
    } catch (const std::bad_alloc&) {
        rs.out->drain();
        std::fprintf(rs.err, "korvane: out of memory\n");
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
