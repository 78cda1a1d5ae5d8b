// What a Samba server says of its clients: the facts of one document of
// `smbstatus -B --json` (sessions, tree connects, open files, byte-range
// locks), as the reader in src/smb/ decodes them.  No I/O.
//
// Keys differ between Samba versions: a key missing inside an entry leaves
// its field at the "not known" value below; a missing section is never
// taken as an empty one (SmbStatus::missing names it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {
namespace model {

// The largest document the reader takes.
constexpr std::size_t max_smbstatus_bytes = 64u * 1024 * 1024;
// The most entries of each section it keeps (more are counted, not kept).
constexpr std::size_t max_smb_entries = 1000000;

constexpr std::int64_t smb_unknown = -1;

// A client's session (one smbd process serves one client connection).
struct SmbSession {
    std::string id;
    std::uint64_t pid = 0;  // server_id.pid; 0: not given
    std::int64_t uid = smb_unknown;
    std::string username, groupname;
    std::string remote_machine;  // the client's name or address
    std::string hostname;        // its address as "ipv4:ADDRESS:PORT"
    std::string dialect;
};

// A tree connect: a share that a session has open.
struct SmbTcon {
    std::string id;
    std::uint64_t pid = 0;
    std::string service, session_id, machine;
    std::string connected_at;  // as given (ISO 8601); empty: not given
};

// One open of a file by a client.
struct SmbOpen {
    std::uint64_t pid = 0;
    std::int64_t uid = smb_unknown;
    std::int64_t access_mask = smb_unknown;  // the access mask's value
    std::string access;                      // its text ("RW"); empty: not given
    std::string sharemode;                   // the share mode's text ("RWD")
    std::string opened_at;                   // ISO 8601; empty: not given
};

// A file's identity on the server: devid is its st_dev.
struct SmbFileId {
    bool known = false;
    std::uint64_t devid = 0;
    std::uint64_t inode = 0;
};

struct SmbOpenFile {
    std::string path;  // absolute, on the server
    SmbFileId id;
    std::vector<SmbOpen> opens;
};

struct SmbByteRangeLock {
    std::uint64_t pid = 0;
    char type = '?';  // 'R', 'W', or '?' when not given
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

struct SmbLockedFile {
    std::string path;
    SmbFileId id;
    std::vector<SmbByteRangeLock> locks;
};

struct SmbStatus {
    std::string timestamp;  // as given
    std::int64_t time = smb_unknown;  // the timestamp in seconds since 1970 (UTC); -1: unreadable
    std::string version;
    std::string smb_conf;
    std::vector<SmbSession> sessions;
    std::vector<SmbTcon> tcons;
    std::vector<SmbOpenFile> open_files;
    std::vector<SmbLockedFile> byte_range_locks;
    // The sections not in the document (or not objects), by name, in the
    // order sessions, tcons, open_files, byte_range_locks.
    std::vector<std::string> missing;
    // Entries passed over: not objects, or beyond max_smb_entries.
    std::uint64_t skipped = 0;
    bool complete() const { return missing.empty() && skipped == 0; }
};

}  // namespace model
}  // namespace korvane
