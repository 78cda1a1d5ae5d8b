/*
 * Answers the readers' requests for a lock file's neighbours from maps of byte buffers, without
 * touching files of the host. A test fills the maps through net and file; each lookup first
 * records what was asked, found or not. An opened file is handed out as a new MemorySource, which
 * keeps its own reading position.
 */
#include "support/memory_neighbours.h"

#include <algorithm>
#include <cstring>

namespace support {

namespace {

const char* const not_there = "No such file or directory";

}  // namespace

long long MemorySource::read(std::uint8_t* buf, std::size_t count) {
    const long long got = read_at(pos_, buf, count);
    // End of file or an error leaves the position where it was.
    if (got > 0) pos_ += got;
    return got;
}

long long MemorySource::read_at(std::int64_t pos, std::uint8_t* buf, std::size_t count) {
    if (pos < 0) return unreachable_position;
    if (pos >= length()) return 0;
    // pos is below the length here, so the subtraction cannot wrap: 10 bytes read at 8 with count
    // 4 give 2.
    const std::size_t n = std::min(count, bytes_.size() - static_cast<std::size_t>(pos));
    std::memcpy(buf, bytes_.data() + pos, n);
    return static_cast<long long>(n);
}

bool MemorySource::seek_to(std::int64_t pos) {
    if (pos < 0) return false;
    // A position past the end is accepted; reads there return 0.
    pos_ = pos;
    return true;
}

MemoryNeighbours& MemoryNeighbours::net(const std::string& dir, const std::string& name, Bytes bytes) {
    nets_[dir + name] = std::move(bytes);
    return *this;
}

MemoryNeighbours& MemoryNeighbours::file(const std::string& name, Bytes bytes) {
    files_[name] = std::move(bytes);
    return *this;
}

korvane::model::Opened MemoryNeighbours::net_file(const std::string& dir) {
    asked_.push_back("net " + dir);
    korvane::model::Opened out;
    for (const char* name : {"PDOXUSRS.NET", "PARADOX.NET"}) {
        const auto it = nets_.find(dir + name);
        if (it == nets_.end()) continue;
        out.path = dir + name;
        out.host_path = "/mem/" + out.path;
        // The bytes are copied, so each opening starts at 0.
        out.bytes.reset(new MemorySource(it->second));
        return out;
    }
    // When both names are missing, the failure names the first one tried.
    out.failure = korvane::model::failure_text(dir + "PDOXUSRS.NET", "", not_there);
    return out;
}

korvane::model::FoundTable MemoryNeighbours::find_table(const std::string& name, const std::string& ext, bool) {
    asked_.push_back("find " + name + ext);
    korvane::model::FoundTable out;
    out.found = files_.count(name + ext) != 0;
    if (out.found)
        out.key = name + ext;
    else
        out.reason = not_there;
    return out;
}

korvane::model::Opened MemoryNeighbours::table_file(const korvane::model::FoundTable& found) {
    asked_.push_back("open " + found.key);
    korvane::model::Opened out;
    const auto it = files_.find(found.key);
    if (it == files_.end()) {
        out.failure = not_there;
        return out;
    }
    out.path = found.key;
    out.host_path = "/mem/" + found.key;
    out.bytes.reset(new MemorySource(it->second));
    return out;
}

std::vector<std::string> MemoryNeighbours::tables_beginning_with(const std::string& prefix, const std::string& ext) {
    asked_.push_back("begin " + prefix);
    std::vector<std::string> names;
    // The size test keeps prefix and ext from overlapping, so "A.DB" does not match prefix "A.D"
    // with ".DB". It also keeps the subtraction below from wrapping.
    for (const auto& f : files_)
        if (f.first.size() >= prefix.size() + ext.size() && f.first.compare(0, prefix.size(), prefix) == 0 &&
            f.first.compare(f.first.size() - ext.size(), ext.size(), ext) == 0)
            names.push_back(f.first);
    return names;
}

}  // namespace support
