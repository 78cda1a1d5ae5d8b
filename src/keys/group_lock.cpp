// Group-lock field listing.
//
// A group lock (type 0x84) carries key_length (signed 16-bit at 9) bytes of
// key values from 11, the table's fields back to back.  Their names, types
// and sizes come from the header of the table's .DB file beside the lock
// file: the field count (16-bit at 33), the file version (byte 57), then by
// version the field descriptions (type and size, a byte each) and the
// zero-terminated field names:
//   versions 3 and 4:     descriptions at 88,  names at 171 + 6 * fields
//   versions 12 and up:   descriptions at 120, names at 385 + 6 * fields
//   every other version:  descriptions at 120, names at 203 + 6 * fields
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "keys/keys.h"

namespace korvane {

namespace {

constexpr std::size_t key_length_offset = 9;
constexpr std::size_t key_bytes_offset = 11;
constexpr std::size_t table_header_size = 2000;
constexpr std::size_t header_size_offset = 2;
constexpr std::size_t field_count_offset = 33;
constexpr std::size_t format_version_offset = 57;
constexpr std::int16_t dump_indent = 5;

struct FieldLayout {
    std::size_t info;
    std::size_t names_base;
};

FieldLayout field_layout(std::int8_t version) {
    if (version == 3 || version == 4) return {88, 171};
    if (version >= 12) return {120, 385};
    return {120, 203};
}

enum FieldType : std::uint8_t { text_field = 1, date_field = 2, short_field = 3, number_field = 5, money_field = 6 };

// Bytes a value of this type takes from the key.
std::size_t value_width(std::uint8_t type, std::uint8_t size) {
    switch (type) {
        case date_field: return 4;
        case short_field: return 2;
        case number_field:
        case money_field: return 8;
        default: return size;
    }
}

// A table name that could reach outside the lock file's directory.
bool table_name_safe(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("\\/:") == std::string::npos;
}

void write_value(RunState& rs, std::uint8_t type, std::uint8_t size, ByteView value) {
    switch (type) {
        case text_field:
            report_text(rs, value.text(0, size));
            break;
        case date_field: {
            std::int16_t m, d, y;
            decode_date(value.data, m, d, y);
            report_printf(rs, "%02i/%02i/%02i ", m, d, y);
            break;
        }
        case short_field:
            report_printf(rs, "%d", decode_short(value.data));
            break;
        case number_field:
        case money_field:
            report_text(rs, number_text(decode_number(value.data)));
            break;
        default:
            hex_dump(rs, static_cast<std::int16_t>(size), value, dump_indent);
            break;
    }
}

}  // namespace

void list_group_lock(RunState& rs, ByteView entry) {
    report_printf(rs, "Group Lock on the following fields:\n");
    const std::int16_t key_length = entry.sle16(key_length_offset);
    // The key never reaches past the lock block's buffer.
    const ByteView key = entry.sub(key_bytes_offset, key_length > 0 ? static_cast<std::size_t>(key_length) : 0);
    const std::string path = join_path(rs.lock_drive, rs.lock_dir, rs.current_table, ".DB");
    rs.lock_path = path;

    platform::FileHandle f = platform::no_file;
    if (table_name_safe(rs.current_table))
        f = platform::open_beside(rs.host, rs.lock_host_dir, rs.current_table + ".DB");
    if (f == platform::no_file) {
        report_printf(rs, "     %s not available so can't decode lock list:", path.c_str());
        hex_dump(rs, key_length, key, dump_indent);
        report_printf(rs, "\n");
        return;
    }

    // The header is read far enough for its names: 2000 bytes, or the header
    // size the file gives when that is larger (a 16-bit word, so under 64 KiB).
    std::vector<std::uint8_t> header(table_header_size);
    long long got = platform::read_bytes(f, header.data(), header.size());
    if (got == static_cast<long long>(table_header_size)) {
        const std::size_t wanted = ByteView(header.data(), header.size()).le16(header_size_offset);
        if (wanted > table_header_size) {
            header.resize(wanted);
            long long more = platform::read_bytes(f, header.data() + table_header_size, wanted - table_header_size);
            got = more < 0 ? -1 : got + more;
        }
    }
    platform::close_file(f);
    if (got < 0) {
        report_printf(rs, "%s not available\n", rs.current_table.c_str());
        return;
    }
    const ByteView table(header.data(), static_cast<std::size_t>(got));
    const std::size_t field_count = table.le16(field_count_offset);
    const FieldLayout layout = field_layout(table.s8(format_version_offset));
    std::size_t name_pos = layout.names_base + 6 * field_count;

    std::size_t done = 0;
    for (std::size_t i = 0; static_cast<long>(done) < key_length; ++i) {
        const std::size_t info = layout.info + 2 * i;
        // A description or name outside the bytes read, or a value that
        // reaches past the key, ends the field lines.
        if (!table.has(info, 2)) break;
        const std::uint8_t type = table.u8(info);
        const std::uint8_t size = table.u8(info + 1);
        if (!table.has(name_pos, 1)) break;
        const std::size_t name_len = table.text_length(name_pos, table.size);
        if (!table.has(name_pos, name_len + 1)) break;
        if (!key.has(done, value_width(type, size))) break;
        const std::string label = "[" + table.text(name_pos, name_len) + "]";
        name_pos += name_len + 1;
        report_printf(rs, "%27s ", label.c_str());
        write_value(rs, type, size, key.sub(done, value_width(type, size)));
        report_printf(rs, "\n");
        done += size;
    }
    report_printf(rs, "\n");
}

}  // namespace korvane
