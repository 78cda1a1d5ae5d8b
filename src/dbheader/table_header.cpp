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

#include <algorithm>

namespace korvane {

namespace {

constexpr std::size_t table_header_size = 2000;
constexpr std::size_t first_read = 4096;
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

TableHeader TableHeader::read_found(platform::Host& host, const std::string& found, platform::OpenFailure* why) {
    TableHeader h;
    std::string opened;
    const platform::File f(platform::open_found(host, found, &opened, why));
    if (f.get() == platform::no_file) return h;
    // One read takes a header of up to first_read bytes whole; the bytes
    // kept are the same as if 2000 were read and then the rest it asks for.
    std::vector<std::uint8_t> bytes(first_read);
    long long got = platform::read_bytes(f.get(), bytes.data(), bytes.size());
    if (got >= static_cast<long long>(table_header_size)) {
        const std::size_t wanted = ByteView(bytes.data(), bytes.size()).le16(header_size_offset);
        const std::size_t keep = std::max(wanted, table_header_size);
        if (keep < static_cast<std::size_t>(got)) {
            got = static_cast<long long>(keep);
        } else if (keep > first_read && got == static_cast<long long>(first_read)) {
            bytes.resize(keep);
            const long long more = platform::read_bytes(f.get(), bytes.data() + first_read, keep - first_read);
            got = more < 0 ? -1 : got + more;
        }
    }
    if (got < 0) {
        h.state_ = State::read_error;
        return h;
    }
    bytes.resize(static_cast<std::size_t>(got));
    bytes.shrink_to_fit();
    h = parse(std::move(bytes));
    h.host_path_ = opened;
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

// Fields are parsed as they are asked for: most headers hold bytes enough
// for hundreds of fields past their own, which no key reaches.
const TableField* TableHeader::field(std::size_t i) const {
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

std::size_t TableHeader::footprint() const {
    return sizeof(TableHeader) + host_path_.capacity() + bytes_.capacity() + fields_.capacity() * sizeof(TableField);
}

const TableHeader& TableHeaderCache::get(platform::Host& host, const std::string& host_dir,
                                         const std::string& name, platform::OpenFailure* why) {
    std::string found;
    if (!platform::find_beside(host, host_dir, name, found, why)) {
        other_ = TableHeader();
        return other_;
    }
    const auto it = by_path_.find(found);
    if (it != by_path_.end()) return *it->second;
    TableHeader h = TableHeader::read_found(host, found, why);
    if (h.state() != TableHeader::State::read || max_tables_ == 0) {
        other_ = std::move(h);
        return other_;
    }
    const std::size_t size = h.footprint() + found.size();
    while (!kept_.empty() && (kept_.size() >= max_tables_ || bytes_ + size > max_bytes_)) {
        const TableHeader& oldest = kept_.front();
        bytes_ -= oldest.footprint() + oldest.key_.size();
        by_path_.erase(oldest.key_);
        kept_.pop_front();
    }
    h.key_ = found;
    kept_.push_back(std::move(h));
    bytes_ += size;
    by_path_.emplace(found, std::prev(kept_.end()));
    return kept_.back();
}

}  // namespace korvane
