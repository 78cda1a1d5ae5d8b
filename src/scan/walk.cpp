// The scan: walks each tree by directory handles, without recursion and
// with no depth limit (each directory opened from its parent, at most
// max_open_directories held), finds PDOXUSRS.LCK, PARADOX.LCK and
// PDOXUSRS.NET in any letter case, reads each lock file with the readers of
// a single report through a sink that keeps a summary (each network control
// file and table header read once a scan), resolves the net-file
// directories through the drive map and compares network control files by
// their identity, then judges what it found (scan/findings.cpp) and hands it
// to the printers it is given.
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
#include "scan/facts.h"
#include "scan/texts.h"
#include "scan/trees.h"
#include "watch/changes.h"
#include "watch/clock.h"
#include "watch/snapshot.h"
#include "watch/watch.h"

namespace korvane {

namespace {

using scan::AgeBook;
using scan::ByteLog;
using scan::Code;
using scan::Kind;
using scan::count_text;
using scan::drive_of;
using scan::vanished_text;

const char* const lock_names[] = {"PDOXUSRS.LCK", "PARADOX.LCK"};
const char* const net_name = "PDOXUSRS.NET";

// Spacers are not counted: the walk passes them over.
Kind kind_of(model::LockKind kind) { return model::lock_kind_row(kind).counted; }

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
    ScanSink(scan::Scan& scan, scan::LockSummary& summary, std::vector<scan::User>& users, std::string& net_file)
        : scan_(scan), s_(summary), users_(users), net_file_(net_file) {}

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
        // after the read (load_users()) to tell stale locks, except for the stub.
        wants_users_ = s_.layout == model::Layout::record && !dir.empty() && dir != newer_format_text;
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
    void begin_tables() override {}
    void end_tables() override {}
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
        if (scan_.collect_locks) collect(e, kind);
    }
    void table_end() override {}
    void newer_format() override { s_.stub = true; }
    void begin_records() override {}
    void end_records() override {}
    void record(const model::LockRecord& r) override {
        const Kind kind = kind_of(r.payload);
        add(kind, r.table);
        if (wants_users_) held_.push_back(Held{std::string(r.table), r.session, std::string(r.user)});
        if (scan_.collect_locks) collect(r, kind);
    }
    // The walk says when the header counts more blocks than the file holds,
    // and when tables share lock blocks.
    void notice(const model::Damage& d) override {
        if (d.what == model::Damage::What::cut_short) cut_short_ = d.text;
        if (d.what == model::Damage::What::lock_blocks_shared) s_.notices.push_back(d.text);
    }
    void end(const model::RunEnd&) override {}
    const std::string& cut_short() const { return cut_short_; }

    // After the read, also one that failed part-way: the users of a record
    // file's network control file, and which of the records read no user holds.
    void load_users(model::Neighbours& neighbours) {
        if (!wants_users_) return;
        model::UserTable users;
        model::NetFile net;
        load_user_table(neighbours, *s_.net_dir, users, net);
        net_file(net);
        if (!users.loaded) return;
        user_table(users);
        for (std::size_t i = 0; i < held_.size(); ++i) {
            const Held& r = held_[i];
            const bool held = std::any_of(users_.begin(), users_.end(), [&](const scan::User& u) {
                return u.in_use() && u.session == r.session && !u.name.empty();
            });
            if (!held) stale(r.table, r.session, -1, r.user);
            if (scan_.collect_locks) scan_.lock_list.facts[first_fact_ + i].set_stale(held ? scan::Stale::no : scan::Stale::yes);
        }
    }

private:
    void collect(const model::LockEntry& e, Kind kind) {
        const scan::Stale stale = !e.users_known ? scan::Stale::unknown : e.user ? scan::Stale::no : scan::Stale::yes;
        scan::LockList& list = scan_.lock_list;
        scan::LockFact& l = list.add(index_of_file_, table_, e.user ? std::string_view(e.user) : std::string_view(),
                                     e.user != nullptr, kind, stale, e.session, e.slot);
        switch (e.kind) {
            case model::LockKind::prevent_record:
            case model::LockKind::record: l.set_number(e.record_number); break;
            case model::LockKind::table:
                if (e.table_lock_decoded) list.set_what(l, e.target);
                break;
            case model::LockKind::group:
                if (e.group) list.set_what(l, key_values(*e.group));
                break;
            case model::LockKind::spacer:
            case model::LockKind::unknown: break;
        }
    }
    void collect(const model::LockRecord& r, Kind kind) {
        if (!seen_record_) {
            seen_record_ = true;
            first_fact_ = scan_.lock_list.size();
        }
        scan::LockList& list = scan_.lock_list;
        scan::LockFact& l = list.add(index_of_file_, r.table, r.user, true, kind, scan::Stale::unknown, r.session, -1);
        switch (r.payload) {
            case model::RecordPayload::table: list.set_what(l, r.table); break;
            case model::RecordPayload::record: l.set_number(r.record_number); break;
            case model::RecordPayload::family: l.set_number(r.family); break;
            case model::RecordPayload::unknown: break;
        }
    }
    // A group lock's key values, joined by commas; the key's bytes in hex
    // when the table's header does not name its fields.
    static std::string key_values(const model::GroupLock& g) {
        std::string s;
        if (g.table != model::GroupLock::Table::decoded) {
            const std::size_t n =
                g.key_length > 0 ? std::min<std::size_t>(static_cast<std::size_t>(g.key_length), g.key.size) : 0;
            for (std::size_t i = 0; i < n; ++i) append_hex2(s, g.key.u8(i));
            return s;
        }
        for (const model::KeyField& f : g.fields) {
            if (!s.empty()) s += ',';
            s += key_value_line(f);
        }
        return s;
    }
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

    // A record, as far as telling whether a user holds it.
    struct Held {
        std::string table;
        std::int16_t session;
        std::string user;
    };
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
    bool wants_users_ = false;  // a record file whose users are loaded after the read
    std::vector<Held> held_;    // its records
    bool seen_record_ = false;
    std::size_t first_fact_ = 0;  // the place in Scan::lock_list of its first record's fact
    // The lock file's place in Scan::locks: the last found, being read.
    std::uint32_t index_of_file_ = static_cast<std::uint32_t>(scan_.locks.size() - 1);
};

// The most bytes of table headers a scan keeps to answer later lock files
// from (each header is read once a scan while they last; after that, once
// a lock file).
constexpr std::size_t max_table_log_bytes = std::size_t{1} << 20;

// The most directories a walk holds open at once, whatever the depth of
// the tree: an ancestor beyond them is closed, and opened again (through
// its child's "..", or by its names from the nearest ancestor held) when
// the walk climbs back to it.
constexpr std::size_t max_open_directories = 64;

// One directory of the walk's path from the tree's root to where it is.
struct Frame {
    platform::DirHandle dir = platform::no_dir;  // no_dir: closed, to stay within max_open_directories
    platform::FileId id;
    std::string name;          // its name in its parent
    bool through_link = false;  // reached through a symbolic link
    bool real = true;           // its path is the one the system resolves: no link on the way
    std::size_t path_length = 0;  // of Walker::path when it is the directory at hand
    // Its directories not walked yet, in byte order: their names, and
    // whether each is reached through a link.
    std::vector<std::pair<std::string, bool>> subdirs;
    std::size_t next = 0;  // the next of them to walk
};

// The identities of the directories a scan has walked: for each volume,
// the file indexes in an open-addressed table of 8 bytes a slot, kept at
// most three quarters full (a tree of identities took 48 bytes a directory).
class DirectorySet {
public:
    // True when id was not in the set; it is now.
    bool insert(const platform::FileId& id) {
        for (Volume& v : volumes_)
            if (v.volume == id.volume) return v.insert(id.index);
        volumes_.emplace_back();
        volumes_.back().volume = id.volume;
        return volumes_.back().insert(id.index);
    }

private:
    static constexpr std::size_t first_slots = 1024;  // a power of two
    struct Volume {
        std::uint64_t volume = 0;
        std::vector<std::uint64_t> slots;  // 0: empty
        std::size_t used = 0;
        bool has_zero = false;  // index 0, which no slot can hold
        bool insert(std::uint64_t index) {
            if (index == 0) {
                const bool added = !has_zero;
                has_zero = true;
                return added;
            }
            if (4 * (used + 1) > 3 * slots.size()) grow();
            std::uint64_t* slot = find(slots, index);
            if (*slot == index) return false;
            *slot = index;
            ++used;
            return true;
        }
        static std::uint64_t* find(std::vector<std::uint64_t>& table, std::uint64_t index) {
            const std::size_t mask = table.size() - 1;
            std::size_t at = static_cast<std::size_t>((index * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
            while (table[at] != 0 && table[at] != index) at = (at + 1) & mask;
            return &table[at];
        }
        void grow() {
            std::vector<std::uint64_t> bigger(slots.empty() ? first_slots : 2 * slots.size(), 0);
            for (const std::uint64_t index : slots)
                if (index != 0) *find(bigger, index) = index;
            slots.swap(bigger);
        }
    };
    std::vector<Volume> volumes_;
};

// A neighbour of lock files read once a scan (a network control file, by
// its net-file directory's text; a table file, by its path): where it lies,
// and what reading it gave.
struct ReadOnce {
    bool opened = false;
    std::string path, host_path, failure;  // as model::Opened says them
    std::shared_ptr<const ByteLog> bytes;  // what the read of it asked and got
};

// Where a net-file directory text and a network control file's DOS path
// resolve, once a scan.
struct Placed {
    platform::Resolution resolution = platform::Resolution::not_found;
    std::string host;
    bool found = false;  // for a file: resolved and stat'ed
    platform::FileId id;
};

struct Walker {
    Walker(platform::Host& h, const ScanOptions& o, scan::Scan& r, AgeBook* a)
        : host(h), options(o), result(r), ages(a) {}
    platform::Host& host;
    const ScanOptions& options;
    scan::Scan& result;
    std::map<platform::FileId, std::size_t> net_by_id;
    DirectorySet seen_dirs;
    std::vector<std::pair<std::string, platform::FileId>> found_nets;  // by the walk
    std::vector<scan::User> users;  // scratch: the current lock file's
    std::string net_file;           // scratch: the DOS path of its network control file
    AgeBook* ages;                  // a repeated scan's; null in a single scan
    std::uint32_t root = 0;         // the index of the tree being walked
    bool data = false;              // a Paradox file (or a name like one) found in it, or a directory not read
    scan::ScanMemory* memory = nullptr;  // a repeated scan's: what this walk finds is kept there
    bool descend = true;            // false: one directory read again, not what is below it
    // The walk: the directories from the root to the one at hand, the host
    // path of the one at hand (built for output, a name at a time), the
    // lowest of them above the root still held open.
    std::vector<Frame> frames;
    std::string path;
    std::size_t lowest_open = 1;
    platform::DirHandle dir = platform::no_dir;  // the directory at hand
    bool dir_real = true;                        // its path is the system's own
    std::string name;                            // the lock file at hand's name in it
    // A scan's answers, each found once: network control files by their
    // net-file directory's text and by identity, and resolved paths.
    std::unordered_map<std::string, ReadOnce> nets_read;
    std::map<platform::FileId, std::shared_ptr<const ByteLog>> net_bytes;
    // Table files whose headers group locks read, by the path their lookup
    // gave and by identity, as long as their logs keep within max_table_log_bytes.
    std::unordered_map<std::string, ReadOnce> tables_read;
    std::map<platform::FileId, ReadOnce> table_bytes;
    std::size_t table_log_bytes = 0;
    std::unordered_map<std::string, Placed> placed_dirs, placed_files;
};

void add_finding(scan::Scan& s, Code code, std::string message, std::vector<std::string> paths) {
    s.findings.push_back(scan::Finding{code, scan::code_severity(code, s.require_idle), std::move(message), -1, -1,
                                       std::move(paths)});
}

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

// The neighbours of a lock file in a scan: the host's, with each network
// control file read once a scan, by its directory's text and by identity.
class ScanNeighbours : public HostNeighbours {
public:
    ScanNeighbours(Walker& w, platform::FileHandle lock, std::string host_dir)
        : HostNeighbours(w.host, lock, std::move(host_dir)), w_(w) {}

    model::Opened net_file(const std::string& dir) override {
        auto known = w_.nets_read.find(dir);
        if (known == w_.nets_read.end()) {
            model::Opened opened = HostNeighbours::net_file(dir);
            ReadOnce read;
            read.opened = opened.bytes != nullptr;
            read.path = opened.path;
            read.host_path = opened.host_path;
            read.failure = opened.failure;
            if (opened.bytes) {
                platform::EntryType type;
                platform::FileId id;
                std::string reason;
                const bool identified = platform::stat_path(opened.host_path, type, id, reason);
                const auto same = identified ? w_.net_bytes.find(id) : w_.net_bytes.end();
                if (same != w_.net_bytes.end()) {
                    read.bytes = same->second;  // another name of a file read already
                } else {
                    auto log = std::make_shared<ByteLog>();
                    read.bytes = log;
                    if (identified) w_.net_bytes.emplace(id, log);
                    w_.nets_read.emplace(dir, std::move(read));
                    opened.bytes.reset(new scan::RecordingSource(std::move(opened.bytes), std::move(log)));
                    return opened;
                }
            }
            known = w_.nets_read.emplace(dir, std::move(read)).first;
        }
        return replayed(known->second);
    }

    // A table file whose header an earlier lock file's group lock read, by
    // the path its lookup gave or by identity: answered from what that read
    // got, without opening it again.  A file that did not open is opened
    // again (it may be there now).
    model::Opened table_file(const model::FoundTable& found) override {
        const auto known = w_.tables_read.find(found.key);
        if (known != w_.tables_read.end() && known->second.bytes->complete) return replayed(known->second);
        platform::EntryType type;
        platform::FileId id;
        std::string reason;
        const bool identified = platform::stat_path(found.key, type, id, reason);
        // (On Windows, whose table paths the open makes whole, it is opened.)
#ifndef _WIN32
        const auto same = identified ? w_.table_bytes.find(id) : w_.table_bytes.end();
        if (same != w_.table_bytes.end() && same->second.bytes->complete) {
            // Another name of a file read already: said under this name.
            ReadOnce read = same->second;
            read.path = found.key;
            read.host_path = found.key;
            w_.tables_read[found.key] = read;
            return replayed(read);
        }
#endif
        model::Opened opened = HostNeighbours::table_file(found);
        if (!opened.bytes || w_.table_log_bytes >= max_table_log_bytes) return opened;
        ReadOnce read;
        read.opened = true;
        read.path = opened.path;
        read.host_path = opened.host_path;
        auto log = std::make_shared<ByteLog>();
        log->limit = max_table_log_bytes - w_.table_log_bytes;
        read.bytes = log;
        if (identified) w_.table_bytes[id] = read;
        w_.tables_read[found.key] = std::move(read);
        opened.bytes.reset(new scan::RecordingSource(std::move(opened.bytes), std::move(log), &w_.table_log_bytes));
        return opened;
    }

private:
    static model::Opened replayed(const ReadOnce& read) {
        model::Opened out;
        out.path = read.path;
        out.host_path = read.host_path;
        out.failure = read.failure;
        if (read.opened) out.bytes.reset(new scan::ReplaySource(read.bytes));
        return out;
    }

    Walker& w_;
};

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

// Where a net-file directory text resolves, once a scan.
const Placed& placed_dir(Walker& w, const std::string& text) {
    const auto found = w.placed_dirs.find(text);
    if (found != w.placed_dirs.end()) return found->second;
    Placed p;
    p.resolution = platform::resolve_dos(w.host, platform::file_text_to_path(text), p.host);
    return w.placed_dirs.emplace(text, std::move(p)).first->second;
}

// Where a network control file's DOS path resolves and what is there, once a scan.
const Placed& placed_file(Walker& w, const std::string& dos) {
    const auto found = w.placed_files.find(dos);
    if (found != w.placed_files.end()) return found->second;
    Placed p;
    platform::EntryType type;
    std::string reason;
    p.resolution = platform::resolve_dos(w.host, platform::file_text_to_path(dos), p.host);
    p.found = p.resolution == platform::Resolution::found && platform::stat_path(p.host, type, p.id, reason);
    return w.placed_files.emplace(dos, std::move(p)).first->second;
}

// Where the lock file's network control file is, as the host says (once
// a scan for each net-file directory text and each DOS path).
void resolve_net_file(Walker& w, const scan::LockSummary& s, scan::NetPlace& p) {
    p = scan::NetPlace{};
    if (s.directory_lock || s.stub || s.net_dir->empty()) return;
    p.placed = true;
    const Placed& dir = placed_dir(w, *s.net_dir);
    p.resolution = dir.resolution;
    p.dir_host = dir.host;
    if (w.net_file.empty()) return;
    // The network control file's DOS path is the net-file directory's text
    // and the file's name.
    const Placed& file = placed_file(w, w.net_file);
    p.net_found = file.found;
    p.net_host = file.host;
    p.id = file.id;
}

// The lock file's network control file placed, and whether it is one that
// an earlier lock file named.
void apply_net_file(Walker& w, std::size_t index, const scan::NetPlace& p) {
    scan::LockSummary& s = w.result.locks[index];
    if (!p.placed) return;
    s.net_resolution = p.resolution;
    if (w.net_file.empty()) {
        if (s.net_resolution == platform::Resolution::found) s.net_dir_host = p.dir_host;
        return;
    }
    if (!p.net_found) return;
    const struct {
        const std::string& host;
        const platform::FileId& id;
    } file{p.net_host, p.id};
    auto it = w.net_by_id.find(file.id);
    if (it == w.net_by_id.end()) {
        scan::NetSummary net;
        net.path = file.host;
        net.dos_path = w.net_file;
        net.id = file.id;
        net.users_known = s.users_known;
        net.users = w.users;
        it = w.net_by_id.emplace(file.id, w.result.nets.size()).first;
        w.result.nets.push_back(std::move(net));
    }
    s.net_index = static_cast<long>(it->second);
    w.result.nets[it->second].named_by.push_back(static_cast<std::uint32_t>(index));
}

void place_net_file(Walker& w, std::size_t index) {
    scan::NetPlace p;
    resolve_net_file(w, w.result.locks[index], p);
    apply_net_file(w, index, p);
    if (w.memory && index < w.memory->kept.size()) w.memory->kept[index].place = std::move(p);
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

// The one copy of a text in texts.
const std::string* intern(std::set<std::string>& texts, const std::string& text) {
    auto it = texts.find(text);
    if (it == texts.end()) it = texts.insert(text).first;
    return &*it;
}

// The directories of tree w.root that the last scan kept (from at on),
// each as that scan found it, except those that must be read again, which
// are read anew (but not what is below them).  The lock files of a kept
// directory keep their summaries; the ages and the placing of their
// network control files are done as for a lock file read.
void replay_tree(Walker& w, scan::ScanMemory& last, const scan::MustRead& must_read, std::size_t& at) {
    while (at < last.dirs.size() && last.dirs[at].root < w.root) ++at;
    for (; at < last.dirs.size() && last.dirs[at].root == w.root; ++at) {
        scan::DirRecord& r = last.dirs[at];
        // Read again: a change noticed there or where its network control
        // file is, or a lock file the last scan did not read to its end.
        bool again = must_read(r.dir);
        for (std::uint32_t i : r.locks)
            again = again || !last.scan.locks[i].complete ||
                    (!last.kept[i].net_host_dir.empty() && must_read(last.kept[i].net_host_dir));
        if (again) {
            ++w.memory->read_again;
            w.descend = false;
            walk_tree(w, r.dir);
            w.descend = true;
            continue;
        }
        if (r.listed) ++w.result.directories;
        w.result.findings.insert(w.result.findings.end(), r.findings.begin(), r.findings.end());
        w.found_nets.insert(w.found_nets.end(), r.nets.begin(), r.nets.end());
        for (std::uint32_t& i : r.locks) {
            scan::LockSummary s = std::move(last.scan.locks[i]);
            s.root = w.root;
            s.oldest_ms = 0;
            s.over_alert = 0;
            s.net_index = -1;
            if (s.net_dir != &scan::no_text) s.net_dir = intern(w.result.texts, *s.net_dir);
            w.result.locks.push_back(std::move(s));
            const std::size_t index = w.result.locks.size() - 1;
            scan::KeptLock& k = last.kept[i];
            w.users.swap(k.users);
            w.net_file.swap(k.net_file);
            if (w.ages) w.ages->keep(w.result.locks[index]);
            apply_net_file(w, index, k.place);
            w.memory->kept.push_back(scan::KeptLock{std::move(w.net_file), std::move(w.users), {}, std::move(k.place)});
            i = static_cast<std::uint32_t>(index);
        }
        w.memory->dirs.push_back(std::move(r));
    }
}

// True when every lock file of the scan kept was read to its end (none to
// read again at every interval).
bool unchanged_since(const scan::ScanMemory& last) {
    for (const scan::LockSummary& l : last.scan.locks)
        if (!l.complete) return false;
    return last.valid;
}

// True when a directory that must be read again is no longer there: only
// a whole walk finds what the trees hold then.
bool kept_dir_gone(const scan::ScanMemory& last, const scan::MustRead& must_read) {
    for (const scan::DirRecord& r : last.dirs) {
        if (!r.listed || !must_read(r.dir)) continue;
        platform::EntryType type = platform::EntryType::unknown;
        platform::FileId id;
        std::string reason;
        if (!platform::stat_path(r.dir, type, id, reason) || type != platform::EntryType::directory) return true;
    }
    return false;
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
            HostFile bytes(file.get(), false);
            read_user_table(bytes, users, nf);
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
        std::fprintf(err, "korvane: refusing to write %s: %s\n", escape_controls(file).c_str(), std::strerror(ENOENT));
        return false;
    }
    std::string why = refusal(path);
    if (why.empty() && path != file && paradox_extension(file)) why = "a Paradox file's name";
    if (!why.empty()) std::fprintf(err, "korvane: refusing to write %s: %s\n", escape_controls(file).c_str(), why.c_str());
    return why.empty();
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

// A list of locks says on err each directory that could not be read (status
// 3, as the scan's warning gives) and each lock file that was not read to
// its end (status 2 then, the stronger).  Other findings are the scan's.
int lock_list_status(const scan::Scan& s, std::FILE* err) {
    int status = status_complete;
    static const std::string unreadable_prefix = "unable to read the directory: ";
    for (const scan::Finding& f : s.findings) {
        if (f.code != Code::unreadable_directory) continue;
        status = 3;
        std::string why = f.message;
        if (why.compare(0, unreadable_prefix.size(), unreadable_prefix) == 0) why.erase(0, unreadable_prefix.size());
        const std::string line = "korvane: " + (f.paths.empty() ? std::string() : f.paths[0]) + ": " + why;
        std::fprintf(err, "%s\n", escape_controls(line).c_str());
    }
    for (const scan::LockSummary& l : s.locks) {
        if (l.complete) continue;
        status = 2;
        std::string line = "korvane: " + l.path + ": not read to its end";
        if (l.failure) {
            line += ": " + l.failure->message;
            if (!l.failure->why.empty()) line += " (" + l.failure->why + ")";
        }
        std::fprintf(err, "%s\n", escape_controls(line).c_str());
    }
    return status;
}


// The exposition written whole to a temporary file beside file, then
// renamed over it: a reader sees the old file or the new one, never a part.
// What file is now is compared once more with the inputs the scan opened.
bool write_exposition(platform::Host& host, const scan::Scan& result, ScanPrinter exposition, const std::string& name,
                      const std::string& file, std::string& reason) {
    platform::guard_path(host, file, name);
    platform::TemporaryFile tmp;
    if (!platform::create_beside(file, tmp, reason)) return false;
    TextOut out(tmp.stream, false);
    exposition(result, out);
    out.drain();
    if (!platform::commit_temporary(tmp, file, reason)) return false;
    // The file that holds the exposition now is the one the next scan must not read.
    platform::guard_path(host, file, name);
    return true;
}

// The repeated scan's exposition file as it last wrote it: a scan whose
// exposition would say the same leaves it alone, so that an idle share's
// file is not written every interval.  "The same" leaves out the lines that
// carry the scan's own time (when it ended, how long it took: the last
// families of the exposition), which differ at every scan; to keep them
// true enough for an alert on their age, an unchanged file is still
// written again once it is exposition_refresh_ms old.  Only a digest is
// kept of what was written.
struct WrittenExposition {
    bool written = false;
    Sha256Digest steady{};  // of the bytes before the scan's time
    // The file it wrote, as the system gives it: device, inode, size and
    // modification time; another file put in its place, or this one
    // written by another, differs in one.
    std::uint64_t file[5] = {};
    std::int64_t at_ms = 0;  // when, on the repeated scan's steady clock
};

#ifndef _WIN32
// The longest an unchanged exposition file goes unwritten.
constexpr std::int64_t exposition_refresh_ms = 60 * 1000;

// Where the lines that carry the scan's time begin in an exposition.
std::string_view steady_part(std::string_view bytes) {
    const std::size_t at = bytes.rfind("# HELP korvane_last_success_timestamp_seconds ");
    return at == std::string_view::npos ? bytes : bytes.substr(0, at);
}
#endif

// write_exposition() for the repeated scan: the exposition made in memory
// first, and the file left as it is when it would say the same as the
// file last written (see WrittenExposition), and that file is still there.
// written says whether the file was written.
bool renew_exposition(platform::Host& host, const scan::Scan& result, ScanPrinter exposition, const std::string& name,
                      const std::string& file, std::int64_t now_ms, WrittenExposition& last, std::string& reason) {
#ifdef _WIN32
    // No stream in memory here: written every time.
    (void)now_ms;
    (void)last;
    return write_exposition(host, result, exposition, name, file, reason);
#else
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* memory = ::open_memstream(&data, &size);
    if (!memory) return write_exposition(host, result, exposition, name, file, reason);
    {
        TextOut out(memory, false);
        exposition(result, out);
        out.drain();
    }
    std::fclose(memory);
    const std::unique_ptr<char, void (*)(void*)> held(data, std::free);
    const std::string_view bytes(data, size);
    const Sha256Digest steady = sha256(steady_part(bytes));
    const auto state = [&file](std::uint64_t (&f)[5]) {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0) return false;
        const std::uint64_t now[5] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                      static_cast<std::uint64_t>(st.st_size),
                                      static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
        std::copy(now, now + 5, f);
        return true;
    };
    std::uint64_t there[5] = {};
    if (last.written && steady == last.steady && now_ms - last.at_ms < exposition_refresh_ms && state(there) &&
        std::equal(there, there + 5, last.file))
        return true;
    platform::guard_path(host, file, name);
    platform::TemporaryFile tmp;
    if (!platform::create_beside(file, tmp, reason)) return false;
    // A failed write is the stream's error, which commit_temporary() says.
    if (!bytes.empty()) (void)std::fwrite(bytes.data(), 1, bytes.size(), tmp.stream);
    if (!platform::commit_temporary(tmp, file, reason)) return false;
    platform::guard_path(host, file, name);
    last.written = state(last.file);
    last.steady = steady;
    last.at_ms = now_ms;
    return true;
#endif
}

}  // namespace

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

namespace {

// The Samba settings audit's findings among the scan's: each share's, or
// the one warning that the settings could not be read.  The scan's roots
// are Paradox data in the shares they lie in.
void add_samba_findings(const ScanOptions& options, scan::Scan& s) {
    samba::Audit audit;
    samba::check_samba(options.samba_config, s.roots, audit);
    s.samba_checked = true;
    if (!audit.read) {
        std::vector<std::string> paths;
        if (!options.samba_config.empty()) paths.push_back(options.samba_config);
        s.findings.push_back(scan::Finding{Code::samba_config_unreadable,
                                           scan::code_severity(Code::samba_config_unreadable, false),
                                           "the Samba settings could not be read: " + audit.error, -1, -1,
                                           std::move(paths), nullptr});
    }
    for (samba::Finding& f : audit.findings) {
        const Code code = scan::scan_code(f.code);
        std::vector<std::string> paths{f.path};
        std::string message = samba::finding_text(f);
        s.findings.push_back(scan::Finding{code, scan::code_severity(code, false), std::move(message), -1, -1,
                                           std::move(paths), std::make_shared<const samba::Finding>(std::move(f))});
    }
    s.samba_shares = std::move(audit.shares);
    s.status = scan_status(s);
}

// A finished scan's summaries into its memory, for the next scan to take
// those it does not read again.
void keep_scan(scan::Scan& result, scan::ScanMemory& m) {
    m.root_has_data = result.root_has_data;
    for (std::size_t i = 0; i < result.locks.size() && i < m.kept.size(); ++i) {
        const scan::LockSummary& s = result.locks[i];
        scan::KeptLock& k = m.kept[i];
        if (!k.net_host_dir.empty()) continue;  // kept as it was
        // The directory where its network control file is, or would be.
        if (s.net_index >= 0 && static_cast<std::size_t>(s.net_index) < result.nets.size())
            k.net_host_dir = watch::directory_of(result.nets[static_cast<std::size_t>(s.net_index)].path);
        else if (k.place.placed && k.place.resolution == platform::Resolution::found)
            k.net_host_dir = k.place.dir_host;
    }
    m.valid = result.locks.size() == m.kept.size();
    // The summaries' texts stay where they are: the set moves with the scan.
    m.scan = std::move(result);
}

}  // namespace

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

int run_scan_watch(platform::Host& host, const ScanOptions& options, std::int64_t interval_ms, std::int64_t alert_ms,
                   int codepage, const std::vector<std::string>& paths, ScanPrinter exposition, watch::Clock& clock,
                   std::FILE* err, bool log) {
    const std::string& name = options.prometheus_file;
    std::string file;  // its host path
    if (!exposition_path(host, name, file, err)) return status_help;
    std::string lines;  // the log's, of one scan
    AgeBook ages(clock, alert_ms, log ? &lines : nullptr);
    scan::FindingBook findings;
    bool first = true;
    bool failing = false;
    WrittenExposition last_written;
    // Its failures are errors in the log, and its recovery is information.
    const char* const error_mark = log ? watch::log_error : "";
    const char* const info_mark = log ? watch::log_info : "";
    // With change notifications, a scan reads again only the directories
    // that changed (or cannot be watched), and walks the trees whole only
    // every options.rescan_ms; without them, every scan is a whole walk.
    watch::Changes changes(clock, err, log ? watch::log_warning : "");
    scan::ScanMemory memories[2];
    scan::ScanMemory* last = &memories[0];
    scan::ScanMemory* keep = &memories[1];
    const scan::MustRead must_read = [&changes](const std::string& dir) { return changes.must_read(dir); };
    std::int64_t next_walk = clock.steady_ms();
    while (!clock.stop_requested()) {
        {
            // Each scan's summaries live for that scan only, and those it
            // did not read again came from the scan before.
            scan::Scan result;
            result.ages = true;
            result.alert_ms = alert_ms;
            ages.begin_scan();
            // Each input this scan opens is compared with the file as it is now.
            platform::forget_inputs(host);
            platform::guard_path(host, file, name);
            const bool whole = !changes.notified() || clock.steady_ms() >= next_walk;
            if (whole) next_walk = clock.steady_ms() + options.rescan_ms;
            if (changes.notified()) {
                scan_trees(host, options, codepage, paths, &ages, result, keep, whole ? nullptr : last, &must_read,
                           changes.quiet());
                changes.forget();
            } else {
                scan_trees(host, options, codepage, paths, &ages, result);
            }
            ages.end_scan();
            if (log) {
                lines += findings.changes(result, first);
                first = false;
                std::fwrite(lines.data(), 1, lines.size(), err);
                lines.clear();
            }
            // The file is judged again every time: a link made meanwhile is
            // refused as it would be at the start.
            std::string reason;
            const std::string why = refusal(file);
            const bool written =
                why.empty() && renew_exposition(host, result, exposition, name, file, clock.steady_ms(), last_written, reason);
            if (!written) last_written = WrittenExposition();
            if (!written && !failing)
                std::fprintf(err, "%skorvane: %s %s: %s (tried again every interval)\n", error_mark,
                             why.empty() ? "error writing" : "refusing to write", escape_controls(name).c_str(),
                             why.empty() ? reason.c_str() : why.c_str());
            if (written && failing)
                std::fprintf(err, "%skorvane: %s written again\n", info_mark, escape_controls(name).c_str());
            failing = !written;
            std::fflush(err);
            if (changes.notified()) {
                keep_scan(result, *keep);
                std::swap(keep, last);
                // Every directory that holds a Paradox file, and those of the
                // network control files the lock files name, after a walk or
                // a scan that read any again (a watch that ended is added anew).
                if (whole || last->read_again > 0) {
                    for (const scan::DirRecord& r : last->dirs)
                        if (r.paradox) changes.watch(r.dir);
                    for (const scan::KeptLock& k : last->kept)
                        if (!k.net_host_dir.empty()) changes.watch(k.net_host_dir);
                }
            }
        }
        platform::inputs_compared(host);  // standard error's hold lets go
        if (clock.stop_requested()) break;
        changes.wait_until(clock.steady_ms() + interval_ms, false);
    }
    return status_complete;
}

}  // namespace korvane
