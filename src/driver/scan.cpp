// The scan: walks each tree with an explicit stack (no depth limit), finds
// PDOXUSRS.LCK, PARADOX.LCK and PDOXUSRS.NET in any letter case, reads each
// lock file with the readers of a single report through a sink that keeps a
// summary, resolves the net-file directories through the drive map and
// compares network control files by their identity, then judges what it
// found and hands it to a printer.
#include "driver/scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockfile/blockfile.h"
#include "common/codepage.h"
#include "common/dos_text.h"
#include "common/program_exit.h"
#include "driver/formats.h"
#include "driver/scan_model.h"
#include "driver/scan_output.h"
#include "model/reader.h"
#include "netfile/netfile.h"
#include "recordfile/recordfile.h"
#include "report/text_out.h"
#include "watch/clock.h"
#include "watch/snapshot.h"
#include "watch/watch.h"

namespace korvane {

namespace scan {

namespace {

constexpr const char* kind_names[kind_count] = {"record_lock", "prevent_record_lock", "table_lock",
                                                "group_lock",  "family_lock",         "unknown"};

struct CodeRow {
    Code code;
    const char* name;
    Severity severity;
};

constexpr CodeRow code_rows[code_count] = {
    {Code::lock_file_incomplete, "lock_file_incomplete", Severity::error},
    {Code::net_files_differ, "net_files_differ", Severity::warning},
    {Code::net_dir_unresolved, "net_dir_unresolved", Severity::warning},
    {Code::net_file_missing, "net_file_missing", Severity::warning},
    {Code::stale_locks, "stale_locks", Severity::warning},
    {Code::unreadable_directory, "unreadable_directory", Severity::warning},
    {Code::lock_file_vanished, "lock_file_vanished", Severity::warning},
    {Code::not_a_regular_file, "not_a_regular_file", Severity::warning},
    {Code::no_paradox_data, "no_paradox_data", Severity::warning},
    {Code::locks_held, "locks_held", Severity::info},
    {Code::users_logged_in, "users_logged_in", Severity::info},
    {Code::directory_lock, "directory_lock", Severity::info},
    {Code::net_file_unused, "net_file_unused", Severity::info},
    {Code::symlink_loop, "symlink_loop", Severity::info},
};

}  // namespace

const std::string no_text;

std::vector<const std::string*> finding_paths(const Scan& scan, const Finding& finding) {
    std::vector<const std::string*> paths;
    if (finding.lock >= 0) paths.push_back(&scan.locks[static_cast<std::size_t>(finding.lock)].path);
    if (finding.net >= 0) paths.push_back(&scan.nets[static_cast<std::size_t>(finding.net)].path);
    for (const std::string& p : finding.paths) paths.push_back(&p);
    return paths;
}

const char* kind_name(Kind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

const char* severity_name(Severity severity) {
    switch (severity) {
        case Severity::info: return "info";
        case Severity::warning: return "warning";
        case Severity::error: return "error";
    }
    return "info";
}

const char* code_name(Code code) { return code_rows[static_cast<std::size_t>(code)].name; }

Severity code_severity(Code code, bool require_idle) {
    if (require_idle && (code == Code::locks_held || code == Code::users_logged_in)) return Severity::warning;
    return code_rows[static_cast<std::size_t>(code)].severity;
}

}  // namespace scan

namespace {

using scan::Code;
using scan::Kind;

const char* const lock_names[] = {"PDOXUSRS.LCK", "PARADOX.LCK"};
const char* const net_name = "PDOXUSRS.NET";
const char* const vanished_text = "it vanished during the scan";

[[noreturn]] void usage_error(const std::string& message) { throw ProgramExit{status_help, message, false, true}; }

Kind kind_of(model::LockKind kind) {
    switch (kind) {
        case model::LockKind::record: return Kind::record;
        case model::LockKind::prevent_record: return Kind::prevent_record;
        case model::LockKind::table: return Kind::table;
        case model::LockKind::group: return Kind::group;
        case model::LockKind::spacer:  // not counted
        case model::LockKind::unknown: return Kind::unknown;
    }
    return Kind::unknown;
}

Kind kind_of(model::RecordPayload payload) {
    switch (payload) {
        case model::RecordPayload::table: return Kind::table;
        case model::RecordPayload::record: return Kind::record;
        case model::RecordPayload::family: return Kind::family;
        case model::RecordPayload::unknown: return Kind::unknown;
    }
    return Kind::unknown;
}

// The printer the readers feed during a scan: it keeps counts and the few
// facts the summary lists, and the users of the network control file.
class ScanSink : public model::ReportSink {
public:
    ScanSink(platform::Host& host, scan::Scan& scan, scan::LockSummary& summary, std::vector<scan::User>& users,
             std::string& net_file)
        : host_(host), scan_(scan), s_(summary), users_(users), net_file_(net_file) {}

    void lock_file(const model::LockFile&) override {}
    void layout(model::Layout layout, std::int64_t size) override {
        s_.layout = layout;
        s_.layout_known = true;
        s_.size = size;
    }
    void directory_lock() override { s_.directory_lock = true; }
    void net_dir(std::string_view dir) override {
        s_.net_dir = &*scan_.texts.emplace(dir).first;
        // The record format's reader takes no users; the scan loads them
        // itself to tell stale locks, except for the stub.
        if (s_.layout == model::Layout::record && !dir.empty() && dir != newer_format_text) {
            model::UserTable users;
            model::NetFile net;
            load_user_table(host_, *s_.net_dir, users, net);
            net_file(net);
            if (users.loaded) user_table(users);
        }
    }
    void net_file(const model::NetFile& net) override {
        if (net.state != model::NetFile::State::not_found) net_file_ = net.path;
    }
    void user_table(const model::UserTable& users) override {
        s_.users_known = true;
        users_.clear();
        for (const model::UserSlot& slot : users.slots)
            if (slot.name[0] != '\0' || slot.session_number != 0)
                users_.push_back(scan::User{slot.slot_number, slot.session_number, slot.name});
    }
    void table(int index, std::string_view name) override {
        table_ = std::string(name);
        index_ = index;
        repeat_ = false;
    }
    // A table that names an earlier table's lock block is listed with that
    // table's place in the list when the block holds locks; the locks are
    // counted once, under the first table, and repeats are passed over.
    void locks_as(int first) override {
        repeat_ = true;
        const auto listed = listed_at_.find(first);
        if (listed == listed_at_.end()) return;
        const std::size_t here = table_at(table_);
        scan::TableLocks& t = s_.tables[here];
        if (here != listed->second && t.locks_as < 0) t.locks_as = static_cast<std::int32_t>(listed->second);
    }
    void listed_before() override { repeat_ = true; }
    bool lists_every_table() const override { return false; }
    void lock(const model::LockEntry& e) override {
        if (repeat_ || e.kind == model::LockKind::spacer) return;
        const Kind kind = kind_of(e.kind);
        listed_at_.emplace(index_, add(kind, table_));
        if (e.users_known && e.user == nullptr) stale(table_, e.session, e.slot, {});
    }
    void table_end() override {}
    void newer_format() override { s_.stub = true; }
    void record(const model::LockRecord& r) override {
        const Kind kind = kind_of(r.payload);
        add(kind, r.table);
        if (!s_.users_known) return;
        const bool held = std::any_of(users_.begin(), users_.end(), [&](const scan::User& u) {
            return u.in_use() && u.session == r.session && !u.name.empty();
        });
        if (!held) stale(r.table, r.session, -1, r.user);
    }
    // The walk says when the header counts more blocks than the file holds,
    // and when tables share lock blocks.
    void notice(std::string_view text) override {
        if (text.rfind(cut_short_notice, 0) == 0) cut_short_ = std::string(text);
        if (text.rfind(shared_blocks_notice, 0) == 0) s_.notices.emplace_back(text);
    }
    void end(const model::RunEnd&) override {}
    const std::string& cut_short() const { return cut_short_; }

private:
    // The place of a table's counts, found by name or added.
    std::size_t table_at(const std::string& name) {
        const auto found = by_name_.try_emplace(name, s_.tables.size());
        if (found.second) s_.tables.push_back(scan::TableLocks{name, {}, 0});
        return found.first->second;
    }
    // Adds one lock to the counts; the place of its table's.
    std::size_t add(Kind kind, std::string_view table) {
        ++s_.by_kind[static_cast<std::size_t>(kind)];
        ++s_.locks;
        const std::size_t at = table_at(std::string(table));
        scan::TableLocks& t = s_.tables[at];
        ++t.by_kind[static_cast<std::size_t>(kind)];
        ++t.total;
        return at;
    }
    void stale(std::string_view table, std::int16_t session, std::int16_t slot, std::string_view user) {
        ++s_.stale_count;
        s_.stale.push_back(scan::StaleLock{std::string(table), session, slot, std::string(user)});
    }

    platform::Host& host_;
    scan::Scan& scan_;
    scan::LockSummary& s_;
    std::vector<scan::User>& users_;
    std::string& net_file_;  // the DOS path of the network control file that opened
    std::string table_;
    int index_ = 0;         // the table's place in the table list
    bool repeat_ = false;   // its locks are an earlier table's
    std::unordered_map<std::string, std::size_t> by_name_;  // places in s_.tables
    std::unordered_map<int, std::size_t> listed_at_;        // table-list place to place in s_.tables
    std::string cut_short_;
};

// The repeated scan's memory from one scan to the next: for each lock file,
// the identities of its locks (as the watch tells one lock from another)
// with the time each was first seen.  Lock files that went, and the locks
// that went from a lock file, are dropped with the scan that no longer
// finds them; a lock that comes back is a new lock.
class AgeBook {
public:
    AgeBook(watch::Clock& clock, std::int64_t alert_ms) : clock_(clock), alert_ms_(alert_ms) {}

    watch::Clock& clock() { return clock_; }
    // The locks of one read are collected here.
    watch::Snapshot& snapshot() { return snap_; }

    void begin_scan() { now_ = clock_.steady_ms(); }

    // Takes the locks of the lock file just read (the snapshot) into the
    // book, and sets its ages.  A lock file not read to its end keeps what
    // the last read that reached its end found.
    void lock_file(scan::LockSummary& s) {
        auto before = last_.find(s.path);
        std::vector<Aged>& now = next_[s.path];
        if (!s.complete) {
            if (before != last_.end()) now = std::move(before->second);
        } else {
            static const std::vector<Aged> none;
            const std::vector<Aged>& was = before == last_.end() ? none : before->second;
            std::size_t i = 0;
            for (watch::Lock& l : snap_.locks) {
                if (l.spacer()) continue;
                while (i < was.size() && was[i].id.before(l)) ++i;
                const bool known = i < was.size() && was[i].id.same_lock(l);
                now.push_back(Aged{std::move(static_cast<watch::LockId&>(l)), known ? was[i].first_seen_ms : now_});
                if (known) ++i;
            }
        }
        for (const Aged& a : now) {
            const std::int64_t age = now_ - a.first_seen_ms;
            if (age > s.oldest_ms) s.oldest_ms = age;
            if (age >= alert_ms_) ++s.over_alert;
        }
    }

    // After a scan: what it did not find is forgotten.
    void end_scan() {
        std::swap(last_, next_);
        next_.clear();
    }

private:
    struct Aged {
        watch::LockId id;
        std::int64_t first_seen_ms;
    };
    watch::Clock& clock_;
    std::int64_t alert_ms_;
    std::int64_t now_ = 0;
    watch::Snapshot snap_;
    std::map<std::string, std::vector<Aged>> last_, next_;  // by lock file's host path
};

struct Walker {
    platform::Host& host;
    const ScanOptions& options;
    scan::Scan& result;
    std::map<platform::FileId, std::size_t> net_by_id;
    std::set<platform::FileId> seen_dirs;
    std::vector<std::pair<std::string, platform::FileId>> found_nets;  // by the walk
    std::vector<scan::User> users;  // scratch: the current lock file's
    std::string net_file;           // scratch: the DOS path of its network control file
    AgeBook* ages;                  // a repeated scan's; null in a single scan
    std::uint32_t root = 0;         // the index of the tree being walked
    bool data = false;              // a Paradox file (or a name like one) found in it, or a directory not read
};

void add_finding(scan::Scan& s, Code code, std::string message, std::vector<std::string> paths) {
    s.findings.push_back(scan::Finding{code, scan::code_severity(code, s.require_idle), std::move(message), -1, -1,
                                       std::move(paths)});
}

// The location the readers are given: the DOS form of the host path when a
// drive covers it, split as a single report splits it.
model::LockLocation location_of(platform::Host& host, const std::string& path, const std::string& dir) {
    model::LockLocation loc;
    loc.host_dir = dir;
    loc.host_path = path;
    std::string dos;
    if (!platform::dos_of_host(host, path, dos)) dos = path;
    loc.dos_path = dos;
    const DosPathParts parts = split_dos_path(dos);
    loc.drive = parts.drive;
    loc.dir = parts.dir;
    loc.name = ascii_upper(parts.name);
    loc.ext = ascii_upper(parts.ext);
    return loc;
}

// Why a walk that failed ended there, when the file tells.
std::string why_incomplete(platform::FileHandle f, const scan::LockSummary& s, const std::string& cut_short) {
    const std::int64_t now = platform::file_length(f);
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
    const platform::File file(platform::open_found(w.host, s.path, nullptr, &why));
    if (file.get() == platform::no_file) {
        s.complete = false;
        const bool vanished = why.kind == platform::OpenFailure::Kind::not_found;
        s.failure.reset(new scan::Failure{"Error: unable to open inputfile", vanished ? vanished_text : why.reason});
        return;
    }
    s.opened = true;
    const platform::FileHandle f = file.get();
    ScanSink sink(w.host, w.result, s, w.users, w.net_file);
    w.users.clear();
    w.net_file.clear();
    const model::LockLocation location = location_of(w.host, s.path, s.directory());
    try {
        // The same checks, in the same order, as the start of a single report.
        if (w.ages) {
            // The repeated scan also collects the locks' identities.
            watch::Snapshot& snap = w.ages->snapshot();
            snap.clear();
            watch::SnapshotSink collect(snap);
            watch::TeeSink both(sink, collect);
            read_lock_file(w.host, f, location, model::LockFilter{}, both, &s.size);
            snap.finish();
        } else {
            read_lock_file(w.host, f, location, model::LockFilter{}, sink, &s.size);
        }
    } catch (const ProgramExit& e) {
        if (e.output_refused) throw;
        s.complete = false;
        s.failure.reset(new scan::Failure{trimmed(e.message), why_incomplete(f, s, sink.cut_short())});
    }
}

// Reads one lock file into its summary.  The repeated scan, like the watch,
// reads a lock file that did not read to its end once more after a short
// pause: Paradox rewrites it while it is read, and a torn read is no
// failure of the file.
void read_lock(Walker& w, scan::LockSummary& s) {
    read_lock_once(w, s);
    if (s.complete || !w.ages || !s.opened || w.ages->clock().stop_requested()) return;
    w.ages->clock().sleep_ms(watch::retry_pause_ms);
    scan::LockSummary again;
    again.path = std::move(s.path);
    again.directory_length = s.directory_length;
    s = std::move(again);
    read_lock_once(w, s);
}

// Where the lock file's network control file is, and whether it is one
// that an earlier lock file named.
void place_net_file(Walker& w, std::size_t index) {
    scan::LockSummary& s = w.result.locks[index];
    if (s.directory_lock || s.stub || s.net_dir->empty()) return;
    std::string dir_host;
    s.net_resolution = platform::resolve_dos(w.host, platform::file_text_to_path(*s.net_dir), dir_host);
    if (w.net_file.empty()) {
        if (s.net_resolution == platform::Resolution::found) s.net_dir_host = dir_host;
        return;
    }
    std::string net_host;
    platform::EntryType type;
    platform::FileId id;
    std::string reason;
    // The network control file's DOS path is the net-file directory's text
    // and the file's name.
    if (platform::resolve_dos(w.host, platform::file_text_to_path(w.net_file), net_host) !=
            platform::Resolution::found ||
        !platform::stat_path(net_host, type, id, reason))
        return;
    auto it = w.net_by_id.find(id);
    if (it == w.net_by_id.end()) {
        scan::NetSummary net;
        net.path = net_host;
        net.dos_path = w.net_file;
        net.id = id;
        net.users_known = s.users_known;
        net.users = w.users;
        it = w.net_by_id.emplace(id, w.result.nets.size()).first;
        w.result.nets.push_back(std::move(net));
    }
    s.net_index = static_cast<long>(it->second);
    w.result.nets[it->second].named_by.push_back(static_cast<std::uint32_t>(index));
}

void found_lock_file(Walker& w, const std::string& dir, const std::string& path) {
    scan::LockSummary s;
    s.path = path;
    s.directory_length = static_cast<std::uint32_t>(dir.size());
    s.root = w.root;
    w.data = true;
    w.result.locks.push_back(std::move(s));
    const std::size_t index = w.result.locks.size() - 1;
    read_lock(w, w.result.locks[index]);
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

// Walks one tree, depth first, with an explicit stack; the entries of a
// directory in byte order.
void walk_tree(Walker& w, const std::string& root) {
    std::vector<std::string> stack{root};
    std::vector<platform::DirEntry> entries;
    std::vector<std::string> subdirs;
    while (!stack.empty()) {
        const std::string dir = std::move(stack.back());
        stack.pop_back();
        platform::FileId id;
        std::string reason;
        if (!platform::list_directory(dir, entries, id, reason)) {
            add_finding(w.result, Code::unreadable_directory, describe_unreadable(reason), {dir});
            // What the tree holds is not known: it is not said to be empty.
            w.data = true;
            continue;
        }
        if (!w.seen_dirs.insert(id).second) {
            w.data = true;  // what it holds is another tree's
            add_finding(w.result, Code::symlink_loop,
                        "a directory already scanned, reached again through a symbolic link: not scanned twice",
                        {dir});
            continue;
        }
        ++w.result.directories;
        std::sort(entries.begin(), entries.end(),
                  [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
        subdirs.clear();
        for (const platform::DirEntry& e : entries) {
            const std::string path = platform::join_host(dir, e.name);
            const Wanted want = wanted(e.name);
            platform::EntryType type = e.type;
            platform::FileId target;
            // A directory named like a lock file or a network control
            // file is said, and walked as any other directory.
            const auto named_like = [&] {
                if (want == Wanted::none) return;
                w.data = true;
                add_finding(w.result, Code::not_a_regular_file,
                            "named like a Paradox file but a directory: not read as one", {path});
            };
            if (type == platform::EntryType::symlink && (want != Wanted::none || w.options.follow)) {
                std::string why;
                // A link that leads nowhere: a lock file of that name is read
                // (and found gone); anything else is passed over.
                if (!platform::stat_path(path, type, target, why)) type = platform::EntryType::regular;
                if (type == platform::EntryType::directory && !w.options.follow) {
                    named_like();
                    continue;
                }
            }
            if (type == platform::EntryType::directory) {
                named_like();
                subdirs.push_back(path);
                continue;
            }
            if (want == Wanted::none && table_name(e.name)) w.data = true;
            if (want == Wanted::none || type == platform::EntryType::symlink) continue;
            if (type != platform::EntryType::regular) {
                w.data = true;
                add_finding(w.result, Code::not_a_regular_file,
                            "named like a Paradox file but not a regular file: passed over", {path});
                continue;
            }
            if (want == Wanted::lock) {
                found_lock_file(w, dir, path);
            } else {
                std::string why;
                w.data = true;
                if (platform::stat_path(path, type, target, why)) w.found_nets.emplace_back(path, target);
            }
        }
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
    }
}

std::string count_text(std::uint32_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The drive or share that a DOS path begins with, for the message that it is not mapped.
std::string drive_of(const std::string& dos) {
    SharePath share;
    if (split_share_path(dos, share)) return "share \\\\" + share.server + "\\" + share.share;
    if (dos.size() >= 2 && dos[1] == ':') return "drive " + ascii_upper(dos.substr(0, 2));
    return "the current drive";
}

// The network control files that the walk found but no lock file named,
// with their users.
void add_unnamed_nets(Walker& w) {
    scan::Scan& s = w.result;
    for (const auto& found : w.found_nets) {
        if (w.net_by_id.count(found.second)) continue;
        scan::NetSummary net;
        net.path = found.first;
        net.id = found.second;
        // Read where the walk found it, whether or not a drive covers it.
        const platform::File file(platform::open_found(w.host, found.first));
        if (file.get() != platform::no_file) {
            model::UserTable users;
            model::NetFile nf;
            read_user_table(file.get(), users, nf);
            net.users_known = users.loaded;
            for (const model::UserSlot& slot : users.slots)
                if (slot.name[0] != '\0' || slot.session_number != 0)
                    net.users.push_back(scan::User{slot.slot_number, slot.session_number, slot.name});
        }
        w.net_by_id.emplace(found.second, s.nets.size());
        s.nets.push_back(std::move(net));
    }
}

}  // namespace

namespace scan {

std::uint32_t logged_in(const NetSummary& n) {
    std::uint32_t in = 0;
    for (const User& u : n.users)
        if (u.in_use() && !u.name.empty()) ++in;
    return in;
}

namespace {

bool names_net_file(const LockSummary& l) {
    const bool vanished = !l.opened && l.failure && l.failure->why == vanished_text;
    return !l.net_dir->empty() && !l.stub && !l.directory_lock && !vanished;
}

// A failure's message and what made the walk end there, as one sentence:
// the message's closing stop gives way to the reason.
std::string joined(const Failure& f) {
    std::string m = f.message;
    while (!m.empty() && (m.back() == '.' || m.back() == '!' || m.back() == ' ')) m.pop_back();
    return m + ": " + f.why;
}

}  // namespace

std::string users_unread_reason(const LockSummary& l) {
    if (l.users_known || !names_net_file(l)) return {};
    if (l.net_index < 0 && l.net_resolution == platform::Resolution::no_drive)
#ifdef _WIN32
        return drive_of(*l.net_dir) + " does not exist";
#else
        return drive_of(*l.net_dir) + " is not in KORVANE_DRIVES";
#endif
    if (l.net_index < 0 && l.net_resolution == platform::Resolution::not_found)
        return "the net-file directory does not exist";
    if (l.net_index < 0) return "the net-file directory holds no PDOXUSRS.NET";
    return "the network control file could not be read";
}

namespace {

// The findings of one code that the summaries give.  They are made when
// they are printed, not held: a scan of thousands of lock files keeps no
// finding for each.
void derived_findings(const Scan& s, Code code, const std::function<void(const Finding&)>& emit) {
    const Severity severity = code_severity(code, s.require_idle);
    auto lock_finding = [&](std::size_t i, std::string message, long net = -1, std::vector<std::string> paths = {}) {
        emit(Finding{code, severity, std::move(message), static_cast<long>(i), net, std::move(paths)});
    };
    for (std::size_t i = 0; i < s.locks.size(); ++i) {
        const LockSummary& l = s.locks[i];
        const bool vanished = !l.opened && l.failure && l.failure->why == vanished_text;
        const bool names_net = names_net_file(l);
        switch (code) {
            case Code::lock_file_vanished:
                if (vanished) lock_finding(i, "the lock file vanished during the scan");
                break;
            case Code::lock_file_incomplete:
                if (l.failure && !vanished) lock_finding(i, joined(*l.failure));
                break;
            case Code::directory_lock:
                if (l.directory_lock) lock_finding(i, "the directory is locked");
                break;
            case Code::net_dir_unresolved:
                if (names_net && l.net_index < 0 && l.net_resolution == platform::Resolution::no_drive)
                    lock_finding(i, "the net-file directory does not resolve: " + drive_of(*l.net_dir) +
#ifdef _WIN32
                                        " does not exist");
#else
                                        " is not in KORVANE_DRIVES");
#endif
                else if (names_net && l.net_index < 0 && l.net_resolution == platform::Resolution::not_found)
                    lock_finding(i, "the net-file directory does not exist");
                break;
            case Code::net_file_missing:
                if (names_net && l.net_index < 0 && l.net_resolution == platform::Resolution::found)
                    lock_finding(i, "the net-file directory holds no PDOXUSRS.NET", -1, {l.net_dir_host});
                break;
            case Code::stale_locks:
                if (l.stale_count > 0)
                    lock_finding(i,
                                 count_text(l.stale_count, "lock is", "locks are") +
                                     " held by sessions that the network control file does not hold",
                                 l.net_index);
                break;
            case Code::locks_held:
                if (l.locks > 0) lock_finding(i, count_text(l.locks, "lock", "locks") + " held");
                break;
            default: break;
        }
    }
    for (std::size_t i = 0; i < s.nets.size(); ++i) {
        const NetSummary& n = s.nets[i];
        const long net = static_cast<long>(i);
        if (code == Code::net_file_unused && n.named_by.empty())
            emit(Finding{code, severity, "no lock file of the scan names this network control file", -1, net, {}});
        if (code == Code::users_logged_in && logged_in(n) > 0)
            emit(Finding{code, severity, count_text(logged_in(n), "user", "users") + " logged in", -1, net, {}});
    }
    if (code == Code::no_paradox_data)
        for (std::size_t r = 0; r < s.roots.size(); ++r)
            if (r < s.root_has_data.size() && !s.root_has_data[r])
                emit(Finding{code, severity,
                             "no lock file, network control file or table (.DB) in this tree: an empty directory, "
                             "or a share not mounted?",
                             -1, -1, {s.roots[r]}});
    if (code != Code::net_files_differ) return;
    // Each root is one application's tree, unless the scan is told that
    // they all are one: different network control files are compared
    // within a root only.
    const std::size_t groups = s.one_application ? 1 : s.roots.size();
    for (std::size_t r = 0; r < groups; ++r) {
        std::vector<std::string> named;
        for (const NetSummary& n : s.nets)
            if (std::any_of(n.named_by.begin(), n.named_by.end(),
                            [&](std::uint32_t l) { return s.one_application || s.locks[l].root == r; }))
                named.push_back(n.path);
        if (named.size() < 2) continue;
        const std::string count = std::to_string(named.size());
        if (!s.one_application) named.insert(named.begin(), s.roots[r]);
        emit(Finding{code, severity,
                     std::string(s.one_application ? "the lock directories of the scan name "
                                                   : "the lock directories below the first path name ") +
                         count + " different network control files",
                     -1, -1, std::move(named)});
    }
}

}  // namespace

void for_each_finding(const Scan& s, const std::function<void(const Finding&)>& emit) {
    for (const Severity severity : {Severity::error, Severity::warning, Severity::info})
        for (std::size_t c = 0; c < code_count; ++c) {
            const Code code = static_cast<Code>(c);
            if (code_severity(code, s.require_idle) != severity) continue;
            for (const Finding& f : s.findings)
                if (f.code == code) emit(f);
            derived_findings(s, code, emit);
        }
}

}  // namespace scan

namespace {

int scan_status(const scan::Scan& s) {
    int status = status_complete;
    scan::for_each_finding(s, [&](const scan::Finding& f) {
        if (f.severity == scan::Severity::error) status = 2;
        if (f.severity == scan::Severity::warning && status == status_complete) status = 3;
    });
    return status;
}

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

// The exposition file must never be a Paradox file, nor a second name of
// any file: the rule of the report file, on its last component.
bool paradox_extension(const std::string& path) {
    const std::size_t sep = path.find_last_of("\\/:");
    return report_name_refused(sep == std::string::npos ? path : path.substr(sep + 1));
}

}  // namespace

bool scan_long_option(ScanOptions& options, const std::string& arg) {
    if (arg == "--scan") {
        options.enabled = true;
    } else if (arg == "--follow") {
        options.follow = true;
    } else if (arg == "--require-idle") {
        options.require_idle = true;
    } else if (arg == "--one-application") {
        options.one_application = true;
    } else if (arg == "--prometheus") {
        options.prometheus = true;
        options.prometheus_file.clear();
    } else if (arg.compare(0, 13, "--prometheus=") == 0) {
        options.prometheus = true;
        options.prometheus_file = arg.substr(13);
        if (options.prometheus_file.empty()) usage_error("korvane: --prometheus= names no file (try --help)");
    } else {
        return false;
    }
    return true;
}

bool scan_requested(const ScanOptions& options, bool json) {
    if (!options.enabled) {
        if (options.follow) usage_error("korvane: --follow needs --scan (try --help)");
        if (options.require_idle) usage_error("korvane: --require-idle needs --scan (try --help)");
        if (options.one_application) usage_error("korvane: --one-application needs --scan (try --help)");
        if (options.prometheus) usage_error("korvane: --prometheus needs --scan (try --help)");
        return false;
    }
    if (json && options.prometheus && options.prometheus_file.empty())
        usage_error("korvane: --json and --prometheus both want standard output: name a file with --prometheus=FILE");
    return true;
}

namespace {

// Why the exposition file, at host path file, is refused; empty when it is not.
std::string refusal(const std::string& file) {
    if (paradox_extension(file)) return "a Paradox file's name";
    std::string what;
    if (platform::has_other_name(file, &what)) return what;
    return "";
}

// The host path of the exposition file; false, said on err, when it is
// refused or cannot be reached.
bool exposition_path(platform::Host& host, const std::string& file, std::string& path, std::FILE* err) {
    if (!platform::output_host_path(host, file, path)) {
        std::fprintf(err, "korvane: refusing to write %s: %s\n", file.c_str(), std::strerror(ENOENT));
        return false;
    }
    std::string why = refusal(path);
    if (why.empty() && path != file && paradox_extension(file)) why = "a Paradox file's name";
    if (!why.empty()) std::fprintf(err, "korvane: refusing to write %s: %s\n", file.c_str(), why.c_str());
    return why.empty();
}

// One scan of the trees that paths name (the current directory when none).
void scan_trees(platform::Host& host, const ScanOptions& options, int codepage, const std::vector<std::string>& paths,
                AgeBook* ages, scan::Scan& result) {
    const double start = platform::monotonic_seconds();
    result.require_idle = options.require_idle;
    result.one_application = options.one_application;
    result.codepage = codepage;
    Walker w{host, options, result, {}, {}, {}, {}, {}, ages};
    std::vector<std::string> args = paths;
    if (args.empty()) args.push_back(".");
    for (const std::string& arg : args) {
        std::string root, reason;
        w.root = static_cast<std::uint32_t>(result.roots.size());
        if (!root_of(host, arg, root, reason)) {
            result.roots.push_back(arg);
            result.root_has_data.push_back(true);  // said as unreadable already
            add_finding(result, Code::unreadable_directory, "unable to read the directory: " + reason, {arg});
            continue;
        }
        result.roots.push_back(root);
        w.data = false;
        walk_tree(w, root);
        result.root_has_data.push_back(w.data);
    }
    add_unnamed_nets(w);
    result.status = scan_status(result);
    result.seconds = platform::monotonic_seconds() - start;
}

// The exposition written whole to a temporary file beside file, then
// renamed over it: a reader sees the old file or the new one, never a part.
// What file is now is compared once more with the inputs the scan opened.
bool write_exposition(platform::Host& host, const scan::Scan& result, const std::string& name, const std::string& file,
                      std::string& reason) {
    platform::guard_path(host, file, name);
    platform::TemporaryFile tmp;
    if (!platform::create_beside(file, tmp, reason)) return false;
    TextOut out(tmp.stream, false);
    scan::exposition(result, out);
    out.drain();
    if (!platform::commit_temporary(tmp, file, reason)) return false;
    // The file that holds the exposition now is the one the next scan must not read.
    platform::guard_path(host, file, name);
    return true;
}

}  // namespace

int run_scan(platform::Host& host, const ScanOptions& options, bool json, int codepage,
             const std::vector<std::string>& paths, TextOut& out, std::FILE* err) {
    std::string file;  // the exposition file's host path
    if (options.prometheus && !options.prometheus_file.empty()) {
        if (!exposition_path(host, options.prometheus_file, file, err)) return status_help;
        // Every input the scan opens is compared with it.
        platform::guard_path(host, file, options.prometheus_file);
    }
    scan::Scan result;
    scan_trees(host, options, codepage, paths, nullptr, result);

    if (options.prometheus) {
        if (options.prometheus_file.empty()) {
            scan::exposition(result, out);
        } else {
            std::string reason;
            if (!write_exposition(host, result, options.prometheus_file, file, reason)) {
                std::fprintf(err, "korvane: error writing %s: %s\n", options.prometheus_file.c_str(), reason.c_str());
                return status_help;
            }
        }
    }
    if (json)
        scan::print_json(result, out);
    else if (!options.prometheus || !options.prometheus_file.empty())
        scan::print_text(result, out);
    return result.status;
}

int run_scan_watch(platform::Host& host, const ScanOptions& options, std::int64_t interval_ms, std::int64_t alert_ms,
                   int codepage, const std::vector<std::string>& paths, watch::Clock& clock, std::FILE* err) {
    const std::string& name = options.prometheus_file;
    std::string file;  // its host path
    if (!exposition_path(host, name, file, err)) return status_help;
    AgeBook ages(clock, alert_ms);
    bool failing = false;
    while (!clock.stop_requested()) {
        {
            // Each scan's summaries live for that scan only.
            scan::Scan result;
            result.ages = true;
            result.alert_ms = alert_ms;
            ages.begin_scan();
            // Each input this scan opens is compared with the file as it is now.
            platform::forget_inputs(host);
            platform::guard_path(host, file, name);
            scan_trees(host, options, codepage, paths, &ages, result);
            ages.end_scan();
            // The file is judged again every time: a link made meanwhile is
            // refused as it would be at the start.
            std::string reason;
            const std::string why = refusal(file);
            const bool written = why.empty() && write_exposition(host, result, name, file, reason);
            if (!written && !failing)
                std::fprintf(err, "korvane: %s %s: %s (tried again every interval)\n",
                             why.empty() ? "error writing" : "refusing to write", name.c_str(),
                             why.empty() ? reason.c_str() : why.c_str());
            if (written && failing) std::fprintf(err, "korvane: %s written again\n", name.c_str());
            failing = !written;
            std::fflush(err);
        }
        if (clock.stop_requested()) break;
        clock.sleep_ms(interval_ms);
    }
    return status_complete;
}

}  // namespace korvane
