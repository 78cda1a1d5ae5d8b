// The host's side of the audit: testparm run without a shell, and the
// search for Paradox data under the shares' paths.
#include <string>
#include <vector>

#include "common/byte_view.h"
#include "common/dos_text.h"
#include "platform/platform.h"
#include "samba/audit.h"

namespace korvane {
namespace samba {

namespace {

// testparm's own words on standard error, without its chatter: the lines
// that say which file it loads, that it loaded, the server role and the
// crypto notice say nothing about a failure.
std::string testparm_reason(const std::string& err) {
    std::string reason;
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line.rfind("Load smb config files from", 0) == 0 || line.rfind("Server role:", 0) == 0 ||
            line.rfind("Weak crypto", 0) == 0 || line.rfind("Loaded services file OK", 0) == 0)
            continue;
        reason += (reason.empty() ? "" : "; ") + line;
    }
    return reason;
}

// One listing of testparm: -s, and -v for every default; false with the
// reason when testparm does not start, fails or says too much.
bool listing(const std::string& config, bool verbose, Settings& settings, std::string& reason, std::string* loaded) {
    std::vector<std::string> argv{"testparm", "-s"};
    if (verbose) argv.push_back("-v");
    if (!config.empty()) {
        // A name that begins with '-' is the file, not an option.
        argv.push_back(config[0] == '-' ? "./" + config : config);
    }
    platform::ProgramRun run;
    platform::run_program(argv, testparm_output_limit, testparm_timeout_ms, run);
    if (!run.started) {
#ifdef _WIN32
        reason = "Samba's testparm does not run on Windows: run the audit on the Samba server";
#else
        reason = "cannot run testparm: " + run.reason + " (it comes with Samba: Debian's samba-common-bin)";
#endif
        return false;
    }
    if (run.timed_out) {
        reason = "testparm did not end within " + std::to_string(testparm_timeout_ms / 1000) + " seconds";
        return false;
    }
    if (run.too_large) {
        reason = "testparm wrote more than " + std::to_string(testparm_output_limit) + " bytes";
        return false;
    }
    if (!run.exited || run.status != 0) {
        const std::string said = testparm_reason(run.err);
        reason = "testparm refuses the configuration" + (said.empty() ? std::string() : ": " + said);
        if (!run.exited) reason = "testparm ended without an exit status" + (said.empty() ? "" : ": " + said);
        return false;
    }
    const std::string said_load = "Load smb config files from ";
    const std::size_t from = run.err.find(said_load);
    if (loaded && from != std::string::npos) {
        const std::size_t start = from + said_load.size();
        *loaded = run.err.substr(start, run.err.find('\n', start) - start);
    }
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(run.out.data()), run.out.size());
    if (!read_settings(bytes, settings, reason)) return false;
    if (!settings.global()) {
        reason = "testparm's listing has no [global] section";
        return false;
    }
    return true;
}

bool paradox_name(const std::string& name) {
    const std::string upper = ascii_upper(name);
    if (upper == "PDOXUSRS.LCK" || upper == "PARADOX.LCK" || upper == "PDOXUSRS.NET") return true;
    return upper.size() > 3 && upper.compare(upper.size() - 3, 3, ".DB") == 0;
}

// Under the directory at path, to depth levels, the first Paradox file;
// empty when none was found before the bounds.
struct Search {
    double deadline = 0;
    std::size_t directories = 0;
    bool bounded = false;
    std::string bound;  // where it stopped, when bounded
    std::string found;
};

void search(Search& s, const std::string& path, int depth) {
    if (!s.found.empty() || s.bounded) return;
    if (s.directories >= search_directories) {
        s.bounded = true;
        s.bound = "after " + std::to_string(search_directories) + " directories";
        return;
    }
    if (platform::monotonic_seconds() > s.deadline) {
        s.bounded = true;
        s.bound = "after " + std::to_string(static_cast<int>(search_seconds)) + " seconds";
        return;
    }
    ++s.directories;
    std::vector<platform::DirEntry> entries;
    platform::FileId id;
    std::string reason;
    platform::DirHandle dir = platform::no_dir;
    const bool listed = platform::open_dir_at(platform::no_dir, path, path, true, dir, id, reason) &&
                        platform::read_dir(dir, path, entries, reason);
    platform::close_dir(dir);
    if (!listed) return;
    for (const platform::DirEntry& e : entries) {
        if (e.type == platform::EntryType::directory) continue;
        if (paradox_name(e.name)) {
            s.found = platform::join_host(path, e.name);
            return;
        }
    }
    if (depth == 0) return;
    for (const platform::DirEntry& e : entries)
        if (e.type == platform::EntryType::directory) search(s, platform::join_host(path, e.name), depth - 1);
}

bool within(const std::string& path, const std::string& dir) {
    if (dir == "/") return !path.empty() && path[0] == '/';
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

}  // namespace

void check_samba(const std::string& config, const std::vector<std::string>& scan_roots, Audit& audit) {
    audit = Audit{};
    audit.config = config;
    Settings verbose, plain;
    std::string reason;
    if (!listing(config, true, verbose, reason, &audit.loaded) || !listing(config, false, plain, reason, nullptr)) {
        // testparm's reason for a file that is not there says only that it
        // could not load it: the system's says why.
        platform::EntryType type = platform::EntryType::unknown;
        platform::FileId id;
        std::string why;
        if (!config.empty() && reason.rfind("cannot run", 0) != 0 && !platform::stat_path(config, type, id, why))
            reason += " (" + config + ": " + why + ")";
        audit.error = reason;
        return;
    }
    std::vector<std::string> roots;
    for (const std::string& r : scan_roots) {
        std::string absolute;
        roots.push_back(platform::absolute_host_path(r, absolute) ? absolute : r);
    }
    const Probe probe = [&roots](const std::string& share_path) {
        PathLook look;
        std::string dir;
        platform::EntryType type = platform::EntryType::unknown;
        platform::FileId id;
        if (!platform::stat_path(share_path, type, id, look.reason) || !platform::absolute_host_path(share_path, dir)) {
            if (look.reason.empty()) look.reason = "it does not exist";
            look.unreadable = true;
            return look;
        }
        if (type != platform::EntryType::directory) {
            look.reason = "it is not a directory";
            look.unreadable = true;
            return look;
        }
        for (const std::string& r : roots)
            if (within(r, dir)) {
                look.paradox = true;
                look.evidence = r;
                return look;
            }
        Search s;
        s.deadline = platform::monotonic_seconds() + search_seconds;
        search(s, dir, search_depth);
        look.paradox = !s.found.empty();
        look.evidence = s.found;
        if (!look.paradox && s.bounded)
            look.reason = "the search stopped " + s.bound;
        return look;
    };
    judge(verbose, plain, probe, audit);
}

}  // namespace samba
}  // namespace korvane
