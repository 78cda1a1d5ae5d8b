// Record-format lock file dump.
//
// A 94-byte header: a word tested by the newer-format check (16-bit at 4),
// the length of the records that follow (signed 32-bit at 6) and the
// net-file directory (text at 12, up to the header's end).  Then lock
// records back to back, each: its size (16-bit at 0, the whole record), the
// kind code (byte at 3), the session (signed 16-bit at 4), the user's name
// (16 bytes at 6) and a payload from 22 whose layout the size gives: 28, a
// table name in the last 6 bytes; 30, a record number; 246, a family number.
#include <memory>
#include <new>
#include <string>

#include "common/byte_view.h"
#include "driver/driver.h"
#include "recordfile/recordfile.h"

namespace korvane {

namespace {

constexpr std::size_t record_header_size = 94;
constexpr std::size_t newer_word_offset = 4;
constexpr std::size_t records_length_offset = 6;
constexpr std::size_t net_dir_offset = 12;
constexpr std::size_t kind_offset = 3;
constexpr std::size_t session_offset = 4;
constexpr std::size_t user_offset = 6;
constexpr std::size_t user_field = 16;
constexpr std::size_t payload_offset = 22;
constexpr std::size_t table_name_field = 6;
constexpr std::uint16_t table_lock_size = 28;
constexpr std::uint16_t record_lock_size = 30;
constexpr std::uint16_t family_lock_size = 246;
constexpr std::uint16_t largest_record = 32767;
const char* const newer_format_text = "a newer file format";

struct KindName {
    std::uint8_t code;
    const char* name;
};

constexpr KindName kind_names[] = {
    {0x00, "FL"}, {0x43, "PFL & PWL"}, {0x53, "PWL"}, {0x67, "WL"}, {0x77, "PFL"},
};

const char* kind_name(std::uint8_t code) {
    for (const KindName& k : kind_names)
        if (k.code == code) return k.name;
    return "UNKNOWN LOCK TYPE";
}


}  // namespace

void dump_record_format(RunState& rs) {
    if (platform::read_bytes(rs.lock_handle, rs.header_buffer, record_header_size) !=
        static_cast<long long>(record_header_size)) {
        out_printf(rs, "Error: File read error in header.");
        show_help(rs);
    }
    const ByteView header(rs.header_buffer, record_header_size);
    rs.net_dir = header.text(net_dir_offset, record_header_size - net_dir_offset);
    report_printf(rs, "Netfile directory is = %s\n", rs.net_dir.c_str());
    if (rs.net_dir == newer_format_text && header.le16(newer_word_offset) == 0)
        report_printf(rs, "This is a 4.0 lock denying access to 3.5!\n");

    const std::int32_t records_length = header.sle32(records_length_offset);
    std::int32_t total = 0;
    std::uint16_t counter = 0;
    while (total < records_length) {
        std::uint8_t size_word[2];
        if (platform::read_bytes(rs.lock_handle, size_word, 2) != 2 || !platform::seek_by(rs.lock_handle, -2))
            fail(rs, "Error: File read error in lock block.");
        const auto size = static_cast<std::uint16_t>(size_word[0] | (size_word[1] << 8));
        // Sizes 0 and 32768 and up can never be held.
        std::unique_ptr<std::uint8_t[]> buf;
        if (size != 0 && size <= largest_record) buf.reset(new (std::nothrow) std::uint8_t[size]);
        if (!buf) {
            out_printf(rs, "Error: Not enough memory for lock list of size %d.", static_cast<std::int16_t>(size));
            throw ProgramExit{0};
        }
        if (platform::read_bytes(rs.lock_handle, buf.get(), size) != static_cast<long long>(size))
            fail(rs, "Error: File read error in lock block.");
        const ByteView rec(buf.get(), size);

        report_printf(rs, "%3d %-25s\n", counter + 1, rs.lock_name.c_str());
        const char* kind = kind_name(rec.u8(kind_offset));
        // Bytes of the prefix's fields that lie past a short record read as 0.
        const auto session = static_cast<std::int16_t>(rec.u8(session_offset) | (rec.u8(session_offset + 1) << 8));
        const std::string user = rec.text(user_offset, user_field);
        if (size == table_lock_size) {
            if (!rs.record_only) {
                write_entry_prefix(rs, session, user.c_str());
                report_printf(rs, "     %s on %s\n", kind,
                              rec.text(size - table_name_field, table_name_field).c_str());
            }
        } else if (size == record_lock_size) {
            if (!rs.table_only) {
                write_entry_prefix(rs, session, user.c_str());
                report_printf(rs, "     %s on record %ld\n", kind, static_cast<long>(rec.sle32(payload_offset)));
            }
        } else if (size == family_lock_size) {
            if (!rs.record_only) {
                write_entry_prefix(rs, session, user.c_str());
                report_printf(rs, "     %s on family %d\n", kind, rec.sle16(payload_offset));
            }
        } else {
            write_entry_prefix(rs, session, user.c_str());
            report_printf(rs, "     UNKNOWN lockblock type %02X\n", size);
        }
        counter = static_cast<std::uint16_t>(counter + 1);
        total += size;
    }
}

}  // namespace korvane
