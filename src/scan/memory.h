// What a repeated scan keeps from one scan to the next, so that a scan
// woken by change notifications reads again only the directories that
// changed: every directory of the last walk that holds a Paradox file (or
// gave a finding), in walk order, with what the walk found in it, and the
// summaries of its lock files.  Directories that hold nothing of Paradox's
// are only counted; a new one is found by the next whole walk
// (--rescan).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "scan/facts.h"

namespace korvane {
namespace scan {

// A directory as the walk found it.
struct DirRecord {
    std::string dir;  // host path
    std::uint32_t root = 0;
    bool listed = false;   // read and counted among the directories
    bool paradox = false;  // holds a lock file, a network control file or a table: watched
    std::vector<Finding> findings;                                  // the walk's own in it
    std::vector<std::pair<std::string, platform::FileId>> nets;     // network control files found in it
    std::vector<std::uint32_t> locks;                               // its lock files: indexes into the scan's
};

// Where a lock file's network control file was found on the host.
struct NetPlace {
    bool placed = false;  // the lock file names a net-file directory
    platform::Resolution resolution = platform::Resolution::not_found;
    std::string dir_host;  // where that directory resolved
    bool net_found = false;
    std::string net_host;  // the network control file's host path, and its identity
    platform::FileId id;
};

// A lock file's read, as the scan's placing of its network control file takes it.
struct KeptLock {
    std::string net_file;         // the DOS path of the network control file its read opened
    std::vector<User> users;      // that file's users
    std::string net_host_dir;     // the host directory of that file, once placed (watched)
    NetPlace place;
};

struct ScanMemory {
    bool valid = false;              // a scan has filled it
    std::vector<DirRecord> dirs;     // in walk order
    std::uint64_t plain_directories = 0;  // read, holding nothing to keep
    std::vector<std::string> root_args;  // the roots as named, and whether each held Paradox files
    std::vector<unsigned char> root_has_data;
    Scan scan;                       // the last scan, as its exposition was written
    std::vector<KeptLock> kept;      // one for each of its lock files
    std::size_t read_again = 0;      // directories its scan read again

    void clear() {
        valid = false;
        read_again = 0;
        dirs.clear();
        plain_directories = 0;
        root_args.clear();
        root_has_data.clear();
        scan = Scan();
        kept.clear();
    }
};

// Which directories must be read again: a change was noticed there, or
// they cannot be watched.
using MustRead = std::function<bool(const std::string& dir)>;

}  // namespace scan
}  // namespace korvane
