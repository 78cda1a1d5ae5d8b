/*
 * Turns the program's arguments into a CommandLine and refuses those that are malformed or do not
 * go together. read_command_line must come first: it sends each "--" option through one table
 * whose entries write into Options, and collects the file arguments beside them. scan_requested
 * and add_listed_paths then work on what it stored. A value is checked as it is read, but
 * combinations are checked only afterwards, so the order of the options does not matter to them.
 * Errors and early ends leave as a thrown ProgramExit, so the functions here return only when the
 * run may go on.
 */
#include "driver/command_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "common/codepage.h"
#include "common/dos_text.h"
#include "common/program_exit.h"
#include "common/text_out.h"
#include "evidence/evidence.h"
#include "korvane_version.h"
#include "platform/platform.h"
#include "report/locks.h"

namespace korvane {

// It never returns, which is why the checks below go straight on to use a value after calling it.
void usage_error(const std::string& message) { throw ProgramExit{status_help, message, false, true}; }

namespace {

// A number of seconds in decimal digits, with a fraction if any ("2", "0.5",
// ".5", "2."); false for anything else, a hexadecimal number or an exponent
// among them.
bool parse_seconds(const std::string& text, double& seconds) {
    // The characters are checked before strtod sees them, because strtod alone would also take
    // "1e3", "0x10", "inf", a sign or leading blanks.
    std::size_t digits = 0, points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.')
            ++points;
        else
            return false;
    }
    // Refuses the empty text and "." for want of a digit, and "1.2.3" for its second point.
    if (digits == 0 || points > 1) return false;
    char* end = nullptr;
    errno = 0;
    seconds = std::strtod(text.c_str(), &end);
    // strtod follows the locale's decimal point; where that is not ".", it stops early at the
    // point and the end test refuses the text. The upper bound keeps the later conversions to
    // milliseconds well inside 64 bits.
    return *end == '\0' && errno == 0 && seconds < 1e9;
}

// --watch=SECONDS: at least 0.2.
std::int64_t watch_interval(const std::string& value) {
    double seconds = 0;
    // The limit is compared in milliseconds but worded in seconds in the message, so a change of
    // shortest_interval_ms needs a change of the text too.
    if (!parse_seconds(value, seconds) || seconds * 1000 < static_cast<double>(watch::shortest_interval_ms))
        usage_error("korvane: --watch takes a number of seconds, at least 0.2, not " + value + " (try --help)");
    // Adding 0.5 before the cast rounds to the nearest millisecond: "1.0006" gives 1000.6, then
    // 1001.
    return static_cast<std::int64_t>(seconds * 1000 + 0.5);
}

// --alert-age=DURATION, --rescan=DURATION: a number with s, m or h.
std::int64_t duration(const std::string& value, const char* option) {
    double n = 0;
    const char unit = value.empty() ? '\0' : value.back();
    // A scale of 0 marks an empty value or an unknown unit; the next test refuses it before the
    // last character is cut off as the unit.
    const double scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 0;
    if (scale == 0 || !parse_seconds(value.substr(0, value.size() - 1), n) || n * scale < 1)
        usage_error(std::string("korvane: ") + option + " takes a number with s, m or h (at least 1s), not " + value +
                    " (try --help)");
    // "1.5m" becomes 1.5 * 60 * 1000 = 90000 ms. "0.01m" does not get here, being only 0.6
    // seconds.
    return static_cast<std::int64_t>(n * scale * 1000 + 0.5);
}

// --smb-max-age=SECONDS: a whole number, at least 1.
std::int64_t smb_max_age(const std::string& value) {
    char* end = nullptr;
    errno = 0;
    // strtoll would skip blanks and take a sign, so the first character must be a digit. Otherwise
    // n is 0 and end stays null.
    const long long n = value.empty() || value[0] < '0' || value[0] > '9' ? 0 : std::strtoll(value.c_str(), &end, 10);
    // n < 1 has to be tested first: it stops the test before a null end is dereferenced.
    if (n < 1 || *end != '\0' || errno != 0 || n > 1000000000)
        usage_error("korvane: --smb-max-age takes a whole number of seconds, at least 1, not " + value + " (try --help)");
    return n;
}

// --codepage=N: a code page Korvane or the host can convert.
int codepage_value(const std::string& value) {
    char* end = nullptr;
    errno = 0;
    const long n = value.empty() ? 0 : std::strtol(value.c_str(), &end, 10);
    // The empty value is tested first because end is then still null, and INT_MAX before the cast
    // because long can be wider than int.
    if (value.empty() || *end != '\0' || errno != 0 || n <= 0 || n > INT_MAX || !codepage_known(static_cast<int>(n)))
        usage_error("korvane: unknown code page " + value + " (try --help)");
    return static_cast<int>(n);
}

// Whether a long option takes a value after "=".
enum class Value {
    none,      // --name only
    optional,  // --name or --name=VALUE
    required,  // --name=VALUE only
};

// take is a plain function pointer, so the lambdas in the table can capture nothing and work only
// through their arguments. An entry marked required is never called with a null value and may
// dereference it untested; an optional one must test it.
struct LongOption {
    const char* name;  // with its "--"
    Value value;
    // Takes the option; value is null when none was given.
    void (*take)(Options& options, const std::string* value, TextOut& out);
};

// Every long option, the scan's among them.
const LongOption long_options[] = {
    {"--help", Value::none, [](Options&, const std::string*, TextOut&) { throw ProgramExit{status_complete, "", true}; }},
    {"--version", Value::none,
     [](Options&, const std::string*, TextOut& out) {
         out.text("korvane " KORVANE_VERSION "\n");
         throw ProgramExit{status_complete, "", false};
     }},
    {"--json", Value::none, [](Options& o, const std::string*, TextOut&) { o.json = true; }},
    {"--watch", Value::optional,
     [](Options& o, const std::string* v, TextOut&) {
         o.watch = true;
         // A bare --watch leaves the interval as it stands, which is the default unless an earlier
         // --watch=SECONDS set it.
         if (v) o.watch_interval_ms = watch_interval(*v);
     }},
    {"--log", Value::none, [](Options& o, const std::string*, TextOut&) { o.log = true; }},
    {"--alert-age", Value::required,
     [](Options& o, const std::string* v, TextOut&) { o.alert_age_ms = duration(*v, "--alert-age"); }},
    {"--rescan", Value::required,
     [](Options& o, const std::string* v, TextOut&) {
         o.scan.rescan_ms = duration(*v, "--rescan");
         o.rescan_given = true;
     }},
    {"--codepage", Value::required, [](Options& o, const std::string* v, TextOut&) { o.codepage = codepage_value(*v); }},
    {"--scan", Value::none, [](Options& o, const std::string*, TextOut&) { o.scan.enabled = true; }},
    {"--follow", Value::none, [](Options& o, const std::string*, TextOut&) { o.scan.follow = true; }},
    {"--require-idle", Value::none, [](Options& o, const std::string*, TextOut&) { o.scan.require_idle = true; }},
    {"--one-application", Value::none, [](Options& o, const std::string*, TextOut&) { o.scan.one_application = true; }},
    {"--prometheus", Value::optional,
     [](Options& o, const std::string* v, TextOut&) {
         o.scan.prometheus = true;
         // An empty file name stands for standard output, and a bare --prometheus after one with a
         // file goes back to it. That is why "--prometheus=" is refused below instead of being
         // taken as the bare form.
         o.scan.prometheus_file = v ? *v : std::string();
         if (v && v->empty()) usage_error("korvane: --prometheus= names no file (try --help)");
     }},
    {"--locks", Value::none, [](Options& o, const std::string*, TextOut&) { o.scan.locks = true; }},
    {"--columns", Value::required,
     [](Options& o, const std::string* v, TextOut& out) {
         // "help" is caught before the list is parsed as column names; it prints the columns and
         // ends the run with success.
         if (*v == "help") {
             scan::print_lock_columns(out);
             throw ProgramExit{status_complete, "", false};
         }
         std::string bad;
         if (!scan::lock_columns(*v, o.scan.lock_format.columns, bad))
             usage_error("korvane: --columns: no column " + bad + " (try --columns=help)");
     }},
    {"--no-headings", Value::none, [](Options& o, const std::string*, TextOut&) { o.scan.lock_format.headings = false; }},
    {"--raw", Value::none, [](Options& o, const std::string*, TextOut&) { o.scan.lock_format.raw = true; }},
    {"--check-samba", Value::optional,
     [](Options& o, const std::string* v, TextOut&) {
         if (v && v->empty()) usage_error("korvane: --check-samba= names no file (try --help)");
         o.scan.samba = true;
         o.scan.samba_config = v ? *v : std::string();
     }},
    {"--serve", Value::optional,
     [](Options& o, const std::string* v, TextOut&) {
         o.serve = true;
         if (v && v->empty()) usage_error("korvane: --serve= names no ADDRESS:PORT (try --help)");
         o.serve_listen = v ? *v : std::string();
     }},
    {"--web-config", Value::required,
     [](Options& o, const std::string* v, TextOut&) {
         if (v->empty()) usage_error("korvane: --web-config= names no file (try --help)");
         o.web_config = *v;
     }},
    {"--smb", Value::optional,
     [](Options& o, const std::string* v, TextOut&) {
         if (v && v->empty()) usage_error("korvane: --smb= names no file (try --help)");
         o.scan.smb.enabled = true;
         o.scan.smb.file = v ? *v : std::string();
         // The gatherer is put into the scan's options only here, together with the enabled flag.
         o.scan.evidence = evidence::gather;
     }},
    {"--smb-max-age", Value::required,
     [](Options& o, const std::string* v, TextOut&) {
         o.scan.smb.max_age_s = smb_max_age(*v);
         o.smb_max_age_given = true;
     }},
    {"--paths-from", Value::required,
     [](Options& o, const std::string* v, TextOut&) {
         if (v->empty()) usage_error("korvane: --paths-from= names no file (try --help)");
         // Each use adds another list, whereas a repeated --web-config replaces the one before.
         o.paths_from.push_back(*v);
     }},
};

// An argument beginning with "--" and more.
void long_option(Options& options, const std::string& arg, TextOut& out) {
    for (const LongOption& o : long_options) {
        const std::string name = o.name;
        // An option that requires a value is passed over here when given bare, so "--rescan" ends
        // at the unknown option error below.
        if (arg == name && o.value != Value::required) return o.take(options, nullptr, out);
        // The character after the name must be "=", so "--smb-max-age=5" does not match "--smb"
        // although it begins with it.
        if (o.value != Value::none && arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
            arg[name.size()] == '=') {
            // Only the first "=" divides name from value, and "--smb=" gives an empty value rather
            // than a null one. The string lives only for the call, so entries copy what they keep.
            const std::string value = arg.substr(name.size() + 1);
            return o.take(options, &value, out);
        }
    }
    usage_error("korvane: unknown option " + arg + " (try --help)");
}

}  // namespace

void read_command_line(CommandLine& line, int argc, const char* const* argv, TextOut& out) {
    // Turned off by a lone "--"; from then on even "-q" is a file argument.
    bool switches = true;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!switches || !platform::arg_is_switch(a)) {
            line.files.emplace_back(a);
            continue;
        }
        if (a[0] == '-' && a[1] == '-') {
            if (a[2] == '\0')
                switches = false;
            else
                long_option(line.options, a, out);
            continue;
        }
        // The rest of a short switch is not looked at: "-quick" sets quiet just as "-q" does.
        switch (ascii_upper(a[1])) {
            case '?': throw ProgramExit{status_help, "", true};
            case 'Q': line.options.quiet = true; break;
            case 'R': line.options.filter.record_only = true; break;
            case 'T': line.options.filter.table_only = true; break;
            case '\0': break;  // a lone "-" or "/" does nothing
            default:
                line.unknown_switches.emplace_back(a);
                break;
        }
    }
}

bool scan_requested(const Options& o) {
    const ScanOptions& options = o.scan;
    // The file is empty both without --smb and with a bare --smb, so either one is refused here.
    if (o.smb_max_age_given && options.smb.file.empty())
        usage_error("korvane: --smb-max-age goes with --smb=FILE (try --help)");
    if (options.smb.enabled && !options.enabled && !options.locks && !o.watch && !o.serve)
        usage_error("korvane: --smb goes with --scan, --locks, --watch or --serve, not the single report (try --help)");
    if (!o.web_config.empty() && !o.serve) usage_error("korvane: --web-config goes with --serve (try --help)");
    if (o.serve) {
        // The server's routes are the outputs: the page, both JSON documents and the exposition.
        if (options.locks) usage_error("korvane: --locks does not go with --serve, which serves the locks at /api/locks (try --help)");
        if (options.prometheus)
            usage_error("korvane: --prometheus does not go with --serve, which serves the exposition at /metrics (try --help)");
        if (o.json) usage_error("korvane: --json does not go with --serve, which serves JSON at /api/scan (try --help)");
        // Serving counts as a scan by itself, so it returns before the tests that ask for --scan.
        return true;
    }
    if (!options.locks) {
        // The lock format has no flags for what was given; a setting that differs from its default
        // shows that the option was used.
        if (!options.lock_format.columns.empty()) usage_error("korvane: --columns needs --locks (try --help)");
        if (!options.lock_format.headings) usage_error("korvane: --no-headings needs --locks (try --help)");
        if (options.lock_format.raw) usage_error("korvane: --raw needs --locks (try --help)");
    } else {
        if (options.prometheus) usage_error("korvane: --prometheus goes with --scan, not --locks (try --help)");
        if (options.samba) usage_error("korvane: --check-samba goes with --scan, not --locks (try --help)");
        // --locks is a run of its own kind of scan and needs no --scan, hence the return before
        // the tests below.
        return true;
    }
    if (options.samba && o.watch)
        usage_error("korvane: --check-samba does not go with --watch: the settings are read once (try --help)");
    if (!options.enabled) {
        if (options.follow) usage_error("korvane: --follow needs --scan (try --help)");
        if (options.require_idle) usage_error("korvane: --require-idle needs --scan (try --help)");
        if (options.one_application) usage_error("korvane: --one-application needs --scan (try --help)");
        if (options.prometheus) usage_error("korvane: --prometheus needs --scan (try --help)");
        if (!o.paths_from.empty()) usage_error("korvane: --paths-from needs --scan (try --help)");
        // Both the single report and --check-samba alone end here; samba_check_alone tells them
        // apart.
        return false;
    }
    // With a file named for the exposition the two can go together, since only the JSON is then
    // left for standard output.
    if (o.json && options.prometheus && options.prometheus_file.empty())
        usage_error("korvane: --json and --prometheus both want standard output: name a file with --prometheus=FILE");
    return true;
}

bool paths_of_list(const std::string& bytes, std::vector<std::string>& paths, std::string& reason) {
    std::size_t start = 0, number = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        ++number;
        std::string line = bytes.substr(start, end - start);
        // After a last line without LF this is one past the size, which ends the loop.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Tested before comments are skipped, so a NUL byte in a "#" line refuses the list as
        // well. Paths from earlier lines are then already in paths; add_listed_paths throws in
        // that case.
        if (line.find('\0') != std::string::npos) {
            reason = "line " + std::to_string(number) + " holds a NUL byte";
            return false;
        }
        if (line.empty() || line[0] == '#') continue;
        paths.push_back(std::move(line));
    }
    return true;
}

void add_listed_paths(CommandLine& line) {
    // Without --paths-from an empty file list is left alone; the error at the end is for lists
    // that yielded nothing.
    if (line.options.paths_from.empty()) return;
    for (const std::string& list : line.options.paths_from) {
        std::string bytes, reason;
        // The list is parsed only once it has been read, and whichever step fails has set the
        // reason used in the message.
        if (!platform::read_small_file(list, max_path_list_bytes, bytes, reason) ||
            !paths_of_list(bytes, line.files, reason))
            throw ProgramExit{status_help, "korvane: cannot read the paths from " + list + ": " + reason, false, true};
    }
    // Checked after all lists, so one empty list does no harm when another list or an argument
    // gives a path.
    if (line.files.empty())
        throw ProgramExit{status_help, "korvane: no path to scan in " + line.options.paths_from.front(), false, true};
}

}  // namespace korvane
