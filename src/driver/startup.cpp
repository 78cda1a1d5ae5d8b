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
#include "common/dos_text.h"
#include "common/program_exit.h"
#include "driver/driver.h"
#include "driver/formats.h"
#include "model/reader.h"
#if __has_include("report/json_report.h") && !defined(KORVANE_NO_JSON_REPORT)
#include "report/json_report.h"
#define KORVANE_HAVE_JSON 1
#endif
#include "report/text_report.h"

namespace korvane {

namespace {

const char* const banner_text = "Korvane.Exe Version 1.00";
const char* const maker_notice = "- lock file reporter, free software";
const char* const closing_notice = "Reads lock files only: nothing is ever written to them.\n";
const char* const default_lock_name = "pdoxusrs.lck";
const char* const fallback_lock_name = "paradox.lck";
constexpr int default_codepage = 1252;

// The switches: read-only once the command line has been read.
struct Options {
    bool quiet = false;
    model::LockFilter filter;
    bool json = false;
    int codepage = default_codepage;
};

// Everything one run holds.
struct Run {
    std::FILE* out_stream;
    std::FILE* err;
    Options options;
    platform::Host host;
    platform::FileHandle lock_handle = platform::no_file;
    model::LockLocation location;
    std::string lock_path;  // the path that opened, before it is normalised
    std::FILE* report_stream = nullptr;  // the report file, when one is named
    std::string report_name;
    std::unique_ptr<TextOut> out;     // standard output
    std::unique_ptr<TextOut> report;  // the report file, when one is named
    std::unique_ptr<model::ReportSink> sink;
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
bool open_lock_file(Run& rs, bool have_spec, const std::string& spec) {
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
    if (!usable) return false;
    std::vector<std::string> tries{candidate};
    if (!have_spec) {
        tries.push_back(fallback_lock_name);
    } else {
        std::string d = candidate;
        if (d.empty() || !is_dos_separator(d.back())) d += '\\';
        tries.push_back(d + default_lock_name);
        tries.push_back(d + fallback_lock_name);
    }
    for (const std::string& t : tries) {
        rs.lock_handle = platform::open_dos(rs.host, t, &rs.location.host_dir, &rs.location.host_path);
        if (rs.lock_handle != platform::no_file) {
            rs.lock_path = t;
            return true;
        }
    }
    return false;
}

// Makes lock_path absolute and upper case and splits it into its parts.
// A relative directory lies below the drive's current directory, "." and
// ".." are resolved, and "/" is written as "\".
void normalise_lock_path(Run& rs) {
    std::string path = ascii_upper(rs.lock_path);
    std::string drive, rest;
    SharePath share;
    if (split_share_path(path, share)) {
        // A share root: "\\SERVER\SHARE" stands where the drive would.
        drive = "\\\\" + share.server + "\\" + share.share;
        rest = share.rest;
    } else if (path.size() >= 2 && path[1] == ':' && path[0] >= 'A' && path[0] <= 'Z') {
        drive = path.substr(0, 1);
        rest = path.substr(2);
    } else {
        rest = path;
    }
    std::size_t last = rest.find_last_of("\\/");
    std::string dir = last == std::string::npos ? "" : rest.substr(0, last + 1);
    std::string file = last == std::string::npos ? rest : rest.substr(last + 1);
    std::size_t dot = file.rfind('.');
    model::LockLocation& loc = rs.location;
    loc.name = dot == std::string::npos ? file : file.substr(0, dot);
    loc.ext = dot == std::string::npos ? "" : file.substr(dot);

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

// A report file must never destroy a file Korvane reads.
bool report_name_allowed(Run& rs, const std::string& name) {
    if (platform::same_file(rs.lock_handle, name)) return false;
    std::size_t base = name.find_last_of("\\/");
    std::string file = base == std::string::npos ? name : name.substr(base + 1);
    std::size_t dot = file.rfind('.');
    std::string ext = dot == std::string::npos ? "" : ascii_upper(file.substr(dot));
    if ((ext == ".LCK" || ext == ".NET" || ext == ".DB") && platform::path_exists(name)) return false;
    return true;
}

[[noreturn]] void usage_error(const std::string& message) { throw ProgramExit{status_help, message, false, true}; }

// The long options: an argument beginning with "--".
void long_option(Run& rs, const std::string& arg) {
    if (arg == "--json") {
        rs.options.json = true;
    } else if (arg.compare(0, 11, "--codepage=") == 0) {
        const std::string value = arg.substr(11);
        char* end = nullptr;
        errno = 0;
        const long n = value.empty() ? 0 : std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || n <= 0 || n > INT_MAX || !codepage_known(static_cast<int>(n)))
            usage_error("korvane: unknown code page " + value + " (try --help)");
        rs.options.codepage = static_cast<int>(n);
    }
}

// The switch pass: only the second character of a switch counts.
void read_switches(Run& rs, int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!platform::arg_is_switch(a)) continue;
        if (a[0] == '-' && a[1] == '-') {
            long_option(rs, a);
            continue;
        }
        switch (ascii_upper(a[1])) {
            case '?': throw ProgramExit{status_help, "", true};
            case 'Q': rs.options.quiet = true; break;
            case 'R': rs.options.filter.record_only = true; break;
            case 'T': rs.options.filter.table_only = true; break;
            default: break;
        }
    }
}

void make_sink(Run& rs, std::FILE* doc) {
#ifdef KORVANE_HAVE_JSON
    if (rs.options.json)
        rs.sink = std::make_unique<JsonReport>(doc, rs.err, rs.options.codepage);
    else
#else
    (void)doc;
#endif
        rs.sink = std::make_unique<TextReport>(*rs.out, rs.report ? *rs.report : *rs.out, rs.err);
}

void start_up(Run& rs, int argc, const char* const* argv) {
    read_switches(rs, argc, argv);
    platform::host_init(rs.host, rs.err);

    int spec_index = 0;
    for (int i = 1; i < argc && !spec_index; ++i)
        if (!platform::arg_is_switch(argv[i])) spec_index = i;
    const bool have_spec = spec_index != 0;
    const std::string spec = have_spec ? argv[spec_index] : "";

    if (!open_lock_file(rs, have_spec, spec))
        fail_with_help(std::string("Error: unable to open inputfile ") + (have_spec ? spec : default_lock_name) + "\n");
    normalise_lock_path(rs);

    for (int i = spec_index + 1; have_spec && i < argc; ++i) {
        if (platform::arg_is_switch(argv[i])) continue;
        std::string name = argv[i];
        std::FILE* f = report_name_allowed(rs, name) ? platform::open_report(name) : nullptr;
        if (!f) fail_with_help("Error: unable to open output file " + name + "\n");
        rs.report_stream = f;
        rs.report_name = name;
        rs.report = std::make_unique<TextOut>(f, false);
        break;
    }
    make_sink(rs, rs.report_stream ? rs.report_stream : rs.out_stream);
    model::ReportSink& sink = *rs.sink;

    if (!rs.options.quiet && !rs.options.json) print_banner(*rs.out);
    sink.lock_file(model::LockFile{rs.location.dos_path, rs.location.host_path});

    const std::int64_t length = platform::file_length(rs.lock_handle);
    // The length is a signed 32-bit count: a file of 2 GiB or more cannot be measured.
    if (length < 0 || length > INT32_MAX) fail("Error: Can't read file length.");
    if (length == 0) fail("Error: Zero byte file, no information.");
    std::uint8_t first = 0;
    if (platform::read_bytes(rs.lock_handle, &first, 1) != 1 || !platform::seek_to(rs.lock_handle, 0))
        fail("Error: Unable to read first byte of file.");

    const LockFormat* format = find_lock_format(first, length);
    if (!format) {
        static const char hex[] = "0123456789ABCDEF";
        const char digits[] = {hex[first >> 4], hex[first & 0xF], '\0'};
        fail((std::string("Error: Unknown byte one, ") + digits + ".").c_str());
    }
    sink.layout(format->layout, length);
    model::ReadContext ctx{rs.host, rs.lock_handle, length, rs.location, rs.options.filter, sink};
    format->read(ctx);
}

// Flushes and closes what the run wrote; a failure here is reported, never
// passed over as success.
int finish(Run& rs, int status) {
    if (rs.lock_handle != platform::no_file) platform::close_file(rs.lock_handle);
    rs.lock_handle = platform::no_file;
    rs.sink.reset();
    if (rs.report) {
        rs.report->flush();
        bool bad = !rs.report->ok();
        int e = rs.report->error();
        if (std::fclose(rs.report_stream) != 0 && !bad) {
            bad = true;
            e = errno;
        }
        rs.report.reset();
        rs.report_stream = nullptr;
        if (bad) {
            rs.out->flush();
            std::fprintf(rs.err, "korvane: error writing report file %s: %s\n", rs.report_name.c_str(),
                         e ? std::strerror(e) : "write error");
            status = 1;
        }
    }
    rs.out->flush();
    if (!rs.out->ok()) {
        const int e = rs.out->error();
        std::fprintf(rs.err, "korvane: error writing standard output: %s\n", e ? std::strerror(e) : "write error");
        status = 1;
    }
    return status;
}

}  // namespace

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    Run rs{out, err, {}, {}, platform::no_file, {}, {}, nullptr, {}, {}, {}, {}};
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
            if (e.usage) {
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
    return finish(rs, status);
}

}  // namespace korvane
