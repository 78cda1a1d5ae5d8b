// The readers' neighbours over the host layer: the open lock file, and the
// files beside it opened as every input is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/neighbours.h"
#include "platform/platform.h"

namespace korvane {

// The bytes of an open host file.  With owned, the file is closed with it.
class HostFile : public model::ByteSource {
public:
    HostFile(platform::FileHandle f, bool owned) : f_(f), owned_(owned) {}
    ~HostFile() override;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    std::int64_t length() override;
    long long read(std::uint8_t* buf, std::size_t count) override;
    long long read_at(std::int64_t pos, std::uint8_t* buf, std::size_t count) override;
    bool seek_by(std::int64_t delta) override;
    bool seek_to(std::int64_t pos) override;

private:
    platform::FileHandle f_;
    bool owned_;
};

class HostNeighbours : public model::Neighbours {
public:
    // lock is open (and stays the caller's); host_dir is the host directory
    // that holds it, where its tables are looked for.
    HostNeighbours(platform::Host& host, platform::FileHandle lock, std::string host_dir)
        : host_(host), lock_(lock, false), host_dir_(std::move(host_dir)) {}

    model::ByteSource& lock_file() override { return lock_; }
    model::Opened net_file(const std::string& dir) override;
    model::FoundTable find_table(const std::string& name, const std::string& ext, bool as_found) override;
    model::Opened table_file(const model::FoundTable& found) override;
    std::vector<std::string> tables_beginning_with(const std::string& prefix, const std::string& ext) override;

private:
    platform::Host& host_;
    HostFile lock_;
    std::string host_dir_;
};

}  // namespace korvane
