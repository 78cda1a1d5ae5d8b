// Lock entries.
//
// An entry: entry_size (16-bit at 0, this word included), lock_type (byte
// at 2), the holder's session (signed 16-bit at 3) and user slot (signed
// 16-bit at 5), then the plain fields its kind's row names (the record
// number, signed 32-bit at 7, of a record lock), the table-lock kind (byte at 7) and target (text from 8) of a
// 12-byte table lock, the key values of a group lock (from 9).
#include "blockfile/blockfile.h"
#include "netfile/netfile.h"

namespace korvane {

namespace {

constexpr std::size_t size_offset = 0;
constexpr std::size_t type_offset = 2;
constexpr std::size_t session_offset = 3;
constexpr std::size_t slot_offset = 5;
constexpr std::uint16_t decoded_table_lock_size = 12;
constexpr std::size_t table_lock_kind_offset = 7;
constexpr std::size_t lock_target_offset = 8;

}  // namespace

model::LockEntry decode_lock_entry(ByteView entry, const model::UserTable& users) {
    model::LockEntry e;
    e.to_block_end = entry;
    e.size = entry.le16(size_offset);
    e.type = entry.u8(type_offset);
    e.kind = model::lock_kind(e.type);
    const model::LockKindRow& row = e.row();
    e.session = entry.sle16(session_offset);
    e.slot = entry.sle16(slot_offset);
    e.user = find_user_name(users, e.slot, e.session);
    e.users_known = users.loaded;
    for (std::size_t i = 0; i < row.field_count; ++i) {
        const model::LockField& f = row.field[i];
        switch (f.type) {
            case model::LockFieldType::s16: e.set_value(i, entry.sle16(f.offset)); break;
            case model::LockFieldType::s32: e.set_value(i, entry.sle32(f.offset)); break;
        }
    }
    switch (row.shape) {
        case model::LockShape::table_lock:
            if (e.size != decoded_table_lock_size) break;
            e.table_lock_decoded = true;
            e.table_lock_code = entry.u8(table_lock_kind_offset);
            e.table_lock = model::table_lock_kind(e.table_lock_code);
            {
                // The target lies in the entry's last four bytes; it is read no further.
                const ByteView target = entry.sub(lock_target_offset, decoded_table_lock_size - lock_target_offset);
                e.target = std::string_view(reinterpret_cast<const char*>(target.data),
                                            target.text_length(0, target.size));
            }
            break;
        case model::LockShape::plain:
        case model::LockShape::group: break;  // decoded by the walk, with its table's header
    }
    return e;
}

}  // namespace korvane
