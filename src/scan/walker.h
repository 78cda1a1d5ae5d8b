// What the parts of the scan share while it runs: the walk's state
// (Walker) and the neighbours read once a scan, the capacities they keep
// to, and the functions by which each part (the walk, the neighbours, the
// replay, the statuses, the exposition file, the Samba findings) serves
// the others.  Only src/scan/ includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "formats/host_neighbours.h"
#include "platform/platform.h"
#include "scan/ages.h"
#include "scan/byte_log.h"
#include "scan/facts.h"
#include "scan/memory.h"
#include "scan/scan.h"
#include "scan/texts.h"

namespace korvane {
namespace scan_walk {

using scan::AgeBook;
using scan::ByteLog;
using scan::Code;
using scan::Kind;
using scan::count_text;
using scan::drive_of;
using scan::vanished_text;

// The most bytes of table headers a scan keeps to answer later lock files
// from (each header is read once a scan while they last; after that, once
// a lock file).
constexpr std::size_t max_table_log_bytes = std::size_t{1} << 20;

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

void add_finding(scan::Scan& s, Code code, std::string message, std::vector<std::string> paths);

// The neighbours of a lock file in a scan: the host's, with each network
// control file read once a scan, by its directory's text and by identity
// (neighbours.cpp).
class ScanNeighbours : public HostNeighbours {
public:
    ScanNeighbours(Walker& w, platform::FileHandle lock, std::string host_dir)
        : HostNeighbours(w.host, lock, std::move(host_dir)), w_(w) {}

    model::Opened net_file(const std::string& dir) override;
    // A table file whose header an earlier lock file's group lock read, by
    // the path its lookup gave or by identity: answered from what that read
    // got, without opening it again.  A file that did not open is opened
    // again (it may be there now).
    model::Opened table_file(const model::FoundTable& found) override;

private:
    static model::Opened replayed(const ReadOnce& read);

    Walker& w_;
};

// neighbours.cpp: where each lock file's network control file is.
void apply_net_file(Walker& w, std::size_t index, const scan::NetPlace& p);
void place_net_file(Walker& w, std::size_t index);
void add_unnamed_nets(Walker& w);

// walk.cpp: one tree walked.
void walk_tree(Walker& w, const std::string& root);

// replay.cpp: the repeated scan's directories taken from the scan before.
void replay_tree(Walker& w, scan::ScanMemory& last, const scan::MustRead& must_read, std::size_t& at);
bool unchanged_since(const scan::ScanMemory& last);
bool kept_dir_gone(const scan::ScanMemory& last, const scan::MustRead& must_read);
void keep_scan(scan::Scan& result, scan::ScanMemory& m);

// status.cpp: the statuses of a scan and of a list of locks.
int scan_status(const scan::Scan& s);
int lock_list_status(const scan::Scan& s, std::FILE* err);

// exposition_file.cpp: the file that --prometheus=FILE names.
std::string refusal(const std::string& file);
bool exposition_path(platform::Host& host, const std::string& file, std::string& path, std::FILE* err);
bool write_exposition(platform::Host& host, const scan::Scan& result, ScanPrinter exposition, const std::string& name,
                      const std::string& file, std::string& reason);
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
bool renew_exposition(platform::Host& host, const scan::Scan& result, ScanPrinter exposition, const std::string& name,
                      const std::string& file, std::int64_t now_ms, WrittenExposition& last, std::string& reason);

// samba_findings.cpp: the Samba settings audit's findings joined to a scan's.
void add_samba_findings(const ScanOptions& options, scan::Scan& s);

}  // namespace scan_walk
}  // namespace korvane
