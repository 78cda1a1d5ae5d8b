// The reader of smbstatus's JSON document (`smbstatus -B --json`, Samba
// 4.16 and later): bytes handed to it, decoded into model::SmbStatus.  It
// opens nothing and prints nothing.
#pragma once

#include <cstdint>
#include <string>

#include "common/byte_view.h"
#include "model/smb.h"

namespace korvane {
namespace smb {

enum class ParseResult {
    ok,             // an smbstatus document (its sections may still be missing)
    too_large,      // over model::max_smbstatus_bytes
    not_json,       // not JSON, or not UTF-8
    not_smbstatus,  // JSON, but not an object with smbstatus's "timestamp" and "version"
};

// Decodes bytes into status as the JSON reader hands over its values (no
// tree of the document is built); on anything but ok, reason says what is
// wrong ("not JSON: Invalid value. at byte 0") and status is empty.
ParseResult parse_smbstatus(ByteView bytes, model::SmbStatus& status, std::string& reason);

// An ISO 8601 time as smbstatus writes it ("2026-12-21T10:36:34.331453+0000",
// "...+00:00", "...Z") in seconds since 1970 (UTC); -1 when it is not one.
std::int64_t parse_iso_time(const std::string& text);

}  // namespace smb
}  // namespace korvane
