#include "driver/resolve.h"

#include <string>
#include <vector>

#include "common/dos_text.h"

namespace korvane {

const char* const default_lock_name = "pdoxusrs.lck";

namespace {

const char* const fallback_lock_name = "paradox.lck";

}  // namespace

bool open_lock_file(platform::Host& host, LockInput& input, bool have_spec, const std::string& spec,
                    std::string& failure) {
    std::string candidate = default_lock_name;
    bool usable = true;
    if (have_spec) {
        std::string dir;
        if (platform::host_arg_to_dos(host, spec, candidate, usable)) {
            // A host path, now in its DOS form.
        } else if (spec.size() == 2 && spec[1] == ':' &&
                   is_ascii_letter(spec[0]) &&
                   platform::drive_current_dir(host, std::string(1, ascii_upper(spec[0])), dir)) {
            // A bare drive means that drive's current directory.  On the
            // current drive it is named relatively, so that it is found where
            // the program runs, not by its upper-cased name.
            const bool current = platform::current_drive(host) == std::string(1, ascii_upper(spec[0]));
            candidate = current ? spec + "." : spec + "\\" + dir;
        } else {
            candidate = spec;
        }
    }
    if (!usable) {
        failure = spec + ": no drive of KORVANE_DRIVES covers this host path";
        return false;
    }
    auto try_open = [&host, &input](const std::string& path, platform::OpenFailure& why) {
        input.handle = platform::open_dos(host, path, &input.location.host_dir, &input.location.host_path, &why);
        if (input.handle == platform::no_file) return false;
        input.path = path;
        return true;
    };
    // The names after the first are tried only while the one before is not
    // there at all: a lock file that exists but does not open (no
    // permission, held by another program, a FIFO or a directory of that
    // name) ends the search, so that an older lock file beside it is never
    // read instead.  Only an argument names a directory to look in: the
    // first name tried without one is the lock file's own.
    platform::OpenFailure why;
    input.fallback = false;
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
        if (try_open(name, why)) {
            input.fallback = name == names.back();
            return true;
        }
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

void normalise_lock_path(platform::Host& host, LockInput& input) {
    const DosPathParts parts = split_dos_path(ascii_upper(input.path));
    model::LockLocation& loc = input.location;
    loc.name = parts.name;
    loc.ext = parts.ext;
    std::string drive = parts.drive;
    const std::string& dir = parts.dir;

    if (drive.empty()) drive = platform::current_drive(host);
    std::vector<std::string> comps;
    if (dir.empty() || !is_dos_separator(dir[0])) {
        std::string cur;
        if (platform::drive_current_dir(host, drive, cur)) comps = dos_components(cur);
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

}  // namespace korvane
