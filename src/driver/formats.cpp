#include "driver/formats.h"

#include <climits>
#include <string>

#include "blockfile/blockfile.h"
#include "common/hex.h"
#include "common/program_exit.h"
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
    const std::int64_t length = platform::file_length(lock);
    if (length_out) *length_out = length;
    // The length is a signed 32-bit count: a file of 2 GiB or more cannot be measured.
    if (length < 0 || length > INT32_MAX) fail("Error: Can't read file length.");
    if (length == 0) fail("Error: Zero byte file, no information.");
    std::uint8_t first = 0;
    if (platform::read_bytes(lock, &first, 1) != 1 || !platform::seek_to(lock, 0))
        fail("Error: Unable to read first byte of file.");
    const LockFormat* format = find_lock_format(first, length);
    if (!format) {
        std::string message = "Error: Unknown byte one, ";
        append_hex2(message, first);
        fail((message + ".").c_str());
    }
    sink.layout(format->layout, length);
    model::ReadContext ctx{host, lock, length, location, filter, sink};
    format->read(ctx);
}

}  // namespace korvane
