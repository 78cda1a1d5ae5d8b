// Texts that the walk and the findings share.
#pragma once

#include <cstdint>
#include <string>

#include "common/dos_text.h"

namespace korvane {
namespace scan {

// Why a lock file the walk found could not be opened, when it had gone.
inline const char* const vanished_text = "it vanished during the scan";

inline std::string count_text(std::uint32_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The drive or share that a DOS path begins with, for the message that it is not mapped.
inline std::string drive_of(const std::string& dos) {
    SharePath share;
    if (split_share_path(dos, share)) return "share \\\\" + share.server + "\\" + share.share;
    if (dos.size() >= 2 && dos[1] == ':') return "drive " + ascii_upper(dos.substr(0, 2));
    return "the current drive";
}

}  // namespace scan
}  // namespace korvane
