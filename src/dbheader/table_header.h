// The header of a table's .DB file: its fields' types, sizes and names, and
// the code page of its texts.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/byte_view.h"
#include "platform/platform.h"

namespace korvane {

struct TableField {
    std::uint8_t type = 0;
    std::uint8_t size = 0;
    std::string_view name;  // into the header's bytes
};

class TableHeader {
public:
    enum class State { read, not_available, read_error };

    TableHeader() = default;
    // Its fields point into its own bytes: it moves, but is not copied.
    TableHeader(const TableHeader&) = delete;
    TableHeader& operator=(const TableHeader&) = delete;
    TableHeader(TableHeader&&) = default;
    TableHeader& operator=(TableHeader&&) = default;

    // A header from bytes already read.
    static TableHeader parse(std::vector<std::uint8_t> bytes);

    State state() const { return state_; }
    const std::string& host_path() const { return host_path_; }
    // The code page the header names for its texts (0 when it names none).
    int codepage() const { return codepage_; }
    // Field i, when its description and its name lie inside the bytes read.
    // The table's own field count does not bound this: fields past it are
    // read from whatever bytes follow, as long as there are bytes.
    const TableField* field(std::size_t i) const;
    // Bytes the parsed header takes, for bounding what is kept of many.
    std::size_t footprint() const;

private:
    static TableHeader read_found(platform::Host& host, const std::string& found, platform::OpenFailure* why);
    friend class TableHeaderCache;

    State state_ = State::not_available;
    std::string host_path_;
    std::string key_;                 // the path it is kept by, in a cache
    int codepage_ = 0;
    std::vector<std::uint8_t> bytes_;
    // The fields parsed so far; parsing goes on when a later one is asked for.
    mutable std::size_t next_name_ = 0;  // where the next field's name begins
    mutable bool ended_ = false;         // a field past the bytes was asked for
    mutable std::vector<TableField> fields_;
    std::size_t info_ = 0;               // first field description
};

// The headers a run has read, kept by the host path of their file, so that
// each table's header is read once and each field parsed once however many
// of its locks there are.  Only headers that were read are kept; a table file that is not
// there is looked for again at each lock.  At most max_tables headers, and
// about max_bytes of them, are kept; the oldest goes first.
class TableHeaderCache {
public:
    TableHeaderCache() = default;
    TableHeaderCache(std::size_t max_tables, std::size_t max_bytes) : max_tables_(max_tables), max_bytes_(max_bytes) {}

    // The header of the file called name in host_dir; it stays valid until
    // the next call.  When it does not open, why (when given) says why.
    const TableHeader& get(platform::Host& host, const std::string& host_dir, const std::string& name,
                           platform::OpenFailure* why = nullptr);

private:
    std::size_t max_tables_ = 256;
    std::size_t max_bytes_ = std::size_t{1} << 20;
    std::size_t bytes_ = 0;
    std::list<TableHeader> kept_;  // oldest first
    std::unordered_map<std::string, std::list<TableHeader>::iterator> by_path_;
    TableHeader other_;            // a header that is not kept
};

}  // namespace korvane
