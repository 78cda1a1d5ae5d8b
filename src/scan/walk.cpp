// The scan: walks each tree by directory handles, without recursion and
// with no depth limit (each directory opened from its parent, at most
// max_open_directories held), finds PDOXUSRS.LCK, PARADOX.LCK and
// PDOXUSRS.NET in any letter case, reads each lock file with the readers of
// a single report through a sink that keeps a summary (sink.h; each network
// control file and table header read once a scan, and the net-file
// directories placed through the drive map: neighbours.cpp), then judges
// what it found (findings.cpp, status.cpp) and hands it to the printers it
// is given.  The repeated scan's driver is scan_watch.cpp, its replay of
// the scan before replay.cpp.
#include "scan/scan.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockfile/blockfile.h"
#include "common/codepage.h"
#include "common/control_bytes.h"
#include "common/dos_text.h"
#include "common/hex.h"
#include "common/program_exit.h"
#include "common/sha256.h"
#include "common/text_out.h"
#include "formats/formats.h"
#include "formats/host_neighbours.h"
#include "model/lock_text.h"
#include "model/reader.h"
#include "netfile/netfile.h"
#include "recordfile/recordfile.h"
#include "samba/audit.h"
#include "scan/ages.h"
#include "scan/byte_log.h"
#include "scan/log.h"
#include "scan/memory.h"
#include "scan/sink.h"
#include "scan/facts.h"
#include "scan/texts.h"
#include "scan/trees.h"
#include "scan/walker.h"
#include "watch/changes.h"
#include "watch/clock.h"
#include "watch/snapshot.h"
#include "watch/watch.h"

namespace korvane {
namespace scan_walk {

namespace {

const char* const lock_names[] = {"PDOXUSRS.LCK", "PARADOX.LCK"};
const char* const net_name = "PDOXUSRS.NET";

// The most directories a walk holds open at once, whatever the depth of
// the tree: an ancestor beyond them is closed, and opened again (through
// its child's "..", or by its names from the nearest ancestor held) when
// the walk climbs back to it.
constexpr std::size_t max_open_directories = 64;

// The location the readers are given: the DOS form of the host path when a
// drive covers it, split as a single report splits it.  real says that dir
// is the path the system resolves, which needs no resolving again.
model::LockLocation location_of(platform::Host& host, const std::string& path, const std::string& dir,
                                const std::string& name, bool real) {
    model::LockLocation loc;
    loc.host_dir = dir;
    loc.host_path = path;
    std::string dos;
    const bool covered =
        real ? platform::dos_of_real_dir(host, dir, name, dos) : platform::dos_of_host(host, path, dos);
    if (!covered) dos = path;
    loc.dos_path = dos;
    const DosPathParts parts = split_dos_path(dos);
    loc.drive = parts.drive;
    loc.dir = parts.dir;
    loc.name = ascii_upper(parts.name);
    loc.ext = ascii_upper(parts.ext);
    return loc;
}

// Why a walk that failed ended there, when the file tells.
std::string why_incomplete(model::ByteSource& f, const scan::LockSummary& s, const std::string& cut_short) {
    const std::int64_t now = f.length();
    if (now >= 0 && now != s.size)
        return "the file changed size while it was read (" + std::to_string(s.size) + " bytes, then " +
               std::to_string(now) + ")";
    if (!cut_short.empty()) return cut_short;
    return "the file's contents are damaged";
}

std::string trimmed(std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}

// Reads one lock file into its summary once; a failure is the summary's,
// never the scan's.
void read_lock_once(Walker& w, scan::LockSummary& s) {
    // Opened as a single report opens its input: read-only, a regular
    // file only, type checked before and after the open.
    platform::OpenFailure why;
    const platform::File file(platform::open_found_at(w.host, w.dir, w.name, s.path, &why));
    if (file.get() == platform::no_file) {
        s.complete = false;
        const bool vanished = why.kind == platform::OpenFailure::Kind::not_found;
        s.failure.reset(new scan::Failure{"Error: unable to open inputfile", vanished ? vanished_text : why.reason});
        return;
    }
    s.opened = true;
    ScanSink sink(w.result, s, w.users, w.net_file);
    w.users.clear();
    w.net_file.clear();
    const model::LockLocation location = location_of(w.host, s.path, s.directory(), w.name, w.dir_real);
    ScanNeighbours neighbours(w, file.get(), location.host_dir);
    try {
        // The same checks, in the same order, as the start of a single report.
        if (w.ages) {
            // The repeated scan also collects the locks' identities.
            watch::TeeSink both(sink, w.ages->begin_read());
            read_lock_file(neighbours, location, model::LockFilter{}, both, &s.size);
        } else {
            read_lock_file(neighbours, location, model::LockFilter{}, sink, &s.size);
        }
    } catch (const ProgramExit& e) {
        if (e.output_refused) throw;
        s.complete = false;
        s.failure.reset(new scan::Failure{trimmed(e.message), why_incomplete(neighbours.lock_file(), s, sink.cut_short())});
    }
    sink.load_users(neighbours);
}

// Reads one lock file into its summary.  The repeated scan, like the watch,
// reads a lock file that did not read to its end once more after a short
// pause: Paradox rewrites it while it is read, and a torn read is no
// failure of the file.
void read_lock(Walker& w, scan::LockSummary& s) {
    const std::size_t facts = w.result.lock_list.size();
    read_lock_once(w, s);
    if (s.complete || !w.ages || !s.opened || w.ages->clock().stop_requested()) return;
    w.ages->clock().sleep_ms(watch::retry_pause_ms);
    scan::LockSummary again;
    again.path = std::move(s.path);
    again.directory_length = s.directory_length;
    again.root = s.root;
    s = std::move(again);
    // The locks of the read that failed go with it: the second read lists them again.
    w.result.lock_list.resize(facts);
    read_lock_once(w, s);
}

// The lock file called w.name in the directory at hand, whose host path
// is path.
void found_lock_file(Walker& w, std::size_t dir_length, std::string path) {
    scan::LockSummary s;
    s.path = std::move(path);
    s.directory_length = static_cast<std::uint32_t>(dir_length);
    s.root = w.root;
    w.data = true;
    w.result.locks.push_back(std::move(s));
    const std::size_t index = w.result.locks.size() - 1;
    read_lock(w, w.result.locks[index]);
    if (w.memory) w.memory->kept.push_back(scan::KeptLock{w.net_file, w.users, {}, {}});
    if (w.ages) w.ages->lock_file(w.result.locks[index]);
    place_net_file(w, index);
    w.result.locks[index].tables.shrink_to_fit();
}

enum class Wanted { none, lock, net };

Wanted wanted(const std::string& name) {
    if (name.size() != 11 && name.size() != 12) return Wanted::none;
    const std::string upper = ascii_upper(name);
    for (const char* n : lock_names)
        if (upper == n) return Wanted::lock;
    return upper == net_name ? Wanted::net : Wanted::none;
}

// A table's name: NAME.DB in any letter case.
bool table_name(const std::string& name) {
    return name.size() > 3 && ascii_upper(name.substr(name.size() - 3)) == ".DB";
}

std::string describe_unreadable(const std::string& reason) {
    return reason == std::strerror(ENOENT) ? "the directory vanished during the scan" : "unable to read the directory: " + reason;
}

// Where the scan's lists stood before a directory was read.
struct Marks {
    std::size_t locks, findings, nets;
};
Marks mark(const Walker& w) { return Marks{w.result.locks.size(), w.result.findings.size(), w.found_nets.size()}; }

// Keeps what the walk found in a directory for the repeated scan: a
// directory read (entries) or one that gave a finding instead (null).
void remember(Walker& w, const std::string& dir, const std::vector<platform::DirEntry>* entries, const Marks& m) {
    scan::DirRecord r;
    r.listed = entries != nullptr;
    if (entries)
        for (const platform::DirEntry& e : *entries) r.paradox = r.paradox || wanted(e.name) != Wanted::none || table_name(e.name);
    if (r.listed && !r.paradox && m.locks == w.result.locks.size() && m.findings == w.result.findings.size() &&
        m.nets == w.found_nets.size()) {
        ++w.memory->plain_directories;
        return;
    }
    r.dir = dir;
    r.root = w.root;
    r.findings.assign(w.result.findings.begin() + static_cast<std::ptrdiff_t>(m.findings), w.result.findings.end());
    r.nets.assign(w.found_nets.begin() + static_cast<std::ptrdiff_t>(m.nets), w.found_nets.end());
    for (std::size_t i = m.locks; i < w.result.locks.size(); ++i) r.locks.push_back(static_cast<std::uint32_t>(i));
    w.memory->dirs.push_back(std::move(r));
}

// Reads the directory whose host path is w.path, opened as dir: its
// findings, its lock files read, its network control files noted; its
// directories, in byte order, into subdirs.
void read_directory(Walker& w, platform::DirHandle dir, bool real, std::vector<platform::DirEntry>& entries,
                    std::vector<std::pair<std::string, bool>>& subdirs) {
    ++w.result.directories;
    std::sort(entries.begin(), entries.end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    subdirs.clear();
    w.dir = dir;
    w.dir_real = real;
    const std::string& here = w.path;
    for (const platform::DirEntry& e : entries) {
        const Wanted want = wanted(e.name);
        platform::EntryType type = e.type;
        platform::FileId target;
        // Built only for what is said of the entry.
        const auto path = [&] { return platform::join_host(here, e.name); };
        // A directory named like a lock file or a network control
        // file is said, and walked as any other directory.
        const auto named_like = [&] {
            if (want == Wanted::none) return;
            w.data = true;
            add_finding(w.result, Code::not_a_regular_file,
                        "named like a Paradox file but a directory: not read as one", {path()});
        };
        const bool link = type == platform::EntryType::symlink;
        if (link && (want != Wanted::none || w.options.follow)) {
            std::string why;
            // A link that leads nowhere: a lock file of that name is read
            // (and found gone); anything else is passed over.
            if (!platform::stat_at(dir, e.name, path(), type, target, why)) type = platform::EntryType::regular;
            if (type == platform::EntryType::directory && !w.options.follow) {
                named_like();
                continue;
            }
        }
        if (type == platform::EntryType::directory) {
            named_like();
            subdirs.emplace_back(e.name, link);
            continue;
        }
        if (want == Wanted::none && table_name(e.name)) w.data = true;
        if (want == Wanted::none || type == platform::EntryType::symlink) continue;
        if (type != platform::EntryType::regular) {
            w.data = true;
            add_finding(w.result, Code::not_a_regular_file,
                        "named like a Paradox file but not a regular file: passed over", {path()});
            continue;
        }
        if (want == Wanted::lock) {
            w.name = e.name;
            found_lock_file(w, here.size(), path());
        } else {
            std::string why;
            w.data = true;
            if (platform::stat_at(dir, e.name, path(), type, target, why)) w.found_nets.emplace_back(path(), target);
        }
    }
    w.dir = platform::no_dir;
}

// Opens, reads and notes the directory called name in parent (no_dir: the
// tree's root), whose host path is w.path; a frame for it on the walk's
// path when it holds directories to walk.
void enter(Walker& w, platform::DirHandle parent, const std::string& name, bool link, bool real,
           std::vector<platform::DirEntry>& entries) {
    // Room for one more open directory: the lowest held above the root goes.
    if (w.frames.size() + 1 >= w.lowest_open + max_open_directories) {
        platform::close_dir(w.frames[w.lowest_open].dir);
        w.frames[w.lowest_open].dir = platform::no_dir;
        ++w.lowest_open;
    }
    const Marks marks = mark(w);
    platform::DirHandle dir;
    platform::FileId id;
    std::string reason;
    if (!platform::open_dir_at(parent, name, w.path, link, dir, id, reason) ||
        !platform::read_dir(dir, w.path, entries, reason)) {
        platform::close_dir(dir);
        add_finding(w.result, Code::unreadable_directory, describe_unreadable(reason), {w.path});
        // What the tree holds is not known: it is not said to be empty.
        w.data = true;
        if (w.memory) remember(w, w.path, nullptr, marks);
        return;
    }
    if (!w.seen_dirs.insert(id)) {
        platform::close_dir(dir);
        w.data = true;  // what it holds is another tree's
        add_finding(w.result, Code::symlink_loop,
                    "a directory already scanned, reached again through a symbolic link: not scanned twice",
                    {w.path});
        if (w.memory) remember(w, w.path, nullptr, marks);
        return;
    }
    Frame f;
    read_directory(w, dir, real, entries, f.subdirs);
    if (w.memory) remember(w, w.path, &entries, marks);
    // A directory read again alone: what is below it is the last scan's.
    if (!w.descend) f.subdirs.clear();
    if (f.subdirs.empty()) {
        platform::close_dir(dir);
        return;
    }
    f.dir = dir;
    f.id = id;
    f.name = name;
    f.through_link = link;
    f.real = real;
    f.path_length = w.path.size();
    w.frames.push_back(std::move(f));
}

// Opens again the frame at, closed to stay within max_open_directories:
// from its child's "..", or else by the names from the nearest frame
// below it that is held, each checked to be the directory it was.  False,
// with the reason, when it cannot be.
bool reopen(Walker& w, std::size_t at, platform::DirHandle child, std::string& reason) {
    Frame& f = w.frames[at];
    f.dir = child == platform::no_dir ? platform::no_dir : platform::open_parent_of(child, f.id);
    if (f.dir != platform::no_dir) return true;
    std::size_t held = at;
    while (w.frames[held].dir == platform::no_dir) --held;  // the root is always held
    platform::DirHandle dir = w.frames[held].dir;
    for (std::size_t i = held + 1; i <= at; ++i) {
        Frame& g = w.frames[i];
        platform::DirHandle next;
        platform::FileId id;
        const bool opened =
            platform::open_dir_at(dir, g.name, w.path.substr(0, g.path_length), g.through_link, next, id, reason);
        if (dir != w.frames[held].dir) platform::close_dir(dir);
        if (!opened) return false;
        if (id != g.id) {
            platform::close_dir(next);
            reason = "it was replaced during the scan";
            return false;
        }
        dir = next;
    }
    f.dir = dir;
    return true;
}

}  // namespace

void add_finding(scan::Scan& s, Code code, std::string message, std::vector<std::string> paths) {
    s.findings.push_back(scan::Finding{code, scan::code_severity(code, s.require_idle), std::move(message), -1, -1,
                                       std::move(paths)});
}

// Walks one tree, depth first and without recursion; the entries of a
// directory in byte order, its files before its directories.  Each
// directory is opened relative to its parent, held open while the walk is
// below it, within max_open_directories.
void walk_tree(Walker& w, const std::string& root) {
    std::vector<platform::DirEntry> entries;
    w.frames.clear();
    w.lowest_open = 1;
    w.path = root;
    enter(w, platform::no_dir, root, true, true, entries);
    while (!w.frames.empty()) {
        const std::size_t at = w.frames.size() - 1;
        Frame& top = w.frames[at];
        if (top.next == top.subdirs.size()) {
            const platform::DirHandle dir = top.dir;
            // Climbing back to a parent that was closed: it is opened again.
            std::string reason;
            if (at > 0 && w.frames[at - 1].dir == platform::no_dir) {
                w.lowest_open = at - 1;
                Frame& parent = w.frames[at - 1];
                if (!reopen(w, at - 1, dir, reason) && parent.next < parent.subdirs.size()) {
                    // Its directories not walked yet cannot be reached.
                    parent.subdirs.resize(parent.next);
                    add_finding(w.result, Code::unreadable_directory, describe_unreadable(reason),
                                {w.path.substr(0, parent.path_length)});
                    w.data = true;
                }
            }
            platform::close_dir(dir);
            w.frames.pop_back();
            continue;
        }
        const std::pair<std::string, bool> sub = std::move(top.subdirs[top.next++]);
        w.path.resize(top.path_length);
        platform::append_host(w.path, sub.first);
        enter(w, top.dir, sub.first, sub.second, top.real && !sub.second, entries);
    }
}

namespace {

// The host path a scan argument names: a host path as it is, a DOS path
// (a drive letter or a share) through the drive map.
bool root_of(platform::Host& host, const std::string& arg, std::string& root, std::string& reason) {
    std::string path = arg;
#ifndef _WIN32
    SharePath share;
    const bool dos = (arg.size() >= 2 && arg[1] == ':' && is_ascii_letter(arg[0])) || split_share_path(arg, share);
    if (dos) {
        switch (platform::resolve_dos(host, arg, path)) {
            case platform::Resolution::found: break;
            case platform::Resolution::no_drive: reason = drive_of(arg) + " is not in KORVANE_DRIVES"; return false;
            case platform::Resolution::not_found: reason = std::strerror(ENOENT); return false;
        }
    }
#else
    (void)host;
#endif
    if (!platform::absolute_host_path(path, root)) {
        reason = std::strerror(ENOENT);
        return false;
    }
    return true;
}

// The list of locks by directory, table and session; in the order the walk
// found them within those.  The facts stay where they are but for each
// table's stretch sorted by session; the stretches are ranked by their
// directory and their table's name.
void sort_lock_list(scan::Scan& s) {
    scan::LockList& list = s.lock_list;
    std::vector<std::uint32_t> files(s.locks.size());
    for (std::uint32_t i = 0; i < files.size(); ++i) files[i] = i;
    std::stable_sort(files.begin(), files.end(), [&](std::uint32_t a, std::uint32_t b) {
        const scan::LockSummary& fa = s.locks[a];
        const scan::LockSummary& fb = s.locks[b];
        return fa.path.compare(0, fa.directory_length, fb.path, 0, fb.directory_length) < 0;
    });
    std::vector<std::uint32_t> dir_rank(files.size(), 0);
    for (std::size_t i = 1; i < files.size(); ++i) {
        const scan::LockSummary& fa = s.locks[files[i - 1]];
        const scan::LockSummary& fb = s.locks[files[i]];
        const bool same = fa.path.compare(0, fa.directory_length, fb.path, 0, fb.directory_length) == 0;
        dir_rank[files[i]] = dir_rank[files[i - 1]] + (same ? 0 : 1);
    }
    std::vector<std::uint32_t> tables;
    for (const scan::LockPlace& p : list.places) tables.push_back(p.table);
    std::sort(tables.begin(), tables.end());
    tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
    std::sort(tables.begin(), tables.end(),
              [&](std::uint32_t a, std::uint32_t b) { return list.texts.text(a) < list.texts.text(b); });
    const auto rank_of = [&](std::uint32_t table) {
        return static_cast<std::uint64_t>(
            std::lower_bound(tables.begin(), tables.end(), table,
                             [&](std::uint32_t x, std::uint32_t y) { return list.texts.text(x) < list.texts.text(y); }) -
            tables.begin());
    };
    list.sort([&](const scan::LockPlace& p) { return std::uint64_t{dir_rank[p.file]} << 32 | rank_of(p.table); });
}

}  // namespace

}  // namespace scan_walk

using namespace scan_walk;

void scan_trees(platform::Host& host, const ScanOptions& options, int codepage, const std::vector<std::string>& paths,
                AgeBook* ages, scan::Scan& result, scan::ScanMemory* keep, scan::ScanMemory* last,
                const scan::MustRead* must_read, bool quiet) {
    const double start = platform::monotonic_seconds();
    result.require_idle = options.require_idle;
    result.one_application = options.one_application;
    result.codepage = codepage;
    Walker w(host, options, result, ages);
    w.memory = keep;
    std::vector<std::string> args = paths;
    if (args.empty()) args.push_back(".");
    // The last scan's directories, when it kept them, its roots are the same
    // and every directory to read again is there.
    const bool replay = keep && last && must_read && last->valid && !kept_dir_gone(*last, *must_read);
    std::vector<std::string> roots, reasons;
    for (const std::string& arg : args) {
        std::string root, reason;
        if (!root_of(host, arg, root, reason)) root.clear();
        roots.push_back(root);
        reasons.push_back(reason);
    }
    const bool same_roots = replay && last->root_args == roots;
    if (keep) {
        keep->clear();
        keep->root_args = roots;
        if (same_roots) keep->plain_directories = last->plain_directories;
    }
    // The server's evidence is taken anew at every scan, so a scan with it
    // is never the one before.
    if (same_roots && quiet && !options.evidence && unchanged_since(*last)) {
        // Nothing changed, nothing to read again: the scan before, with
        // its ages renewed.
        *keep = std::move(*last);
        last->clear();
        keep->read_again = 0;
        result = std::move(keep->scan);
        keep->scan = scan::Scan();
        if (ages) ages->keep_every(result.locks);
        // Its findings, and so its status, are those of the scan before.
        result.seconds = platform::monotonic_seconds() - start;
        result.finished = static_cast<std::int64_t>(ages ? ages->clock().wall() : std::time(nullptr));
        return;
    }
    std::size_t at = 0;
    for (std::size_t a = 0; a < args.size(); ++a) {
        const std::string& root = roots[a];
        w.root = static_cast<std::uint32_t>(result.roots.size());
        if (root.empty()) {
            result.roots.push_back(args[a]);
            result.root_has_data.push_back(true);  // said as unreadable already
            add_finding(result, Code::unreadable_directory, "unable to read the directory: " + reasons[a], {args[a]});
            continue;
        }
        result.roots.push_back(root);
        if (same_roots) {
            w.data = last->root_has_data[a];
            replay_tree(w, *last, *must_read, at);
        } else {
            w.data = false;
            walk_tree(w, root);
        }
        result.root_has_data.push_back(w.data);
    }
    if (same_roots) result.directories += last->plain_directories;
    add_unnamed_nets(w);
    if (result.collect_locks) sort_lock_list(result);
    result.finished = static_cast<std::int64_t>(ages ? ages->clock().wall() : std::time(nullptr));
    if (options.evidence) options.evidence(host, options, result);
    result.status = scan_status(result);
    result.seconds = platform::monotonic_seconds() - start;
    // The repeated scan's time of day is its clock's, as its ages are.
    result.finished = static_cast<std::int64_t>(ages ? ages->clock().wall() : std::time(nullptr));
}

int run_scan(platform::Host& host, const ScanOptions& options, int codepage, const std::vector<std::string>& paths,
             const ScanPrinters& printers, TextOut& out, std::FILE* err, bool log) {
    std::string file;  // the exposition file's host path
    if (options.prometheus && !options.prometheus_file.empty()) {
        if (!exposition_path(host, options.prometheus_file, file, err)) return status_help;
        // Every input the scan opens is compared with it.
        platform::guard_path(host, file, options.prometheus_file);
    }
    scan::Scan result;
    result.collect_locks = options.locks;
    result.lock_format = options.lock_format;
    scan_trees(host, options, codepage, paths, nullptr, result);
    if (options.samba) add_samba_findings(options, result);

    if (options.prometheus && !options.prometheus_file.empty()) {
        std::string reason;
        if (!write_exposition(host, result, printers.exposition, options.prometheus_file, file, reason)) {
            std::fprintf(err, "korvane: error writing %s: %s\n", escape_controls(options.prometheus_file).c_str(),
                         reason.c_str());
            return status_help;
        }
    }
    printers.out(result, out);
    if (log && !options.locks) {
        out.flush();
        const std::string lines = scan::scan_log(result);
        std::fwrite(lines.data(), 1, lines.size(), err);
        std::fflush(err);
    }
    if (options.locks) {
        out.flush();
        // The list keeps its own status: no evidence from the server is
        // said on standard error.
        if (result.smb && !result.smb->unavailable.empty())
            std::fprintf(err, "korvane: no evidence from the server: %s\n",
                         escape_controls(result.smb->unavailable).c_str());
        return lock_list_status(result, err);
    }
    return result.status;
}

}  // namespace korvane
