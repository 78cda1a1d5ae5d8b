// What a reader reads, handed to it: the lock file's bytes, and the files
// beside it that it asks for by name (the network control file of a
// directory, a table's .DB file, the tables whose names begin with a cut
// name).  The driver answers over the host; a test answers from memory.
// The readers decode what they are handed into bounded views, and never
// open a file themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane {
namespace model {

// The bytes of one file, read as a file is: from a position that moves
// with each read, or from a position given.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The file's length, or -1 when it cannot be taken.
    virtual std::int64_t length() = 0;
    // Up to count bytes from the current position: the count read, or -1 on
    // a read error.
    virtual long long read(std::uint8_t* buf, std::size_t count) = 0;
    // Up to count bytes at pos, the current position left as it is: the
    // count read, -1 on a read error, or unreachable_position.
    virtual long long read_at(std::int64_t pos, std::uint8_t* buf, std::size_t count) = 0;
    static constexpr long long unreachable_position = -2;
    // Moves the current position; false when it cannot.
    virtual bool seek_by(std::int64_t delta) = 0;
    virtual bool seek_to(std::int64_t pos) = 0;
};

// A neighbour that was asked for: its bytes when it opened, or why not.
struct Opened {
    std::unique_ptr<ByteSource> bytes;  // nullptr: it did not open
    std::string path;       // the DOS path it opened as
    std::string host_path;  // where it lies on this host
    // Why it did not open: from net_file() "PATH: REASON"; from
    // table_file() the reason alone, and host_path where the path led.
    std::string failure;
};

// A table's file found beside the lock file, before it is opened.
struct FoundTable {
    bool found = false;
    std::string key;        // names the file for table_file(): the same file, the same key
    std::string host_path;  // why it was not found: where it was looked for ...
    std::string reason;     // ... and the reason
};

// A failure as the report says it: "PATH: REASON", with the host path in
// brackets after the DOS path when they differ.
inline std::string failure_text(const std::string& dos_path, const std::string& host_path, const std::string& reason) {
    std::string s = dos_path;
    if (!host_path.empty() && host_path != dos_path) s += " (" + host_path + ")";
    return s + ": " + reason;
}

class Neighbours {
public:
    virtual ~Neighbours() = default;
    // The lock file itself, open and at offset 0.
    virtual ByteSource& lock_file() = 0;
    // The network control file of a directory named in the lock file (a
    // text from it, ending with a backslash): PDOXUSRS.NET, or PARADOX.NET
    // when that is not there.  A failure is said of PDOXUSRS.NET, unless
    // only PARADOX.NET is there and fails.
    virtual Opened net_file(const std::string& dir) = 0;
    // The file beside the lock file called table_name (a text from the lock
    // file) with the extension ext, or, with as_found, the file of a name
    // that tables_beginning_with() gave.
    virtual FoundTable find_table(const std::string& name, const std::string& ext, bool as_found) = 0;
    // Opens what find_table() found.
    virtual Opened table_file(const FoundTable& found) = 0;
    // The names of the files beside the lock file whose names begin with
    // prefix (a text from the lock file) and end with ext.
    virtual std::vector<std::string> tables_beginning_with(const std::string& prefix, const std::string& ext) = 0;
};

}  // namespace model
}  // namespace korvane
