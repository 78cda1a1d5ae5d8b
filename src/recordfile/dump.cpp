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
#include "common/program_exit.h"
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
constexpr std::uint8_t record_format_mark = 0x00;
constexpr std::uint8_t block_format_mark = 0x23;  // '#'
constexpr std::int64_t record_format_block_length = 110;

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
    return nullptr;
}


void dump_records(model::ReadContext& ctx, model::ByteSource& lock, ByteView header);

}  // namespace

bool record_format_bid(std::uint8_t first_byte, std::int64_t length) {
    return first_byte == record_format_mark ||
           (first_byte == block_format_mark && length == record_format_block_length);
}

void dump_record_format(model::ReadContext& ctx) {
    model::ByteSource& lock = ctx.neighbours.lock_file();
    std::uint8_t header_bytes[record_header_size];
    if (lock.read(header_bytes, record_header_size) != static_cast<long long>(record_header_size))
        fail_with_help("Error: File read error in header.");
    const ByteView header(header_bytes, record_header_size);
    const std::string net_dir = header.text(net_dir_offset, record_header_size - net_dir_offset);
    ctx.report.net_dir(net_dir);
    if (net_dir == newer_format_text && header.le16(newer_word_offset) == 0) ctx.report.newer_format();
    ctx.report.begin_records();
    try {
        dump_records(ctx, lock, header);
    } catch (...) {
        ctx.report.end_records();
        throw;
    }
    ctx.report.end_records();
}

namespace {

// The lock records that follow the header, to the records length it gives.
void dump_records(model::ReadContext& ctx, model::ByteSource& lock, const ByteView header) {
    const std::int32_t records_length = header.sle32(records_length_offset);
    // In 64 bits: the file may grow while it is read, and a total of
    // records that stops just short of a records length near 2^31 would
    // otherwise overflow with the next record.
    std::int64_t total = 0;
    std::uint16_t counter = 0;
    while (total < records_length) {
        std::uint8_t size_word[2];
        if (lock.read(size_word, 2) != 2 || !lock.seek_by(-2))
            fail("Error: File read error in lock block.");
        const std::uint16_t size = ByteView(size_word, 2).le16(0);
        // Sizes 0 and 32768 and up can never be held.
        std::unique_ptr<std::uint8_t[]> buf;
        if (size != 0 && size <= largest_record) buf.reset(new (std::nothrow) std::uint8_t[size]);
        if (!buf)
            fail(("Error: Not enough memory for lock list of size " +
                  std::to_string(static_cast<std::int16_t>(size)) + ".").c_str());
        if (lock.read(buf.get(), size) != static_cast<long long>(size))
            fail("Error: File read error in lock block.");
        const ByteView rec(buf.get(), size);

        model::LockRecord r;
        r.number = counter + 1;
        r.lock_name = ctx.location.name;
        r.size = size;
        r.bytes = rec;
        r.kind_code = rec.u8(kind_offset);
        r.kind_name = kind_name(r.kind_code);
        // Bytes of the prefix's fields that lie past a short record read as 0.
        r.session = static_cast<std::int16_t>(rec.le16_padded(session_offset));
        const std::string user = rec.text(user_offset, user_field);
        r.user = user;
        std::string table;
        if (size == table_lock_size) {
            r.payload = model::RecordPayload::table;
            table = rec.text(size - table_name_field, table_name_field);
            r.table = table;
            r.listed = !ctx.filter.record_only;
        } else if (size == record_lock_size) {
            r.payload = model::RecordPayload::record;
            r.record_number = rec.sle32(payload_offset);
            r.listed = !ctx.filter.table_only;
        } else if (size == family_lock_size) {
            r.payload = model::RecordPayload::family;
            r.family = rec.sle16(payload_offset);
            r.listed = !ctx.filter.record_only;
        } else {
            r.payload = model::RecordPayload::unknown;
            r.listed = true;
        }
        ctx.report.record(r);
        counter = static_cast<std::uint16_t>(counter + 1);
        total += size;
    }
}

}  // namespace

}  // namespace korvane
