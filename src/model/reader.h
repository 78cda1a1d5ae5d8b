// What a lock file's reader is given: the lock file's bytes and its
// neighbours, where it lies, the switches that choose what is reported, and
// the printer to feed.
#pragma once

#include <cstdint>
#include <string>

#include "model/neighbours.h"
#include "model/report_sink.h"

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
    Neighbours& neighbours;        // the lock file's bytes and the files beside it
    std::int64_t length = 0;       // the lock file's length
    const LockLocation& location;
    LockFilter filter;
    ReportSink& report;
};

}  // namespace model
}  // namespace korvane
