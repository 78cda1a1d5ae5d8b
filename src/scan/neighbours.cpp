// The neighbours of the lock files a scan reads: each network control
// file and table header read once a scan (by its directory's text or path,
// and by identity), and where each lock file's network control file lies,
// placed through the drive map and told apart by its identity.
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

model::Opened ScanNeighbours::net_file(const std::string& dir) {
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

model::Opened ScanNeighbours::table_file(const model::FoundTable& found) {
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

model::Opened ScanNeighbours::replayed(const ReadOnce& read) {
    model::Opened out;
    out.path = read.path;
    out.host_path = read.host_path;
    out.failure = read.failure;
    if (read.opened) out.bytes.reset(new scan::ReplaySource(read.bytes));
    return out;
}

namespace {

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

}  // namespace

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

}  // namespace scan_walk
}  // namespace korvane
