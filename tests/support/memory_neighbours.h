// A lock file and the files beside it held in memory, handed to the readers
// as the driver hands them files of the host: for reader tests that run on
// buffers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/neighbours.h"

namespace support {

using Bytes = std::vector<std::uint8_t>;

// The bytes of one file; a read past its end reads what there is.
class MemorySource : public korvane::model::ByteSource {
public:
    explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}
    std::int64_t length() override { return static_cast<std::int64_t>(bytes_.size()); }
    long long read(std::uint8_t* buf, std::size_t count) override;
    long long read_at(std::int64_t pos, std::uint8_t* buf, std::size_t count) override;
    bool seek_by(std::int64_t delta) override { return seek_to(pos_ + delta); }
    bool seek_to(std::int64_t pos) override;

private:
    Bytes bytes_;
    std::int64_t pos_ = 0;
};

// The lock file, and its neighbours by name: a network control file by the
// directory the lock file names and its file name ("PDOXUSRS.NET"), a table
// file by its name with extension ("ORDERS.DB").  Names are matched as
// given; a name not held is not there.
class MemoryNeighbours : public korvane::model::Neighbours {
public:
    explicit MemoryNeighbours(Bytes lock) : lock_(std::move(lock)) {}
    MemoryNeighbours& net(const std::string& dir, const std::string& name, Bytes bytes);
    MemoryNeighbours& file(const std::string& name, Bytes bytes);

    korvane::model::ByteSource& lock_file() override { return lock_; }
    korvane::model::Opened net_file(const std::string& dir) override;
    korvane::model::FoundTable find_table(const std::string& name, const std::string& ext, bool as_found) override;
    korvane::model::Opened table_file(const korvane::model::FoundTable& found) override;
    std::vector<std::string> tables_beginning_with(const std::string& prefix, const std::string& ext) override;

    // The neighbours asked for, in order: "net DIR", "find NAME", "open NAME", "begin PREFIX".
    const std::vector<std::string>& asked() const { return asked_; }

private:
    MemorySource lock_;
    std::map<std::string, Bytes> nets_;   // by directory and name
    std::map<std::string, Bytes> files_;  // by name
    std::vector<std::string> asked_;
};

}  // namespace support
