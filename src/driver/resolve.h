// The lock-file resolution: the names a file argument (or none) stands for,
// tried in turn, and the DOS path of the one that opened.
#pragma once

#include <string>

#include "model/reader.h"
#include "platform/platform.h"

namespace korvane {

extern const char* const default_lock_name;

// The lock file a run reads.
struct LockInput {
    platform::FileHandle handle = platform::no_file;
    model::LockLocation location;
    std::string path;  // the path that opened, before it is normalised
    bool fallback = false;  // it is the PARADOX.LCK tried because no PDOXUSRS.LCK is there
};

// Tries the names of the lock file resolution in turn; true when one opened,
// with input.handle, its host directory and path, and input.path set.  Else
// failure says why.
bool open_lock_file(platform::Host& host, LockInput& input, bool have_spec, const std::string& spec,
                    std::string& failure);

// Makes input.path absolute and upper case and splits it into the parts of
// input.location.  A relative directory lies below the drive's current
// directory, "." and ".." are resolved, and "/" is written as "\".
void normalise_lock_path(platform::Host& host, LockInput& input);

}  // namespace korvane
