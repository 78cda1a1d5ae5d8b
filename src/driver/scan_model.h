// What a scan holds: a summary of each lock file and network control file
// it found (counts, the tables that hold locks, the first few stale locks),
// never a whole report, and its findings.  Shared by the walk and the three
// printers of the scan.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model/report_sink.h"
#include "platform/platform.h"

namespace korvane {
namespace scan {

// Kinds of lock, over both layouts.  Spacers are not locks and are not counted.
enum class Kind { record, prevent_record, table, group, family, unknown };
constexpr std::size_t kind_count = 6;
const char* kind_name(Kind kind);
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
    locks_held,
    users_logged_in,
    directory_lock,
    net_file_unused,
    symlink_loop,
};
constexpr std::size_t code_count = 13;
const char* code_name(Code code);
// The severity of a code; locks_held and users_logged_in are warnings when
// the scan requires an idle share.
Severity code_severity(Code code, bool require_idle);

struct Finding {
    Code code;
    Severity severity;
    std::string message;             // UTF-8
    std::vector<std::string> paths;  // host paths (bytes as the host gives them)
};

struct TableLocks {
    std::string name;  // bytes from the file
    KindCounts by_kind{};
    std::uint32_t total = 0;
};

struct StaleLock {
    std::string table;  // bytes from the file; empty: none named
    std::int16_t session = 0;
    std::int16_t slot = -1;  // -1: the layout has none
    std::string user;   // the name the lock file gives (record format); empty when none
};

struct User {
    std::int16_t slot = 0;
    std::int16_t session = 0;
    std::string name;  // bytes from the file
};

// The most stale locks a lock file's summary lists; all are counted.
constexpr std::size_t max_listed_stale = 10;

struct LockSummary {
    std::string path;       // host path
    std::string directory;  // host directory
    bool opened = false;
    model::Layout layout = model::Layout::block;
    bool layout_known = false;
    std::int64_t size = 0;
    bool directory_lock = false;
    bool stub = false;         // the record-format stub that names no network control file
    std::string net_dir;       // as written (bytes from the file)
    platform::Resolution net_resolution = platform::Resolution::not_found;
    std::string net_dir_host;  // where the net-file directory resolves (empty: nowhere)
    std::string net_file_dos;  // the network control file that opened (DOS path)
    long net_index = -1;       // into Scan::nets; -1: none
    bool users_known = false;
    KindCounts by_kind{};
    std::uint32_t locks = 0;
    std::vector<TableLocks> tables;  // only those with locks
    std::uint32_t stale_count = 0;
    std::vector<StaleLock> stale;    // the first max_listed_stale
    bool complete = true;
    std::string message;  // the failure's message, as the report gives it
    std::string why;      // what made the walk end there, when known
};

struct NetSummary {
    std::string path;      // host path
    std::string dos_path;  // as the lock files' readers opened it (empty: found by the walk only)
    platform::FileId id;
    bool users_known = false;
    std::vector<User> users;  // every slot in use
    std::vector<std::size_t> named_by;  // indexes into Scan::locks
};

struct Scan {
    std::vector<std::string> roots;  // host paths
    std::vector<LockSummary> locks;
    std::vector<NetSummary> nets;
    std::vector<Finding> findings;
    std::uint64_t directories = 0;  // directories read
    double seconds = 0;
    bool require_idle = false;
    int codepage = 1252;
    int status = 0;
};

}  // namespace scan
}  // namespace korvane
