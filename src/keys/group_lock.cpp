// Group locks.
//
// A group lock (type 0x84) carries key_length (signed 16-bit at 9) bytes of
// key values from 11: the table's fields back to back, each taking its
// field's size.  Their names, types and sizes come from the header of the
// table's .DB file beside the lock file.
#include <string>

#include "common/dos_text.h"
#include "dbheader/table_header.h"
#include "keys/keys.h"

namespace korvane {

namespace {

constexpr std::size_t key_length_offset = 9;
constexpr std::size_t key_bytes_offset = 11;

// A table name that could reach outside the lock file's directory.
bool table_name_safe(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("\\/:") == std::string::npos;
}

}  // namespace

std::size_t value_width(std::uint8_t type, std::uint8_t size) {
    switch (type) {
        case field_date: return 4;
        case field_short: return 2;
        case field_number:
        case field_money: return 8;
        default: return size;
    }
}

void decode_group_lock(const model::ReadContext& ctx, const std::string& table_name, ByteView entry,
                       GroupLockDecoding& out) {
    using Table = model::GroupLock::Table;
    model::GroupLock& group = out.group;
    group.table_name = table_name;
    group.key_length = entry.sle16(key_length_offset);
    // The key never reaches past the lock block's buffer.
    group.key = entry.sub(key_bytes_offset, group.key_length > 0 ? static_cast<std::size_t>(group.key_length) : 0);
    group.table_file = join_path(ctx.location.drive, ctx.location.dir, table_name, ".DB");
    group.fields = model::KeyFields{};
    group.table_host_path.clear();
    group.table_codepage = 0;
    group.failure.clear();

    static const TableHeader none;
    model::FoundTable why;
    why.reason = "not a name of a file in the directory";
    const TableHeader* found = &none;
    if (table_name_safe(table_name)) {
        found = &out.headers.get(ctx.neighbours, table_name, ".DB", false, &why);
        if (found->state() == TableHeader::State::not_available) {
            // A name cut short in the table list.
            const std::string file = cut_table_file(ctx, table_name, out.cut_names_said);
            if (!file.empty()) {
                const TableHeader& cut = out.headers.get(ctx.neighbours, file, "", true);
                if (cut.state() != TableHeader::State::not_available) {
                    group.table_file = join_path(ctx.location.drive, ctx.location.dir, file, "");
                    found = &cut;
                }
            }
        }
    }
    const TableHeader& header = *found;
    if (header.state() == TableHeader::State::not_available) {
        group.table = Table::not_available;
        // A cut name with several candidates has been said already, with them.
        if (!out.cut_names_said.count(table_name))
            group.failure = model::failure_text(group.table_file, why.host_path, why.reason);
        return;
    }
    if (header.state() == TableHeader::State::read_error) {
        group.table = Table::read_error;
        return;
    }
    group.table = Table::decoded;
    group.table_host_path = header.host_path();
    group.table_codepage = header.codepage();

    // Only the key length ends the fields, not the table's field count; a
    // field the header does not describe, or a value that reaches past the
    // key, ends them too.
    std::size_t done = 0, n = 0;
    for (std::size_t i = 0; static_cast<long>(done) < group.key_length; ++i) {
        const TableField* f = header.field(i);
        if (!f) break;
        const std::size_t width = value_width(f->type, f->size);
        if (!group.key.has(done, width)) break;
        if (n == out.fields.size()) out.fields.emplace_back();
        fill_key_field(out.fields[n++], f->name, f->type, f->size, group.key.sub(done, width));
        done += f->size;
    }
    group.fields = model::KeyFields{out.fields.data(), n};
}

}  // namespace korvane
