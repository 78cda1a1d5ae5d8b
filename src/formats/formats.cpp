#include "formats/formats.h"

#include <climits>
#include <string>

#include "blockfile/blockfile.h"
#include "common/hex.h"
#include "common/program_exit.h"
#include "formats/host_neighbours.h"
#include "recordfile/recordfile.h"

namespace korvane {

namespace {

// In this order: a block-format mark on a file of the record format's
// special length belongs to the record format.
constexpr LockFormat lock_formats[] = {
    {model::Layout::record, record_format_bid, dump_record_format},
    {model::Layout::block, block_format_bid, walk_block_file},
};

}  // namespace

const LockFormat* find_lock_format(std::uint8_t first_byte, std::int64_t length) {
    for (const LockFormat& f : lock_formats)
        if (f.bid(first_byte, length)) return &f;
    return nullptr;
}

void read_lock_file(platform::Host& host, platform::FileHandle lock, const model::LockLocation& location,
                    model::LockFilter filter, model::ReportSink& sink, std::int64_t* length_out) {
    HostNeighbours neighbours(host, lock, location.host_dir);
    read_lock_file(neighbours, location, filter, sink, length_out);
}

void read_lock_file(model::Neighbours& neighbours, const model::LockLocation& location, model::LockFilter filter,
                    model::ReportSink& sink, std::int64_t* length_out) {
    model::ByteSource& lock = neighbours.lock_file();
    const std::int64_t length = lock.length();
    if (length_out) *length_out = length;
    // The length is a signed 32-bit count: a file of 2 GiB or more cannot be measured.
    if (length < 0 || length > INT32_MAX) fail("Error: Can't read file length.");
    if (length == 0) fail("Error: Zero byte file, no information.");
    std::uint8_t first = 0;
    if (lock.read(&first, 1) != 1 || !lock.seek_to(0))
        fail("Error: Unable to read first byte of file.");
    const LockFormat* format = find_lock_format(first, length);
    if (!format) {
        std::string message = "Error: Unknown byte one, ";
        append_hex2(message, first);
        fail((message + ".").c_str());
    }
    sink.layout(format->layout, length);
    model::ReadContext ctx{neighbours, length, location, filter, sink};
    format->read(ctx);
}

}  // namespace korvane
