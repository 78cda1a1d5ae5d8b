// The lock-file layouts Korvane reads: each recognises its files by their
// first byte and length, and has a reader.  A new layout is one reader and
// one row here.
#pragma once

#include <cstdint>

#include "model/reader.h"
#include "platform/platform.h"

namespace korvane {

struct LockFormat {
    model::Layout layout;
    bool (*bid)(std::uint8_t first_byte, std::int64_t length);
    void (*read)(model::ReadContext& ctx);
};

// The format that recognises the file, or nullptr.
const LockFormat* find_lock_format(std::uint8_t first_byte, std::int64_t length);

// Measures the open lock file (its length goes to length when given),
// recognises its layout by its first byte and length, and has that layout's
// reader feed the printer.  A file that cannot be measured or read, or that
// no layout recognises, ends the run as the readers' failures do.
void read_lock_file(model::Neighbours& neighbours, const model::LockLocation& location, model::LockFilter filter,
                    model::ReportSink& sink, std::int64_t* length = nullptr);
// The same over the host: lock is open, at offset 0, and its neighbours lie
// in location.host_dir.
void read_lock_file(platform::Host& host, platform::FileHandle lock, const model::LockLocation& location,
                    model::LockFilter filter, model::ReportSink& sink, std::int64_t* length = nullptr);

}  // namespace korvane
