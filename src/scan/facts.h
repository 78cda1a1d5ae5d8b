// What a scan holds: a summary of each lock file and network control file
// it found (counts, the tables that hold locks, the stale locks),
// never a whole report, and its findings.  Shared by the walk and the three
// printers of the scan.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_pool.h"
#include "model/report_sink.h"
#include "platform/platform.h"
#include "samba/audit.h"

namespace korvane {
namespace scan {

// Kinds of lock, over both layouts: the model's counted kinds.  Spacers are
// not locks and are not counted.
using Kind = model::CountedKind;
constexpr std::size_t kind_count = model::counted_kind_count;
inline const char* kind_name(Kind kind) { return model::counted_kind_name(kind); }
using KindCounts = std::array<std::uint32_t, kind_count>;

enum class Severity { info, warning, error };
const char* severity_name(Severity severity);

// The finding codes, in the order they are listed.
enum class Code {
    lock_file_incomplete,
    net_files_differ,
    net_dir_unresolved,
    net_file_missing,
    stale_locks,
    unreadable_directory,
    lock_file_vanished,
    not_a_regular_file,
    no_paradox_data,
    locks_held,
    users_logged_in,
    directory_lock,
    net_file_unused,
    symlink_loop,
    // The server's evidence (--smb).
    lock_file_orphaned,
    smb_unavailable,
    smb_evidence_incomplete,
    clients_present,
    // The Samba settings audit's (--check-samba): samba::Code's, from its
    // list (samba/audit.h), in its order, each as samba_ and the code.
#define KORVANE_SCAN_SAMBA_CODE(code, severity) samba_##code,
    KORVANE_SAMBA_CODES(KORVANE_SCAN_SAMBA_CODE)
#undef KORVANE_SCAN_SAMBA_CODE
};
// The first of the Samba audit's codes: samba::Code n is this plus n.
constexpr Code first_samba_code = static_cast<Code>(static_cast<std::size_t>(Code::clients_present) + 1);
constexpr std::size_t code_count = static_cast<std::size_t>(first_samba_code) + samba::code_count;
inline bool samba_code(Code code) { return code >= first_samba_code; }
// The server's evidence's codes (--smb), before the Samba audit's.
inline bool smb_code(Code code) { return code >= Code::lock_file_orphaned && code < first_samba_code; }
constexpr Code scan_code(samba::Code code) {
    return static_cast<Code>(static_cast<std::size_t>(first_samba_code) + static_cast<std::size_t>(code));
}
#define KORVANE_SCAN_SAMBA_CODE_MAPS(code, severity)                  \
    static_assert(scan_code(samba::Code::code) == Code::samba_##code, \
                  "the Samba audit's codes follow clients_present, the last of the scan's own");
KORVANE_SAMBA_CODES(KORVANE_SCAN_SAMBA_CODE_MAPS)
#undef KORVANE_SCAN_SAMBA_CODE_MAPS
const char* code_name(Code code);
// The severity of a code; locks_held, users_logged_in and clients_present
// are warnings when the scan requires an idle share.
Severity code_severity(Code code, bool require_idle);

// The paths a finding names: the lock file's and the network control
// file's by index (so that none is held twice), then any others.
struct Finding {
    Code code;
    Severity severity;
    std::string message;             // UTF-8
    long lock = -1;                  // index into Scan::locks, or -1
    long net = -1;                   // index into Scan::nets, or -1
    std::vector<std::string> paths;  // other host paths (bytes as the host gives them)
    // A finding of the Samba settings audit: its share, setting and the line to write.
    std::shared_ptr<const samba::Finding> samba = nullptr;
};

struct TableLocks {
    std::string name;  // bytes from the file
    KindCounts by_kind{};
    std::uint32_t total = 0;
    // The place in the lock file's tables of the table whose lock block this
    // one names too, whose counts hold that block's locks; -1 when none.
    std::int32_t locks_as = -1;
};

struct StaleLock {
    std::string table;  // bytes from the file; empty: none named
    std::int16_t session = 0;
    std::int16_t slot = -1;  // -1: the layout has none
    std::string user;   // the name the lock file gives (record format); empty when none
};

// A user record of a network control file.  One whose session is 0 is a
// slot whose user has left (the name stays behind): not logged in.
struct User {
    std::int16_t slot = 0;
    std::int16_t session = 0;
    std::string name;  // bytes from the file
    bool in_use() const { return session != 0; }
};

extern const std::string no_text;

struct Failure {
    std::string message;  // the failure's message, as the report gives it
    std::string why;      // what made the walk end there, when known
};

struct LockSummary {
    std::string path;       // host path
    std::uint32_t directory_length = 0;  // of the host directory at the path's start
    std::uint32_t root = 0;  // index into Scan::roots of the tree it was found in
    std::string directory() const { return path.substr(0, directory_length); }
    bool opened = false;
    model::Layout layout = model::Layout::block;
    bool layout_known = false;
    std::int64_t size = 0;
    bool directory_lock = false;
    bool stub = false;         // the record-format stub that names no network control file
    const std::string* net_dir = &no_text;  // as written (bytes from the file), one copy a scan
    platform::Resolution net_resolution = platform::Resolution::not_found;
    std::string net_dir_host;  // where the net-file directory resolves, when it holds no network control file
    long net_index = -1;       // into Scan::nets; -1: none
    bool users_known = false;
    KindCounts by_kind{};
    std::uint32_t locks = 0;
    std::vector<TableLocks> tables;  // only those with locks
    std::uint32_t stale_count = 0;
    std::vector<StaleLock> stale;    // every one
    // Without the users of its network control file no lock can be told
    // stale: a count of none would mislead.
    bool stale_known() const { return users_known || locks == 0; }
    std::vector<std::string> notices;  // the walk's, of tables that share lock blocks
    bool complete = true;
    std::unique_ptr<Failure> failure;  // when not complete
    // A repeated scan's ages (see Scan::ages): the longest time one of its
    // locks has been seen, and how many have been seen for the alert age.
    std::int64_t oldest_ms = 0;
    std::uint32_t over_alert = 0;
};

struct NetSummary {
    std::string path;      // host path
    std::string dos_path;  // as the lock files' readers opened it (empty: found by the walk only)
    platform::FileId id;
    bool users_known = false;
    std::vector<User> users;  // every slot with a name or a session
    std::vector<std::uint32_t> named_by;  // indexes into Scan::locks
};

// One lock of a lock file, for the list of locks (--locks); collected only
// when the scan is asked for them.  A lock block that several tables name
// holds its locks once, under the first table that names it.
enum class Stale { no, yes, unknown };

using korvane::TextPool;

// Where a lock is, and who holds it: what many locks share, kept once.
struct LockPlace {
    std::uint32_t file = 0;   // index into Scan::locks
    std::uint32_t table = 0;  // in LockList::texts; 0: none named
    std::uint32_t user = 0;   // in LockList::texts: the holder's name (bytes from the file)
    std::int16_t session = 0;
    std::int16_t slot = -1;   // -1: the layout has none
    bool user_known = false;  // the lock file or its network control file names the holder
    bool operator==(const LockPlace& o) const {
        return file == o.file && table == o.table && user == o.user && session == o.session && slot == o.slot &&
               user_known == o.user_known;
    }
};

// The most places one list holds: a lock's place shares its word with the
// kind, the staleness and the form of what it locks.  A lock file that
// needs more is not read to its end.
constexpr std::uint32_t max_lock_places = (std::uint32_t{1} << 26) - 1;
// The most locks one list holds.
constexpr std::uint32_t max_listed_locks = std::uint32_t{1} << 31;

// One lock of the list, in 8 bytes: its place (lock file, table, holder),
// and what it locks (a number, or a text of the list's texts).
struct LockFact {
    std::uint32_t bits = 0;  // the place (26 bits), the kind (3), the staleness (2), what is a text (1)
    std::uint32_t what = 0;  // the record number or family; or a text

    std::uint32_t place() const { return bits & max_lock_places; }
    Kind kind() const { return static_cast<Kind>((bits >> 26) & 7u); }
    Stale stale() const { return static_cast<Stale>((bits >> 29) & 3u); }
    bool what_is_number() const { return (bits >> 31) == 0; }
    void set(std::uint32_t place, Kind kind, Stale stale, bool what_text) {
        bits = (place & max_lock_places) | static_cast<std::uint32_t>(kind) << 26 |
               static_cast<std::uint32_t>(stale) << 29 | (what_text ? 1u : 0u) << 31;
    }
    void set_stale(Stale s) { set(place(), kind(), s, !what_is_number()); }
    void set_number(std::int32_t n) {
        what = static_cast<std::uint32_t>(n);
        set(place(), kind(), stale(), false);
    }
};

// A lock as its printers take it: the texts looked up.
struct LockView {
    std::uint32_t file = 0;
    std::string_view table;  // bytes from the file; empty: none named
    std::int16_t session = 0;
    std::int16_t slot = -1;
    std::string_view user;   // bytes from the file
    bool user_known = false;
    Kind kind = Kind::unknown;
    std::string what;        // record number, family, table-lock target or key values (bytes from the file)
    Stale stale = Stale::unknown;
    std::int64_t age_ms = -1;  // -1: not known (a single scan)
};

// The list of locks: compact facts, the places and texts they share, and
// (a repeated list) the age of each.  The facts stay in the walk's order;
// the list's own order (by directory, table and session) is kept as runs
// of them.
struct LockList {
    std::deque<LockFact> facts;
    std::vector<LockPlace> places;
    TextPool texts;
    std::vector<std::int64_t> ages;  // by place in facts; empty: not known
    // A stretch of facts of one lock file and table, sorted by session, and
    // the rank of its directory and table; in the list's order.  Empty: the
    // list's order is that of the facts.
    struct Run {
        std::uint64_t key = 0;
        std::uint32_t begin = 0, end = 0;
    };
    std::vector<Run> runs;

    std::size_t size() const { return facts.size(); }
    bool empty() const { return facts.empty(); }
    void clear();
    // A new lock, last in the walk's order.
    LockFact& add(std::uint32_t file, std::string_view table, std::string_view user, bool user_known, Kind kind,
                  Stale stale, std::int16_t session, std::int16_t slot);
    // A copy of another list's lock f, last in this list's order, under this
    // list's lock file number file.
    LockFact& add_copy(std::uint32_t file, const LockList& from, const LockFact& f);
    void set_what(LockFact& f, std::string_view text) {
        f.what = texts.intern(text);
        f.set(f.place(), f.kind(), f.stale(), true);
    }
    const LockPlace& place(const LockFact& f) const { return places[f.place()]; }
    std::uint32_t file(std::size_t i) const { return places[facts[i].place()].file; }
    std::string_view table(const LockFact& f) const { return texts.text(place(f).table); }
    std::string_view user(const LockFact& f) const { return texts.text(place(f).user); }
    std::string what(const LockFact& f) const;
    std::int64_t age_ms(std::size_t i) const { return i < ages.size() ? ages[i] : -1; }
    LockView view(std::size_t i) const;
    // Drops the locks from the n-th on.
    void resize(std::size_t n) { facts.resize(n); }
    // Sorts each lock file's runs of one table by session (keeping the
    // walk's order within a session), then the runs by rank(file, table)
    // (keeping the walk's order within a rank).
    void sort(const std::function<std::uint64_t(const LockPlace&)>& rank);
    // Every fact's place in facts, in the list's order: runs of one rank
    // are merged by session, in the walk's order within a session.
    void in_order(const std::function<void(std::size_t)>& each) const;

private:
    std::vector<std::uint32_t> place_slots_;  // open addressing over places: number + 1, 0 when free
    std::uint32_t last_place_ = 0;
    bool has_last_ = false;
    std::uint32_t place_of(const LockPlace& p);
};

// How the list of locks is printed: the columns by their place in the
// printer's table (src/report/locks.cpp), in the order given.
struct LockListFormat {
    std::vector<std::uint8_t> columns;  // empty: the default columns
    bool headings = true;
    bool raw = false;
};

// ---- The server's evidence (--smb) --------------------------------------
// What the file server and this host say of who has a lock directory's
// files open: Samba's clients (one smbd process serves each), joined to
// the files the scan found by device and inode and to lock directories by
// the file's directory, and local processes that hold them open.

struct ClientFile {
    std::string path;       // host path
    std::string opened_at;  // ISO 8601 as the server gives it; empty: not given
    std::string access;     // the open's access ("RW"); empty: not given
};

struct ClientRange {
    std::string path;  // host path of the file the range is in
    char type = '?';   // 'R', 'W'
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

struct Client {
    std::uint64_t pid = 0;     // the smbd process that serves it
    std::string machine;       // the client's name or address
    std::string address;       // "ipv4:ADDRESS:PORT"
    std::string user;          // SMB user name; empty: no session known
    std::string connected_at;  // of its tree connect; empty: not given
    std::vector<ClientFile> files;
    std::vector<ClientRange> ranges;
};

struct LocalProcess {
    std::uint64_t pid = 0;
    std::string command;
    std::vector<std::string> files;  // host paths
};

// A Paradox user of the network control file and an SMB session of the
// same name (without regard to case) that has that file open: a match by
// name only.
struct NameMatch {
    std::string paradox_user;  // bytes from the file
    std::string smb_user;
    std::uint64_t pid = 0;
};

struct DirectoryClients {
    std::string directory;  // host path of a lock directory
    long lock = -1;         // its first lock file, index into Scan::locks
    long net = -1;          // its network control file, into Scan::nets; -1: none
    std::uint32_t locks = 0;  // the locks its lock files hold
    std::vector<Client> clients;
    std::vector<LocalProcess> locals;
    std::uint32_t open_files = 0;  // opens of its files and its network control file
    bool orphaned = false;  // lock_file_orphaned: locks, and nothing open, on complete evidence
    std::int64_t lock_mtime = -1;  // its lock file's modification time (s since 1970); -1: unknown
    std::int64_t net_mtime = -1;   // its network control file's
    std::vector<NameMatch> matches;
};

struct SmbEvidence {
    std::string source;          // "smbstatus" or the saved document's path
    bool document = false;       // a document was read
    std::string unavailable;     // why there is none to use (smb_unavailable); empty: there is
    std::vector<std::string> incomplete;  // what the evidence lacks (smb_evidence_incomplete)
    bool up() const { return document && unavailable.empty() && !incomplete_server; }
    bool incomplete_server = false;  // the server's part is what is lacking
    bool complete() const { return up() && incomplete.empty(); }
    std::string version, timestamp;
    std::int64_t age = -1;  // of the document, in seconds
    std::uint32_t clients = 0;     // sessions of the server
    std::uint32_t opens = 0;       // opens of the server
    std::uint64_t processes = 0;   // local processes looked at
    // Opens (the server's and local processes') under the scanned paths.
    std::uint32_t opens_under_paths = 0;
    std::uint32_t opens_outside_directories = 0;  // of those, outside every lock directory
    std::vector<DirectoryClients> directories;  // every lock directory, by path
};

struct Scan;

// Every finding of a scan, errors first, then warnings, then information,
// by code within each: those the walk made, and those its summaries give.
void for_each_finding(const Scan& scan, const std::function<void(const Finding&)>& emit);

// Every path a finding names, in order.
std::vector<const std::string*> finding_paths(const Scan& scan, const Finding& finding);

// The users of a network control file logged in (a name and a session).
std::uint32_t logged_in(const NetSummary& net);

// Why the users of a lock file's network control file were not read (the
// drive not in the map, the directory or file missing); empty when they were.
std::string users_unread_reason(const LockSummary& lock);

struct Scan {
    std::vector<std::string> roots;  // host paths
    std::deque<LockSummary> locks;   // never moved as it grows
    std::set<std::string> texts;     // net-file directories, each once
    std::vector<NetSummary> nets;
    std::vector<Finding> findings;   // the walk's own (directories, entries); see for_each_finding()
    std::uint64_t directories = 0;  // directories read
    double seconds = 0;
    std::int64_t finished = 0;  // when the scan ended, in seconds since 1970 (UTC)
    bool require_idle = false;
    bool one_application = false;  // the network control files compared across every root
    // By root: a Paradox file, or a name like one, found in its tree, or a
    // directory of it that could not be read (already a finding).
    std::vector<std::uint8_t> root_has_data;
    int codepage = 1252;
    int status = 0;
    // The Samba settings audit ran (--check-samba): its findings are among
    // findings, and its shares here.
    bool samba_checked = false;
    std::vector<samba::Share> samba_shares;
    // A repeated scan knows since when it has seen each lock: the lock
    // files' ages are then set, and the exposition has their gauges.
    bool ages = false;
    std::int64_t alert_ms = 0;
    // The list of locks: collected when asked, sorted by directory, table
    // and session once the walk has ended.
    bool collect_locks = false;
    LockList lock_list;
    LockListFormat lock_format;
    // In a change of a repeated list: '-' or '+' by place in lock_list.
    std::vector<char> lock_marks;
    // --smb: the server's evidence, joined to what the walk found.
    std::unique_ptr<SmbEvidence> smb;
};

}  // namespace scan
}  // namespace korvane
