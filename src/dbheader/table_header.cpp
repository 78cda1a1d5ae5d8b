// The .DB table header.
//
// The field count (16-bit at 33), the file version (byte 57), the code page
// of the table's texts (16-bit at 106), then by version the field
// descriptions (type and size, a byte each) and the zero-terminated names:
//   versions 3 and 4:     descriptions at 88,  names at 171 + 6 * fields
//   versions 12 and up:   descriptions at 120, names at 385 + 6 * fields
//   every other version:  descriptions at 120, names at 203 + 6 * fields
// The header is read far enough for its names: 2000 bytes, or the header
// size the file gives (16-bit at 2) when that is larger.
#include "dbheader/table_header.h"

namespace korvane {

namespace {

constexpr std::size_t table_header_size = 2000;
constexpr std::size_t header_size_offset = 2;
constexpr std::size_t field_count_offset = 33;
constexpr std::size_t format_version_offset = 57;
constexpr std::size_t codepage_offset = 106;
constexpr std::size_t field_info_size = 2;
constexpr std::size_t name_gap_per_field = 6;

struct FieldLayout {
    std::size_t info;
    std::size_t names_base;
};

FieldLayout field_layout(std::int8_t version) {
    if (version == 3 || version == 4) return {88, 171};
    if (version >= 12) return {120, 385};
    return {120, 203};
}

}  // namespace

TableHeader TableHeader::read(platform::Host& host, const std::string& host_dir, const std::string& name,
                              platform::OpenFailure* why) {
    TableHeader h;
    std::string found;
    const platform::File f(platform::open_beside(host, host_dir, name, &found, why));
    if (f.get() == platform::no_file) return h;
    std::vector<std::uint8_t> bytes(table_header_size);
    long long got = platform::read_bytes(f.get(), bytes.data(), bytes.size());
    if (got == static_cast<long long>(table_header_size)) {
        const std::size_t wanted = ByteView(bytes.data(), bytes.size()).le16(header_size_offset);
        if (wanted > table_header_size) {
            bytes.resize(wanted);
            const long long more =
                platform::read_bytes(f.get(), bytes.data() + table_header_size, wanted - table_header_size);
            got = more < 0 ? -1 : got + more;
        }
    }
    if (got < 0) {
        h.state_ = State::read_error;
        return h;
    }
    bytes.resize(static_cast<std::size_t>(got));
    h = parse(std::move(bytes));
    h.host_path_ = found;
    return h;
}

TableHeader TableHeader::parse(std::vector<std::uint8_t> bytes) {
    TableHeader h;
    h.state_ = State::read;
    h.bytes_ = std::move(bytes);
    const ByteView view(h.bytes_.data(), h.bytes_.size());
    const std::size_t field_count = view.le16(field_count_offset);
    const FieldLayout layout = field_layout(view.s8(format_version_offset));
    h.info_ = layout.info;
    h.next_name_ = layout.names_base + name_gap_per_field * field_count;
    h.codepage_ = view.le16(codepage_offset);
    return h;
}

const TableField* TableHeader::field(std::size_t i) {
    const ByteView view(bytes_.data(), bytes_.size());
    while (!ended_ && fields_.size() <= i) {
        const std::size_t info = info_ + field_info_size * fields_.size();
        // A description or a name outside the bytes read ends the fields.
        if (!view.has(info, field_info_size) || !view.has(next_name_, 1)) {
            ended_ = true;
            break;
        }
        const std::size_t name_len = view.text_length(next_name_, view.size);
        if (!view.has(next_name_, name_len + 1)) {
            ended_ = true;
            break;
        }
        TableField f;
        f.type = view.u8(info);
        f.size = view.u8(info + 1);
        f.name = std::string_view(reinterpret_cast<const char*>(view.data + next_name_), name_len);
        fields_.push_back(f);
        next_name_ += name_len + 1;
    }
    return i < fields_.size() ? &fields_[i] : nullptr;
}

}  // namespace korvane
