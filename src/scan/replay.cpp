// The repeated scan's replay: the directories the scan before kept, taken
// as it found them where nothing changed and read again where something
// did, and a finished scan kept for the next.
#include "scan/scan.h"
#include "scan/walker.h"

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
namespace scan_walk {

namespace {

// The one copy of a text in texts.
const std::string* intern(std::set<std::string>& texts, const std::string& text) {
    auto it = texts.find(text);
    if (it == texts.end()) it = texts.insert(text).first;
    return &*it;
}

}  // namespace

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

}  // namespace scan_walk
}  // namespace korvane
