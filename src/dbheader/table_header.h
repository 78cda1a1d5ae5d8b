// The header of a table's .DB file: its fields' types, sizes and names, and
// the code page of its texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

    // Reads the header of the file called name in host_dir (matched as the
    // lock file's neighbours are).
    // On failure, why (when given) says why it did not open.
    static TableHeader read(platform::Host& host, const std::string& host_dir, const std::string& name,
                            platform::OpenFailure* why = nullptr);
    // A header from bytes already read.
    static TableHeader parse(std::vector<std::uint8_t> bytes);

    State state() const { return state_; }
    const std::string& host_path() const { return host_path_; }
    // The code page the header names for its texts (0 when it names none).
    int codepage() const { return codepage_; }
    // Field i, when its description and its name lie inside the bytes read.
    // The table's own field count does not bound this: fields past it are
    // read from whatever bytes follow, as long as there are bytes.
    const TableField* field(std::size_t i);

private:
    State state_ = State::not_available;
    std::string host_path_;
    std::vector<std::uint8_t> bytes_;
    std::size_t info_ = 0;       // first field description
    std::size_t next_name_ = 0;  // where the next field's name begins
    int codepage_ = 0;
    bool ended_ = false;         // a field past the bytes was asked for
    std::vector<TableField> fields_;
};

}  // namespace korvane
