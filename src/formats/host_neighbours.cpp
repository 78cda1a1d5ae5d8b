#include "formats/host_neighbours.h"

#include <cstdint>

namespace korvane {

HostFile::~HostFile() {
    if (owned_) platform::close_file(f_);
}

std::int64_t HostFile::length() { return platform::file_length(f_); }

long long HostFile::read(std::uint8_t* buf, std::size_t count) { return platform::read_bytes(f_, buf, count); }

long long HostFile::read_at(std::int64_t pos, std::uint8_t* buf, std::size_t count) {
    static_assert(model::ByteSource::unreachable_position == platform::unreachable_position,
                  "the host's unreachable position is the model's");
    return platform::read_at(f_, pos, buf, count);
}

bool HostFile::seek_by(std::int64_t delta) { return platform::seek_by(f_, delta); }

bool HostFile::seek_to(std::int64_t pos) { return platform::seek_to(f_, pos); }

model::Opened HostNeighbours::net_file(const std::string& dir) {
    model::Opened out;
    // The path opened is the directory as a path; the one the report names
    // keeps the lock file's bytes.
    const std::string open_dir = platform::file_text_to_path(dir);
    std::string path = dir + "PDOXUSRS.NET";
    platform::OpenFailure why;
    platform::FileHandle f = platform::open_dos(host_, open_dir + "PDOXUSRS.NET", nullptr, &out.host_path, &why);
    if (f == platform::no_file) {
        // Said of PDOXUSRS.NET, unless only PARADOX.NET is there and fails.
        out.failure = platform::describe_failure(path, why);
        const bool first_there = why.exists();
        path = dir + "PARADOX.NET";
        f = platform::open_dos(host_, open_dir + "PARADOX.NET", nullptr, &out.host_path, &why);
        if (f == platform::no_file && !first_there && why.exists()) out.failure = platform::describe_failure(path, why);
    }
    if (f == platform::no_file) return out;
    out.failure.clear();
    out.path = path;
    out.bytes.reset(new HostFile(f, true));
    return out;
}

model::FoundTable HostNeighbours::find_table(const std::string& name, const std::string& ext, bool as_found) {
    model::FoundTable out;
    // A name from the lock file is matched as a path; one the host gave is one already.
    const std::string file = as_found ? name + ext : platform::file_text_to_path(name) + ext;
    platform::OpenFailure why;
    out.found = platform::find_beside(host_, host_dir_, file, out.key, &why);
    if (!out.found) {
        out.key.clear();
        out.host_path = why.host_path;
        out.reason = why.reason;
    }
    return out;
}

model::Opened HostNeighbours::table_file(const model::FoundTable& found) {
    model::Opened out;
    platform::OpenFailure why;
    const platform::FileHandle f = platform::open_found(host_, found.key, &out.host_path, &why);
    if (f == platform::no_file) {
        out.host_path = why.host_path;
        out.failure = why.reason;
        return out;
    }
    out.path = found.key;
    out.bytes.reset(new HostFile(f, true));
    return out;
}

std::vector<std::string> HostNeighbours::tables_beginning_with(const std::string& prefix, const std::string& ext) {
    // The names found are the system's, as paths are.
    return platform::names_beginning_with(host_, host_dir_, platform::file_text_to_path(prefix), ext);
}

}  // namespace korvane
