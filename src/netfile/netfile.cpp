// Network control file (PDOXUSRS.NET / PARADOX.NET).
//
// Version by length: more than 8076 bytes is version 4 (14-byte header, 300
// user records), otherwise version 3 (10-byte header, 150 user records).
// A user record is 34 bytes: a 16-byte name (15 characters and a terminator),
// the 16-bit session number, 16 bytes not used here.  The lock list that
// follows the user list is never read.
#include "netfile/netfile.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "common/byte_view.h"

namespace korvane {

namespace {

constexpr std::int64_t version4_min_length = 8077;
constexpr std::size_t v3_header = 10, v4_header = 14;
constexpr std::size_t user_record_size = 34;
constexpr std::size_t v3_user_list = 150 * user_record_size;
constexpr std::size_t v4_user_list = 300 * user_record_size;
constexpr std::int64_t v3_gap_to_lock_list = 150;
constexpr std::size_t net_name_length = 15;
constexpr std::size_t session_offset = 16;

}  // namespace

void load_user_table(RunState& rs) {
    std::string path = rs.net_dir + "PDOXUSRS.NET";
    platform::FileHandle f = platform::open_dos(rs.host, path, nullptr);
    if (f == platform::no_file) {
        path = rs.net_dir + "PARADOX.NET";
        f = platform::open_dos(rs.host, path, nullptr);
    }
    if (f == platform::no_file) {
        out_printf(rs, "Unable to open netfile in directory %s\n", rs.net_dir.c_str());
        return;
    }
    report_printf(rs, "Opened %s\n", path.c_str());

    // A length that cannot be taken (or does not fit in 32 bits) is version 3.
    const std::int64_t length = platform::file_length(f);
    const bool v4 = length >= version4_min_length && length <= INT32_MAX;
    const std::size_t header = v4 ? v4_header : v3_header;
    const std::size_t list_size = v4 ? v4_user_list : v3_user_list;
    std::uint8_t buf[v4_user_list];
    if (platform::read_bytes(f, buf, header) != static_cast<long long>(header)) {
        out_printf(rs, "Error: File read error in netfile header.");
        platform::close_file(f);
        return;
    }
    long long got = platform::read_bytes(f, buf, list_size);
    if (got < 0) {
        out_printf(rs, "Error: File read error in netfile user list.");
        platform::close_file(f);
        return;
    }
    if (!v4 && !platform::seek_by(f, v3_gap_to_lock_list)) {
        out_printf(rs, "Error: File seek error in netfile lock list.");
        platform::close_file(f);
        return;
    }
    // Only the bytes read count; a cut last record's missing bytes read as 0.
    ByteView list(buf, static_cast<std::size_t>(got));
    for (int i = 0; i < user_slot_count && static_cast<std::size_t>(i) * user_record_size < list.size; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * user_record_size;
        const std::size_t name_len = list.text_length(at, net_name_length);
        const auto session = static_cast<std::int16_t>(list.u8(at + session_offset) |
                                                     (list.u8(at + session_offset + 1) << 8));
        if (name_len == 0 && !(v4 && session != 0)) continue;
        UserSlot& slot = rs.user_table[i];
        std::memcpy(slot.name, list.data + at, name_len);
        slot.name[name_len] = '\0';
        slot.slot_number = static_cast<std::int16_t>(i);
        slot.session_number = session;
    }
    platform::close_file(f);
}

const char* find_user_name(const RunState& rs, std::int16_t slot_index, std::int16_t session) {
    if (slot_index < 0 || slot_index >= user_slot_count) return nullptr;
    const UserSlot& slot = rs.user_table[slot_index];
    if (slot.name[0] == '\0' || slot.session_number != session) return nullptr;
    return slot.name;
}

}  // namespace korvane
