#include "evidence/evidence.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/dos_text.h"
#include "common/program_exit.h"
#include "smb/smbstatus.h"

namespace korvane {
namespace evidence {

const char* const smbstatus_argv[3] = {"smbstatus", "-B", "--json"};

namespace {

using platform::FileId;

// The view borrows the string's storage, so the string must outlive it and stay unchanged
// meanwhile.
ByteView view_of(const std::string& bytes) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Without a newline, find gives npos and substr takes the whole text. "denied \r\nmore" gives
// "denied"; empty text gives an empty line.
std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// "a/b.lck" gives "a", "/b.lck" gives "/" and a bare "b.lck" gives ".", so the result is a
// directory that can be looked up.
std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The length test comes first because the loop indexes both strings by the length of a.
bool same_text_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

// Strictly below root: root itself does not count. The character after the prefix must be a slash,
// so "/data2/x" is not under "/data". Apart from "/", which has its own case, root must come
// without a trailing slash.
bool under(const std::string& path, const std::string& root) {
    if (root.empty()) return false;
    if (root == "/") return !path.empty() && path[0] == '/';
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The join's indexes: lock directories and network control files by identity.
struct Join {
    // Both are references, so a Join must not outlive the scan it indexes.
    const scan::Scan& scan;
    scan::SmbEvidence& e;
    std::map<FileId, std::size_t> dirs;                 // directory identity -> e.directories
    std::map<FileId, std::vector<std::size_t>> nets;    // network control file -> directories that name it
    std::map<std::string, FileId> dir_ids;              // a directory's path -> identity, looked at once
    // Where a path is: its file's identity, and its directory's.
    bool locate(const std::string& path, const model::SmbFileId& server_id, FileId& file, FileId& dir) {
        platform::EntryType type;
        std::string reason;
        bool here = platform::stat_path(path, type, file, reason);
        // A path that is not found on this host can still join by the identity the server gave.
        // When the path is found, this host's identity is used and the server's is only compared
        // with it, in gather.
        if (!here && server_id.known) {
            file.volume = server_id.devid;
            file.index = server_id.inode;
        }
        const std::string parent = parent_of(path);
        auto d = dir_ids.find(parent);
        if (d == dir_ids.end()) {
            FileId id;
            // A failed look is stored too, as the default identity, so a missing parent is tried
            // once however many files name it. concerned ignores that value.
            if (!platform::stat_path(parent, type, id, reason)) id = FileId();
            d = dir_ids.emplace(parent, id).first;
        }
        dir = d->second;
        return here;
    }
    // The directories that an open file at file/dir concerns.
    std::vector<std::size_t> concerned(const FileId& file, const FileId& dir) const {
        std::vector<std::size_t> out;
        auto d = dirs.find(dir);
        // The default identity stands for a directory that could not be looked at; without this
        // test, unrelated files with unknown parents could join the same directory.
        if (d != dirs.end() && dir != FileId()) out.push_back(d->second);
        // A network control file may lie outside the lock directories that name it, so it is
        // matched by its own identity. The find below keeps a directory from being listed twice
        // when the file also lies in it.
        auto n = nets.find(file);
        if (n != nets.end())
            for (std::size_t i : n->second)
                if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
        return out;
    }
    bool under_roots(const std::string& path) const {
        return std::any_of(scan.roots.begin(), scan.roots.end(), [&](const std::string& r) { return under(path, r); });
    }
};

// Callback for process_files: context must be the Join that gather passes. It accepts a file on
// the same two tests that gather applies to the results, so what is kept there has a use here.
bool wanted_file(const FileId& file, const FileId& dir, const std::string& path, const void* context) {
    const Join& j = *static_cast<const Join*>(context);
    return !j.concerned(file, dir).empty() || j.under_roots(path);
}

// The document's bytes, from smbstatus or the saved file; false, with
// e.unavailable set, when there is none to read.
bool document_bytes(const SmbRequest& request, scan::SmbEvidence& e, std::string& bytes, std::string& failed) {
    // A named file takes the place of the program: smbstatus is not run, even when the file cannot
    // be read.
    if (!request.file.empty()) {
        e.source = request.file;
        std::string reason;
        if (!platform::read_small_file(request.file, max_smbstatus_output, bytes, reason)) {
            e.unavailable = request.file + ": " + reason;
            return false;
        }
        return true;
    }
    e.source = "smbstatus";
    platform::ProgramRun run;
    std::vector<std::string> argv(std::begin(smbstatus_argv), std::end(smbstatus_argv));
    platform::run_program(argv, max_smbstatus_output, smbstatus_timeout_ms, run);
    const std::string said = first_line(run.err);
    // The order matters: whether the program started is asked first, and its exit status is looked
    // at only when it ended by itself within the time and size limits.
    if (!run.started) {
        e.unavailable = "smbstatus: " + run.reason;
    } else if (run.timed_out) {
        e.unavailable = "smbstatus did not end within " + std::to_string(smbstatus_timeout_ms / 1000) + " s";
    } else if (run.too_large) {
        e.unavailable = "smbstatus wrote more than " + std::to_string(max_smbstatus_output / (1024 * 1024)) + " MiB";
    } else if (!run.exited) {
        e.unavailable = "smbstatus ended by signal " + std::to_string(run.signal);
    } else if (run.status != 0) {
        // It may still have written a document without its sections.
        failed = "smbstatus exited with status " + std::to_string(run.status) + (said.empty() ? "" : " (" + said + ")");
    }
    // This relies on e.unavailable being empty on entry, as it is in the fresh evidence gather
    // makes. A non-zero exit status sets only failed, so its output still goes to the parser.
    if (!e.unavailable.empty()) return false;
    bytes = std::move(run.out);
    return true;
}

// The first read of a saved document that cannot be used ends the run, as
// an input that does not open; a later one (a repeated scan) is
// smb_unavailable.
[[noreturn]] void refuse_saved(const SmbRequest& request, const std::string& reason) {
    throw ProgramExit{status_help, "korvane: cannot read the server's document " + request.file + ": " + reason, false,
                      true};
}

}  // namespace

// Uses the size limit and parser that gather uses, and discards the parsed result. The document's
// age is not judged here; gather does that.
bool check_saved(const std::string& file, std::string& reason) {
    std::string bytes;
    if (!platform::read_small_file(file, max_smbstatus_output, bytes, reason)) return false;
    model::SmbStatus status;
    return smb::parse_smbstatus(view_of(bytes), status, reason) == smb::ParseResult::ok;
}

namespace {

// The server's document: run or read, parsed; false, with the reason in
// e.unavailable, when there is none to use.  A saved document that cannot
// be used is refused at its first read.
bool read_document(const SmbRequest& request, scan::SmbEvidence& e, model::SmbStatus& doc, std::string& failed) {
    std::string bytes;
    bool have = document_bytes(request, e, bytes, failed);
    if (have) {
        std::string reason;
        if (smb::parse_smbstatus(view_of(bytes), doc, reason) != smb::ParseResult::ok) {
            e.unavailable = (failed.empty() ? e.source + "'s output" : failed) + ": " + reason;
            if (!request.file.empty()) {
                if (!request.file_checked) refuse_saved(request, reason);
                e.unavailable = request.file + ": " + reason;
            }
            have = false;
        }
    } else if (!request.file.empty() && !request.file_checked) {
        refuse_saved(request, e.unavailable.substr(request.file.size() + 2));
    }
    request.file_checked = true;
    std::string().swap(bytes);
    return have;
}

// What the document says of itself: its version and age (a saved one too
// old, or ahead of this host's clock, is not used) and what it could not say.
void judge_document(const SmbRequest& request, const model::SmbStatus& doc, const std::string& failed,
                    std::int64_t finished, scan::SmbEvidence& e) {
    e.document = true;
    e.version = doc.version;
    e.timestamp = doc.timestamp;
    if (doc.time >= 0) e.age = finished - doc.time;
    if (!request.file.empty()) {
        if (doc.time < 0)
            e.unavailable = request.file + ": its timestamp cannot be read";
        else if (e.age > request.max_age_s)
            e.unavailable = request.file + ": the saved document is " + std::to_string(e.age) +
                            " s old (over --smb-max-age=" + std::to_string(request.max_age_s) + ")";
        else if (e.age < -request.max_age_s)
            e.unavailable = request.file + ": the saved document's time is " + std::to_string(-e.age) +
                            " s ahead of this host's clock";
    }
    if (!failed.empty()) {
        e.incomplete.push_back(failed);
        e.incomplete_server = true;
    }
    if (!doc.missing.empty()) {
        std::string names;
        for (const std::string& m : doc.missing) names += (names.empty() ? "" : ", ") + m;
        e.incomplete.push_back("the server's document has no " + names);
        e.incomplete_server = true;
    }
    if (doc.skipped > 0) {
        e.incomplete.push_back(std::to_string(doc.skipped) + " entries of the server's document could not be read");
        e.incomplete_server = true;
    }
}

// The lock directories, one a directory of lock files (their ages are
// written even without evidence to join), in path order, which the printers keep.
void lock_directories(const scan::Scan& s, scan::SmbEvidence& e) {
    std::map<std::string, std::size_t> by_path;
    for (std::size_t i = 0; i < s.locks.size(); ++i) {
        const scan::LockSummary& l = s.locks[i];
        std::string dir = l.directory();
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        auto it = by_path.find(dir);
        if (it == by_path.end()) {
            it = by_path.emplace(dir, e.directories.size()).first;
            scan::DirectoryClients d;
            d.directory = dir;
            d.lock = static_cast<long>(i);
            e.directories.push_back(std::move(d));
        }
        scan::DirectoryClients& d = e.directories[it->second];
        // The lock file named is the first that holds locks.
        if (l.locks > 0 && d.locks == 0) d.lock = static_cast<long>(i);
        d.locks += l.locks;
        if (d.net < 0) d.net = l.net_index;
        std::int64_t mtime = -1;
        if (platform::modification_time(l.path, mtime)) d.lock_mtime = std::max(d.lock_mtime, mtime);
    }
    // In path order, which the printers keep.
    std::vector<scan::DirectoryClients> sorted;
    for (auto& p : by_path) sorted.push_back(std::move(e.directories[p.second]));
    e.directories = std::move(sorted);
}

// The lock directories' identities and their network control files', for
// the join, and those files' times.
void identify_directories(const scan::Scan& s, scan::SmbEvidence& e, Join& j) {
    std::map<long, std::int64_t> net_mtimes;
    for (std::size_t i = 0; i < e.directories.size(); ++i) {
        scan::DirectoryClients& d = e.directories[i];
        FileId id;
        platform::EntryType type;
        std::string reason;
        if (platform::stat_path(d.directory, type, id, reason)) j.dirs.emplace(id, i);
        // The files of a lock directory, spelt as the scan spelt it, need no
        // look at their directory again.
        j.dir_ids.emplace(d.directory, id);
        if (d.net >= 0) {
            const scan::NetSummary& n = s.nets[static_cast<std::size_t>(d.net)];
            j.nets[n.id].push_back(i);
            // Many lock directories name one network control file: its time is looked at once.
            auto t = net_mtimes.find(d.net);
            if (t == net_mtimes.end()) {
                std::int64_t mtime = -1;
                if (!platform::modification_time(n.path, mtime)) mtime = -1;
                t = net_mtimes.emplace(d.net, mtime).first;
            }
            d.net_mtime = t->second;
        }
    }
}

// Each directory's clients, by smbd process, with what the server's
// sessions and connections say of them.
class Clients {
public:
    Clients(const model::SmbStatus& doc, scan::SmbEvidence& e) : e_(e) {
        for (const model::SmbSession& x : doc.sessions) sessions_.emplace(x.pid, &x);
        for (const model::SmbTcon& x : doc.tcons) {
            auto it = tcons_.find(x.pid);
            if (it == tcons_.end() || x.connected_at < it->second->connected_at) tcons_[x.pid] = &x;
        }
    }
    scan::Client& of(std::size_t i, std::uint64_t pid) {
        scan::DirectoryClients& d = e_.directories[i];
        const auto at = places_.emplace(std::make_pair(i, pid), d.clients.size());
        if (!at.second) return d.clients[at.first->second];
        scan::Client c;
        c.pid = pid;
        auto se = sessions_.find(pid);
        if (se != sessions_.end()) {
            c.user = se->second->username;
            c.machine = se->second->remote_machine;
            c.address = se->second->hostname;
        }
        auto tc = tcons_.find(pid);
        if (tc != tcons_.end()) {
            c.connected_at = tc->second->connected_at;
            if (c.machine.empty()) c.machine = tc->second->machine;
        }
        d.clients.push_back(std::move(c));
        return d.clients.back();
    }

private:
    scan::SmbEvidence& e_;
    std::map<std::uint64_t, const model::SmbSession*> sessions_;
    std::map<std::uint64_t, const model::SmbTcon*> tcons_;
    // (directory, pid) -> place in its clients.
    std::map<std::pair<std::size_t, std::uint64_t>, std::size_t> places_;
};

// The server's open files joined to the lock directories they concern;
// the network control files' openers by directory (for the match by name).
void join_open_files(const model::SmbStatus& doc, const scan::Scan& s, scan::SmbEvidence& e, Join& j, Clients& clients,
                     std::vector<std::uint64_t>& served, std::map<std::size_t, std::set<std::uint64_t>>& net_openers) {
    std::uint64_t other_files = 0, files_here = 0;
    for (const model::SmbOpenFile& f : doc.open_files) {
        FileId file, dir;
        const bool here = j.locate(f.path, f.id, file, dir);
        if (here && f.id.known && (file.volume != f.id.devid || file.index != f.id.inode)) ++other_files;
        if (here) ++files_here;
        for (const model::SmbOpen& o : f.opens) served.push_back(o.pid);
        e.opens += static_cast<std::uint32_t>(f.opens.size());
        const std::vector<std::size_t> dirs = j.concerned(file, dir);
        if (j.under_roots(f.path)) {
            e.opens_under_paths += static_cast<std::uint32_t>(f.opens.size());
            if (dirs.empty()) e.opens_outside_directories += static_cast<std::uint32_t>(f.opens.size());
        }
        for (std::size_t i : dirs) {
            scan::DirectoryClients& d = e.directories[i];
            const bool is_net = d.net >= 0 && s.nets[static_cast<std::size_t>(d.net)].id == file;
            for (const model::SmbOpen& o : f.opens) {
                clients.of(i, o.pid).files.push_back(scan::ClientFile{f.path, o.opened_at, o.access});
                ++d.open_files;
                if (is_net) net_openers[i].insert(o.pid);
            }
        }
    }
    if (!doc.open_files.empty() && files_here == 0) {
        e.incomplete.push_back("none of the " + std::to_string(doc.open_files.size()) +
                               " files that the server's document names is here (not this server's?)");
        e.incomplete_server = true;
    }
    if (other_files > 0) {
        e.incomplete.push_back(std::to_string(other_files) +
                               " files that the server's document names are other files here (not this server's?)");
        e.incomplete_server = true;
    }
}

// The server's byte-range locks joined to the lock directories they concern.
void join_byte_range_locks(const model::SmbStatus& doc, Join& j, Clients& clients, std::vector<std::uint64_t>& served) {
    for (const model::SmbLockedFile& f : doc.byte_range_locks) {
        FileId file, dir;
        j.locate(f.path, f.id, file, dir);
        for (std::size_t i : j.concerned(file, dir))
            for (const model::SmbByteRangeLock& l : f.locks)
                clients.of(i, l.pid).ranges.push_back(scan::ClientRange{f.path, l.type, l.start, l.size});
        for (const model::SmbByteRangeLock& l : f.locks) served.push_back(l.pid);
    }
}

// The processes of this host that hold the files open (smbd's that
// serve clients are those clients; Korvane's own are left out).
void join_local_processes(const std::vector<std::uint64_t>& served, scan::SmbEvidence& e, Join& j) {
    platform::ProcessFiles seen;
    platform::process_files(served, wanted_file, &j, seen);
    e.processes = seen.processes;
    for (const std::string& m : seen.missing) e.incomplete.push_back(m);
    for (const platform::ProcessFile& p : seen.files) {
        const std::vector<std::size_t> dirs = j.concerned(p.file, p.dir);
        if (j.under_roots(p.path)) {
            ++e.opens_under_paths;
            if (dirs.empty()) ++e.opens_outside_directories;
        }
        for (std::size_t i : dirs) {
            scan::DirectoryClients& d = e.directories[i];
            auto it = std::find_if(d.locals.begin(), d.locals.end(),
                                   [&](const scan::LocalProcess& x) { return x.pid == p.pid; });
            if (it == d.locals.end()) {
                d.locals.push_back(scan::LocalProcess{p.pid, p.command, {}});
                it = d.locals.end() - 1;
            }
            it->files.push_back(p.path);
            ++d.open_files;
        }
    }
}

// Each directory's clients and processes in order, the Paradox users
// matched to sessions by name, and the directories no one holds.
void finish_directories(const scan::Scan& s, scan::SmbEvidence& e,
                        std::map<std::size_t, std::set<std::uint64_t>>& net_openers) {
    for (std::size_t i = 0; i < e.directories.size(); ++i) {
        scan::DirectoryClients& d = e.directories[i];
        std::sort(d.clients.begin(), d.clients.end(),
                  [](const scan::Client& a, const scan::Client& b) { return a.pid < b.pid; });
        for (scan::Client& c : d.clients) {
            std::stable_sort(c.files.begin(), c.files.end(),
                             [](const scan::ClientFile& a, const scan::ClientFile& b) { return a.path < b.path; });
            std::stable_sort(c.ranges.begin(), c.ranges.end(), [](const scan::ClientRange& a, const scan::ClientRange& b) {
                return a.path != b.path ? a.path < b.path : a.start < b.start;
            });
        }
        std::sort(d.locals.begin(), d.locals.end(),
                  [](const scan::LocalProcess& a, const scan::LocalProcess& b) { return a.pid < b.pid; });
        for (scan::LocalProcess& p : d.locals) std::sort(p.files.begin(), p.files.end());
        // The Paradox users and the sessions of their name that have the
        // network control file open: a match by name only.
        if (d.net >= 0) {
            const scan::NetSummary& n = s.nets[static_cast<std::size_t>(d.net)];
            for (const scan::User& u : n.users) {
                if (!u.in_use() || u.name.empty()) continue;
                for (const scan::Client& c : d.clients)
                    if (net_openers[i].count(c.pid) && same_text_ignoring_case(u.name, c.user))
                        d.matches.push_back(scan::NameMatch{u.name, c.user, c.pid});
            }
        }
    }
    if (e.complete())
        for (scan::DirectoryClients& d : e.directories)
            d.orphaned = d.locks > 0 && d.clients.empty() && d.locals.empty();
}

}  // namespace

void gather(platform::Host&, const ScanOptions& options, scan::Scan& s) {
    s.smb = std::make_unique<scan::SmbEvidence>();
    scan::SmbEvidence& e = *s.smb;
    const SmbRequest& request = options.smb;
    model::SmbStatus doc;
    std::string failed;
    if (read_document(request, e, doc, failed)) judge_document(request, doc, failed, s.finished, e);
    Join j{s, e, {}, {}, {}};
    lock_directories(s, e);
    identify_directories(s, e, j);
    if (!e.document || !e.unavailable.empty()) return;

    Clients clients(doc, e);
    e.clients = static_cast<std::uint32_t>(doc.sessions.size());
    std::vector<std::uint64_t> served;
    std::map<std::size_t, std::set<std::uint64_t>> net_openers;
    join_open_files(doc, s, e, j, clients, served, net_openers);
    join_byte_range_locks(doc, j, clients, served);
    for (const model::SmbSession& x : doc.sessions) served.push_back(x.pid);
    for (const model::SmbTcon& x : doc.tcons) served.push_back(x.pid);
    std::sort(served.begin(), served.end());
    served.erase(std::unique(served.begin(), served.end()), served.end());
    join_local_processes(served, e, j);
    finish_directories(s, e, net_openers);
}

}  // namespace evidence
}  // namespace korvane
