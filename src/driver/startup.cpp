// Start-up: the switch pass, finding and opening the lock file, the report
// stream, the banner and the hand-over to the reader for the layout found.
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "blockfile/blockfile.h"
#include "common/dos_text.h"
#include "driver/driver.h"
#include "recordfile/recordfile.h"

namespace korvane {

namespace {

const char* const banner_text = "Korvane.Exe Version 1.00";
const char* const maker_notice = "- lock file reporter, free software";
const char* const closing_notice = "Reads lock files only: nothing is ever written to them.\n";
const char* const default_lock_name = "pdoxusrs.lck";
const char* const fallback_lock_name = "paradox.lck";
constexpr std::uint8_t record_format_mark = 0x00;
constexpr std::uint8_t block_format_mark = 0x23;  // '#'
constexpr std::int64_t record_format_block_length = 110;

// Tries the names of the lock file resolution in turn; true when one opened,
// with rs.lock_path set to it.
bool open_lock_file(RunState& rs, bool have_spec, const std::string& spec) {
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
        rs.lock_handle = platform::open_dos(rs.host, t, &rs.lock_host_dir);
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
void normalise_lock_path(RunState& rs) {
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
    rs.lock_name = dot == std::string::npos ? file : file.substr(0, dot);
    rs.lock_ext = dot == std::string::npos ? "" : file.substr(dot);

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
    rs.lock_drive = drive;
    rs.lock_dir = "\\";
    for (const std::string& c : comps) rs.lock_dir += c + "\\";
    rs.lock_path = join_path(rs.lock_drive, rs.lock_dir, rs.lock_name, rs.lock_ext);
}

// A report file must never destroy a file Korvane reads, nor one of the
// files Paradox keeps beside a table: a file name whose extension, in any
// case, is that of a lock file, a network control file or a member of a
// table's family is never written, whether the file exists or not.
// Trailing dots and spaces, which Windows drops from a name, count for
// nothing.
bool report_name_refused(const std::string& file_name) {
    std::string name = file_name;
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = ascii_upper(name.substr(dot + 1));
    for (const char* family : {"LCK", "NET", "DB", "PX", "MB", "VAL", "TV", "FAM", "DRO"})
        if (ext == family) return true;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    // Secondary indexes: X or Y and two hexadecimal digits, XG or YG and one.
    if (ext.size() == 3 && (ext[0] == 'X' || ext[0] == 'Y') && hex(ext[1]) && hex(ext[2])) return true;
    if (ext.size() == 3 && (ext[0] == 'X' || ext[0] == 'Y') && ext[1] == 'G' && hex(ext[2])) return true;
    return false;
}

void start_up(RunState& rs, int argc, const char* const* argv) {
    // The switch pass: only the second character of a switch counts.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!platform::arg_is_switch(a)) continue;
        switch (ascii_upper(a[1])) {
            case '?': show_help(rs);
            case 'Q': rs.quiet = 1; break;
            case 'R': rs.record_only = 1; break;
            case 'T': rs.table_only = 1; break;
            default: break;
        }
    }
    platform::host_init(rs.host, rs.err);

    int spec_index = 0;
    for (int i = 1; i < argc && !spec_index; ++i)
        if (!platform::arg_is_switch(argv[i])) spec_index = i;
    const bool have_spec = spec_index != 0;
    const std::string spec = have_spec ? argv[spec_index] : "";

    if (!open_lock_file(rs, have_spec, spec)) {
        out_printf(rs, "Error: unable to open inputfile %s\n", have_spec ? spec.c_str() : default_lock_name);
        show_help(rs);
    }
    normalise_lock_path(rs);

    for (int i = spec_index + 1; have_spec && i < argc; ++i) {
        if (platform::arg_is_switch(argv[i])) continue;
        std::string name = argv[i];
        std::string reason;
        std::FILE* f = platform::open_report(rs.host, name, rs.lock_handle, report_name_refused, reason);
        if (!f) {
            if (!reason.empty()) std::fprintf(rs.err, "korvane: %s: %s\n", name.c_str(), reason.c_str());
            out_printf(rs, "Error: unable to open output file %s\n", name.c_str());
            show_help(rs);
        }
        rs.report = f;
        rs.report_name = name;
        break;
    }

    if (!rs.quiet) print_banner(rs);
    report_printf(rs, "\nOpened %s\n", rs.lock_path.c_str());

    std::int64_t length = platform::file_length(rs.lock_handle);
    // The length is a signed 32-bit count: a file of 2 GiB or more cannot be measured.
    if (length < 0 || length > INT32_MAX) fail(rs, "Error: Can't read file length.");
    if (length == 0) fail(rs, "Error: Zero byte file, no information.");
    if (platform::read_bytes(rs.lock_handle, rs.header_buffer, 1) != 1 ||
        !platform::seek_to(rs.lock_handle, 0))
        fail(rs, "Error: Unable to read first byte of file.");

    const std::uint8_t first = rs.header_buffer[0];
    if (first == record_format_mark || (first == block_format_mark && length == record_format_block_length)) {
        dump_record_format(rs);
    } else if (first == block_format_mark) {
        walk_block_file(rs);
    } else {
        out_printf(rs, "Error: Unknown byte one, %02X.", first);
        throw ProgramExit{0};
    }
}

// Flushes and closes what the run wrote; a failure here is reported, never
// passed over as success.
int finish(RunState& rs, int status) {
    if (rs.lock_handle != platform::no_file) platform::close_file(rs.lock_handle);
    rs.lock_handle = platform::no_file;
    if (rs.report != rs.out) {
        errno = 0;
        bool bad = std::fflush(rs.report) != 0 || std::ferror(rs.report);
        int e = errno;
        if (std::fclose(rs.report) != 0 && !bad) {
            bad = true;
            e = errno;
        }
        rs.report = rs.out;
        if (bad) {
            std::fprintf(rs.err, "korvane: error writing report file %s: %s\n", rs.report_name.c_str(),
                         e ? std::strerror(e) : "write error");
            status = 1;
        }
    }
    errno = 0;
    if (std::fflush(rs.out) != 0 || std::ferror(rs.out)) {
        int e = errno;
        std::fprintf(rs.err, "korvane: error writing standard output: %s\n", e ? std::strerror(e) : "write error");
        status = 1;
    }
    return status;
}

}  // namespace

void print_banner(RunState& rs) { out_printf(rs, "%s %s\n", banner_text, maker_notice); }

void show_help(RunState& rs) {
    out_printf(rs, "\n");
    print_banner(rs);
    out_printf(rs, "Dumps 'Lck' file information in a readable format.\n");
    out_printf(rs, "Syntax: Korvane [switches] [InputFilespec] [OutputFile] [switches]\n");
    out_printf(rs, "  -?    Display this screen   -R    List only record type locks\n");
    out_printf(rs, "  -Q    Quiet, no screen ad   -T    List only table type locks\n");
    out_printf(rs, "%s", closing_notice);
    throw ProgramExit{1};
}

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    // Before anything is opened: a closed standard stream would hand its
    // descriptor to the lock file, and the report would be written into it.
    if (!platform::open_closed_standard_streams()) return 1;
    RunState rs;
    rs.out = out;
    rs.err = err;
    rs.report = out;
    int status = 0;
    try {
        start_up(rs, argc, argv);
    } catch (const ProgramExit& e) {
        status = e.status;
    } catch (const std::bad_alloc&) {
        std::fprintf(err, "korvane: out of memory\n");
        status = 1;
    }
    return finish(rs, status);
}

}  // namespace korvane
