// Lock entry rendering.
//
// An entry: entry_size (16-bit at 0, this word included), lock_type (byte
// at 2), the holder's session (signed 16-bit at 3) and user slot (signed
// 16-bit at 5), then by kind: the record number (signed 32-bit at 7) of a
// record lock, the table-lock kind (byte at 7) and target (text from 8) of a
// table lock, the key values of a group lock (from 9).
#include <string>

#include "blockfile/blockfile.h"
#include "driver/driver.h"
#include "keys/keys.h"
#include "netfile/netfile.h"

namespace korvane {

namespace {

constexpr std::uint8_t lock_spacer = 0x01;
constexpr std::uint8_t lock_prevent_record = 0x03;
constexpr std::uint8_t lock_table = 0x05;
constexpr std::uint8_t lock_record = 0x83;
constexpr std::uint8_t lock_group = 0x84;
constexpr std::uint16_t decoded_table_lock_size = 12;
constexpr std::size_t table_lock_kind_offset = 7;
constexpr std::size_t lock_target_offset = 8;
constexpr std::size_t record_no_offset = 7;

enum class LeftOut { never, record_only, table_only };

struct LockKind {
    std::uint8_t type;
    LeftOut left_out;
};

constexpr LockKind lock_kinds[] = {
    {lock_spacer, LeftOut::record_only},   {lock_prevent_record, LeftOut::table_only},
    {lock_table, LeftOut::record_only},    {lock_record, LeftOut::table_only},
    {lock_group, LeftOut::table_only},
};

struct TableLockText {
    std::uint8_t kind;
    const char* format;
};

constexpr TableLockText table_lock_texts[] = {
    {0x00, "FL on %s"},
    {0x53, "PWL on %s"},
    {0x67, "WL on %s"},
    {0x77, "PFL on %s"},
};

bool left_out(const RunState& rs, std::uint8_t type) {
    for (const LockKind& k : lock_kinds) {
        if (k.type != type) continue;
        if (k.left_out == LeftOut::record_only) return rs.record_only != 0;
        if (k.left_out == LeftOut::table_only) return rs.table_only != 0;
    }
    return false;
}

void render_table_lock(RunState& rs, ByteView entry, std::uint16_t size) {
    if (size != decoded_table_lock_size) {
        report_printf(rs, "Unknown table lock");
        return;
    }
    const std::uint8_t kind = entry.u8(table_lock_kind_offset);
    // The target lies in the entry's last four bytes; it is read no further.
    const std::string target = entry.text(lock_target_offset, decoded_table_lock_size - lock_target_offset);
    for (const TableLockText& t : table_lock_texts) {
        if (t.kind == kind) {
            report_printf(rs, t.format, target.c_str());
            return;
        }
    }
    report_printf(rs, "Unknown table lock ");
    hex_dump(rs, static_cast<std::int16_t>(size), entry, 0);
    report_printf(rs, "\n");
}

}  // namespace

void render_lock_entry(RunState& rs, ByteView entry) {
    const std::uint16_t size = entry.le16(0);
    const std::uint8_t type = entry.u8(2);
    const std::int16_t session = entry.sle16(3);
    const std::int16_t slot = entry.sle16(5);
    const char* found = find_user_name(rs, slot, session);
    if (left_out(rs, type)) return;
    write_entry_prefix(rs, session, found ? found : "Unknown");
    switch (type) {
        case lock_spacer:
            report_printf(rs, "Lock Spacer, size=%d    ", static_cast<std::int16_t>(size));
            break;
        case lock_prevent_record:
            report_printf(rs, "Prevent Record Lock on record number %ld",
                          static_cast<long>(entry.sle32(record_no_offset)));
            break;
        case lock_record:
            report_printf(rs, "Record Lock on record number %ld", static_cast<long>(entry.sle32(record_no_offset)));
            break;
        case lock_table:
            render_table_lock(rs, entry, size);
            break;
        case lock_group:
            list_group_lock(rs, entry);
            return;
        default:
            report_printf(rs, "Unknown lock of type %02X", type);
            break;
    }
    report_printf(rs, "\n");
}

}  // namespace korvane
