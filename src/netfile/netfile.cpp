// Network control file (PDOXUSRS.NET / PARADOX.NET).
//
// Version by length: more than 8076 bytes is version 4 (14-byte header, 300
// user records), otherwise version 3 (10-byte header, 150 user records).
// A user record is 34 bytes: a 16-byte name (15 characters and a terminator),
// the 16-bit session number, 16 bytes not used here.  The lock list that
// follows the user list is never read.
#include "netfile/netfile.h"

#include <climits>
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

void load_user_table(model::Neighbours& neighbours, const std::string& net_dir, model::UserTable& users,
                     model::NetFile& net) {
    using State = model::NetFile::State;
    net = model::NetFile();
    net.dir = net_dir;
    const model::Opened opened = neighbours.net_file(net_dir);
    net.host_path = opened.host_path;
    if (!opened.bytes) {
        net.failure = opened.failure;
        net.state = State::not_found;
        return;
    }
    net.path = opened.path;
    read_user_table(*opened.bytes, users, net);
}

void read_user_table(model::ByteSource& f, model::UserTable& users, model::NetFile& net) {
    using State = model::NetFile::State;
    // A length that cannot be taken (or does not fit in 32 bits) is version 3.
    const std::int64_t length = f.length();
    const bool v4 = length >= version4_min_length && length <= INT32_MAX;
    const std::size_t header = v4 ? v4_header : v3_header;
    const std::size_t list_size = v4 ? v4_user_list : v3_user_list;
    std::uint8_t buf[v4_user_list];
    if (f.read(buf, header) != static_cast<long long>(header)) {
        net.state = State::header_error;
        return;
    }
    const long long got = f.read(buf, list_size);
    if (got < 0) {
        net.state = State::user_list_error;
        return;
    }
    if (!v4 && !f.seek_by(v3_gap_to_lock_list)) {
        net.state = State::lock_list_error;
        return;
    }
    net.state = State::opened;
    // Only the bytes read count; a cut last record's missing bytes read as 0.
    const ByteView list(buf, static_cast<std::size_t>(got));
    for (int i = 0; i < model::user_slot_count && static_cast<std::size_t>(i) * user_record_size < list.size; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * user_record_size;
        const std::size_t name_len = list.text_length(at, net_name_length);
        const auto session = static_cast<std::int16_t>(list.le16_padded(at + session_offset));
        if (name_len == 0 && !(v4 && session != 0)) continue;
        model::UserSlot& slot = users.slots[i];
        std::memcpy(slot.name, list.data + at, name_len);
        slot.name[name_len] = '\0';
        slot.slot_number = static_cast<std::int16_t>(i);
        slot.session_number = session;
    }
    users.loaded = true;
}

const char* find_user_name(const model::UserTable& users, std::int16_t slot_index, std::int16_t session) {
    if (slot_index < 0 || slot_index >= model::user_slot_count) return nullptr;
    const model::UserSlot& slot = users.slots[slot_index];
    if (slot.name[0] == '\0' || slot.session_number != session) return nullptr;
    return slot.name;
}

}  // namespace korvane
