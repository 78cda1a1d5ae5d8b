// Block-format lock file: the walk and the lock entry renderer.
#pragma once

#include "common/byte_view.h"
#include "common/run_state.h"

namespace korvane {

// Reads the header block, the table list and every table's lock block.
void walk_block_file(RunState& rs);

// Prints one lock entry; entry runs from the entry's first byte to the end
// of its lock block's buffer.
void render_lock_entry(RunState& rs, ByteView entry);

}  // namespace korvane
