#include "driver/formats.h"

#include "blockfile/blockfile.h"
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

}  // namespace korvane
