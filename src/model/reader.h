// What a lock file's reader is given: the open lock file, where it lies,
// the switches that choose what is reported, and the printer to feed.
#pragma once

#include <cstdint>
#include <string>

#include "model/report_sink.h"
#include "platform/platform.h"

namespace korvane {
namespace model {

// Where the lock file lies, as the report names it: its drive (a letter, or
// a network share root), its directory (beginning and ending with a
// backslash), its name and extension, and the host directory it was found in.
struct LockLocation {
    std::string dos_path;
    std::string drive;
    std::string dir;
    std::string name;
    std::string ext;
    std::string host_dir;
    std::string host_path;
};

struct ReadContext {
    platform::Host& host;
    platform::FileHandle lock;     // open, at offset 0
    std::int64_t length = 0;       // the lock file's length
    const LockLocation& location;
    LockFilter filter;
    ReportSink& report;
};

}  // namespace model
}  // namespace korvane
