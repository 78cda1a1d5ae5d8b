// The lock-file layouts Korvane reads: each recognises its files by their
// first byte and length, and has a reader.  A new layout is one reader and
// one row here.
#pragma once

#include <cstdint>

#include "model/reader.h"

namespace korvane {

struct LockFormat {
    model::Layout layout;
    bool (*bid)(std::uint8_t first_byte, std::int64_t length);
    void (*read)(model::ReadContext& ctx);
};

// The format that recognises the file, or nullptr.
const LockFormat* find_lock_format(std::uint8_t first_byte, std::int64_t length);

}  // namespace korvane
