// Block-format lock file: the walk and the decoding of its lock entries.
#pragma once

#include <cstdint>

#include "common/byte_view.h"
#include "model/reader.h"

namespace korvane {

// True when a lock file of this first byte and length is in the block format.
bool block_format_bid(std::uint8_t first_byte, std::int64_t length);

// Reads the header block, the table list and every table's lock block.
void walk_block_file(model::ReadContext& ctx);

// Decodes one lock entry; entry runs from the entry's first byte to the end
// of its lock block's buffer.  Group locks are decoded by the walk.
model::LockEntry decode_lock_entry(ByteView entry, const model::UserTable& users);

}  // namespace korvane
