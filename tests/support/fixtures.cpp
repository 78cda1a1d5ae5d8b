/*
 * Lays out lock files, control files, table headers and key values byte by byte, so that a test
 * can vary one field at a time. The builder classes only collect settings in their chained calls.
 * Their build() does the layout and returns a fresh buffer without changing the builder, so it can
 * be called again after more is added. Nearly every field goes through put8(), which grows the
 * buffer as needed. Overrides usually change just the stored number, not where the data lies,
 * which is how a test gets a file that contradicts itself.
 */
#include "support/fixtures.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixtures {

void put8(Bytes& b, std::size_t off, unsigned v) {
    // Writing past the end grows the buffer, the gap being zero. A write inside it leaves its
    // length alone, so callers may set fields in any order.
    if (b.size() < off + 1) b.resize(off + 1);
    b[off] = static_cast<std::uint8_t>(v);
}
void put16(Bytes& b, std::size_t off, unsigned v) {
    // Low byte first: 0x1234 is stored as 34 12. Bits above the sixteenth are dropped.
    put8(b, off, v & 0xFF);
    put8(b, off + 1, (v >> 8) & 0xFF);
}
void put32(Bytes& b, std::size_t off, std::uint32_t v) {
    put16(b, off, v & 0xFFFF);
    put16(b, off + 2, v >> 16);
}
void put_text(Bytes& b, std::size_t off, const std::string& s) {
    // An empty string writes nothing and does not grow the buffer either.
    for (std::size_t i = 0; i < s.size(); ++i) put8(b, off + i, static_cast<unsigned char>(s[i]));
}

void write_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // A file that cannot be opened throws here, so a test does not go on with a fixture that was
    // never made.
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads as empty, with no exception; read_text() inherits this.
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
std::string read_text(const std::string& path) {
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// ---- Block format ---------------------------------------------------------
Entry raw_entry(unsigned size, unsigned type, int session, int slot, const Bytes& payload) {
    Bytes b;
    put16(b, 0, size);
    put8(b, 2, type);
    put16(b, 3, static_cast<unsigned>(session) & 0xFFFF);
    put16(b, 5, static_cast<unsigned>(slot) & 0xFFFF);
    for (std::size_t i = 0; i < payload.size(); ++i) put8(b, 7 + i, payload[i]);
    // The size word keeps what the caller gave, and the entry is made that long: a short payload
    // is followed by zeros, a long one loses its end. A size under 7 cuts into the entry's own
    // header.
    b.resize(size);
    return {b};
}
Entry spacer(int session, int slot, unsigned size) { return raw_entry(size, 0x01, session, slot); }
Entry prevent_record_lock(int session, int slot, std::int32_t record) {
    Bytes p;
    put32(p, 0, static_cast<std::uint32_t>(record));
    // 11 is the 7 bytes of entry header and the 4 of the record number.
    return raw_entry(11, 0x03, session, slot, p);
}
Entry record_lock(int session, int slot, std::int32_t record) {
    Bytes p;
    put32(p, 0, static_cast<std::uint32_t>(record));
    return raw_entry(11, 0x83, session, slot, p);
}
Entry table_lock(int session, int slot, unsigned kind, const std::string& target, unsigned size) {
    Bytes p;
    put8(p, 0, kind);
    put_text(p, 1, target);
    // The target starts at byte 8 of the entry, so the default size of 12 keeps its first four
    // characters and a longer target needs a larger size.
    return raw_entry(size, 0x05, session, slot, p);
}
Entry group_lock(int session, int slot, const Bytes& key, int key_length, unsigned size) {
    // Two zero bytes come first, which puts the key length at byte 9 of the entry and the key at
    // 11. With the defaults a key of 3 bytes gives an entry of 14. A key_length of 0 or more is
    // stored as given, whatever the key's real size.
    Bytes p(2, 0);
    put16(p, 2, static_cast<unsigned>(key_length < 0 ? static_cast<int>(key.size()) : key_length) & 0xFFFF);
    p.insert(p.end(), key.begin(), key.end());
    return raw_entry(size ? size : static_cast<unsigned>(11 + key.size()), 0x84, session, slot, p);
}

LockBlock block(std::vector<Entry> first) {
    LockBlock b;
    b.first = std::move(first);
    return b;
}

BlockLockFile& BlockLockFile::net_dir(const std::string& d) { net_dir_ = d; return *this; }
BlockLockFile& BlockLockFile::dir_lock(unsigned flag) { dir_lock_ = flag; return *this; }
BlockLockFile& BlockLockFile::table(const std::string& name, const LockBlock& block) {
    tables_.push_back(Table{name, block, -1});
    return *this;
}
BlockLockFile& BlockLockFile::table(const Table& t) { tables_.push_back(t); return *this; }
BlockLockFile& BlockLockFile::table_list_block(int n) { table_list_block_ = n; return *this; }
BlockLockFile& BlockLockFile::table_list_block_count(int n) { table_list_count_ = n; return *this; }

Bytes BlockLockFile::build() const {
    constexpr std::size_t bs = 1024;
    Bytes f(bs, 0);
    f[0] = '#';
    put_text(f, 110, net_dir_);
    put8(f, 268, dir_lock_);
    // Table list at block 1, one block per 50 tables (a longer list in as
    // few blocks as hold it, the most a block count can say being 127);
    // lock blocks after it.
    unsigned list_blocks = static_cast<unsigned>(tables_.size() / 50 + 1);
    // Reached from 6350 tables on, where 6350 / 50 + 1 is 128. The packed size is then (8 + 127000
    // + 1023) / 1024 = 125 blocks.
    if (list_blocks > 127) list_blocks = static_cast<unsigned>((8 + 20 * tables_.size() + bs - 1) / bs);
    // The override changes this word alone; the list is still written at block 1.
    put16(f, 242, table_list_block_ >= 0 ? static_cast<unsigned>(table_list_block_) : 1u);
    f.resize(bs * (1 + list_blocks), 0);
    put8(f, bs + 2, table_list_count_ >= 0 ? static_cast<unsigned>(table_list_count_) : list_blocks);
    unsigned next_block = 1 + list_blocks;
    // The block each table's locks really went to, for later tables that share them through
    // locks_of. A sharing table leaves its own element 0, so locks_of has to name an earlier table
    // that wrote a block itself.
    std::vector<unsigned> placed(tables_.size());
    for (std::size_t i = 0; i < tables_.size(); ++i) {
        const Table& t = tables_[i];
        const std::size_t list_entry = bs + 20 * i;
        if (t.locks_of >= 0) {
            put16(f, list_entry + 6, placed[static_cast<std::size_t>(t.locks_of)]);
            put_text(f, list_entry + 12, t.name);
            put8(f, list_entry + 12 + t.name.size(), 0);
            continue;
        }
        const LockBlock& lb = t.block;
        unsigned at_block = lb.place_at >= 0 ? static_cast<unsigned>(lb.place_at) : next_block;
        Bytes blk(bs, 0);
        // Entries lie back to back from byte 24, and a run longer than one block grows the buffer.
        std::size_t pos = 24;
        for (const Entry& e : lb.first) {
            if (blk.size() < pos + e.bytes.size()) blk.resize(pos + e.bytes.size());
            std::memcpy(blk.data() + pos, e.bytes.data(), e.bytes.size());
            pos += e.bytes.size();
        }
        const unsigned first_len = static_cast<unsigned>(pos - 24);
        // With resume_at set, the bytes between the runs stay zero; a value below the end of the
        // first run overwrites its tail.
        std::size_t resume = lb.resume_at ? lb.resume_at : pos;
        for (const Entry& e : lb.second) {
            if (blk.size() < resume + e.bytes.size()) blk.resize(resume + e.bytes.size());
            std::memcpy(blk.data() + resume, e.bytes.data(), e.bytes.size());
            resume += e.bytes.size();
        }
        // Rounds up to whole blocks: 1025 bytes take 2. The buffer starts at 1024 bytes, so a
        // table without entries still gets one block.
        const std::size_t blocks_needed = (blk.size() + bs - 1) / bs;
        blk.resize(blocks_needed * bs, 0);
        put8(blk, 2, lb.block_count >= 0 ? static_cast<unsigned>(lb.block_count) : static_cast<unsigned>(blocks_needed));
        put16(blk, 10, lb.entry_count >= 0 ? static_cast<unsigned>(lb.entry_count)
                                           : static_cast<unsigned>(lb.first.size() + lb.second.size()));
        put16(blk, 14, lb.first_run_length >= 0 ? static_cast<unsigned>(lb.first_run_length) : first_len);
        const unsigned second_at = static_cast<unsigned>(lb.resume_at ? lb.resume_at : 24 + first_len);
        // The word holds the second run's position less 6. Two record locks of 11 bytes give a
        // first run of 22, a second run at 46 and a word of 40.
        put16(blk, 12, lb.resume_offset >= 0 ? static_cast<unsigned>(lb.resume_offset) : (second_at - 6) & 0xFFFF);
        if (f.size() < (at_block * bs) + blk.size()) f.resize(at_block * bs + blk.size(), 0);
        std::memcpy(f.data() + at_block * bs, blk.data(), blk.size());
        // A block put at a chosen number does not use up the running one, so the next table goes
        // where this one would have gone.
        if (lb.place_at < 0) next_block += static_cast<unsigned>(blocks_needed);
        placed[i] = at_block;
        // An override makes the list point elsewhere while the block stays at at_block, the number
        // that placed keeps for sharers.
        put16(f, list_entry + 6, t.lock_block_no >= 0 ? static_cast<unsigned>(t.lock_block_no) : at_block);
        put_text(f, list_entry + 12, t.name);
        // Entries are 20 bytes apart and the next one's block word is at +26 from here, so a name
        // of up to 13 characters and its zero stay whole. A longer one is partly overwritten by
        // the next table.
        put8(f, list_entry + 12 + t.name.size(), 0);
    }
    // The table list's block count sits in entry 0's first bytes: rewrite it.
    put8(f, bs + 2, table_list_count_ >= 0 ? static_cast<unsigned>(table_list_count_) : list_blocks);
    return f;
}

// ---- Record format --------------------------------------------------------
Record raw_record(unsigned size, unsigned kind, int session, const std::string& user, const Bytes& payload) {
    Bytes b;
    put16(b, 0, size);
    put8(b, 2, 0);
    put8(b, 3, kind);
    put16(b, 4, static_cast<unsigned>(session) & 0xFFFF);
    put_text(b, 6, user.substr(0, 16));
    // Fills a short user name up to byte 22, so the payload starts there whatever the name's
    // length.
    b.resize(22, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    b.resize(size, 0);
    return {b};
}
Record table_record(unsigned kind, int session, const std::string& user, const std::string& table) {
    Record r = raw_record(28, kind, session, user);
    // Six characters from byte 22 end exactly at 28; the cut keeps the record from outgrowing its
    // size word.
    put_text(r.bytes, 22, table.substr(0, 6));
    return r;
}
Record record_record(unsigned kind, int session, const std::string& user, std::int32_t record) {
    Bytes p;
    put32(p, 0, static_cast<std::uint32_t>(record));
    return raw_record(30, kind, session, user, p);
}
Record family_record(unsigned kind, int session, const std::string& user, int family) {
    Bytes p;
    put16(p, 0, static_cast<unsigned>(family) & 0xFFFF);
    return raw_record(246, kind, session, user, p);
}

RecordLockFile& RecordLockFile::net_dir(const std::string& d) { net_dir_ = d; return *this; }
RecordLockFile& RecordLockFile::newer_word(unsigned w) { newer_word_ = w; return *this; }
// A separate flag marks the override, since any value, 0 and negative ones included, may be the
// length under test.
RecordLockFile& RecordLockFile::records_length(std::int32_t n) { length_set_ = true; records_length_ = n; return *this; }
RecordLockFile& RecordLockFile::first_byte(unsigned b) { first_byte_ = b; return *this; }
RecordLockFile& RecordLockFile::record(const Record& r) { records_.push_back(r); return *this; }

Bytes RecordLockFile::build() const {
    Bytes f(94, 0);
    f[0] = static_cast<std::uint8_t>(first_byte_);
    put16(f, 4, newer_word_);
    std::uint32_t total = 0;
    for (const Record& r : records_) total += static_cast<std::uint32_t>(r.bytes.size());
    put32(f, 6, length_set_ ? static_cast<std::uint32_t>(records_length_) : total);
    // 12 + 82 is 94, so the longest name fills the header to its end, with no zero after it, and
    // never moves the records.
    put_text(f, 12, net_dir_.substr(0, 82));
    for (const Record& r : records_) f.insert(f.end(), r.bytes.begin(), r.bytes.end());
    return f;
}

// ---- Network control file -------------------------------------------------
NetFile::NetFile(int version) : version_(version) {}
NetFile& NetFile::user(int slot, const std::string& name, int session) {
    users_.push_back({slot, {name, session}});
    return *this;
}
NetFile& NetFile::length(std::size_t n) { length_ = n; return *this; }
Bytes NetFile::build() const {
    // Any version other than 4 gets the smaller layout.
    const std::size_t header = version_ == 4 ? 14 : 10;
    const std::size_t records = version_ == 4 ? 300 : 150;
    // Version 4 files are longer than 8076 bytes, version 3 files not.
    Bytes f(version_ == 4 ? 13030 : 8076, 0);
    for (const auto& u : users_) {
        const std::size_t at = header + 34 * static_cast<std::size_t>(u.first);
        // Slots count from 0 here, so slot 1 of version 4 is at 14 + 34 = 48. A slot past the last
        // record is skipped silently, and so is a negative one, which becomes a huge number in the
        // cast.
        if (static_cast<std::size_t>(u.first) >= records) continue;
        put_text(f, at, u.second.first.substr(0, 16));
        put16(f, at + 16, static_cast<unsigned>(u.second.second) & 0xFFFF);
    }
    // 0 stands for the version's usual length, so an empty file cannot be asked for this way.
    if (length_) f.resize(length_, 0);
    return f;
}

// ---- Table header ----------------------------------------------------------
TableHeader::TableHeader(int version) : version_(version) {}
TableHeader& TableHeader::field(const std::string& name, unsigned type, unsigned size) {
    fields_.push_back({name, type, size});
    return *this;
}
TableHeader& TableHeader::header_size(unsigned n) { header_size_ = n; return *this; }
TableHeader& TableHeader::field_count(unsigned n) { field_count_ = static_cast<int>(n); return *this; }

Bytes TableHeader::build() const {
    Bytes f(header_size_, 0);
    unsigned record_size = 0;
    for (const Field& fd : fields_) record_size += fd.size;
    put16(f, 0, record_size);
    put16(f, 2, header_size_);
    put16(f, 33, field_count_ >= 0 ? static_cast<unsigned>(field_count_) : static_cast<unsigned>(fields_.size()));
    put8(f, 57, static_cast<unsigned>(version_) & 0xFF);
    // The version byte is taken as signed, so 128 and above turn negative and get the default
    // offsets, not those for 12 and later.
    const auto v = static_cast<std::int8_t>(version_ & 0xFF);
    std::size_t info = 120, names = 203;
    if (v == 3 || v == 4) { info = 88; names = 171; }
    else if (v >= 12) { names = 385; }
    // The names come after 6 bytes for each field: version 12 with one field puts the first name
    // at 385 + 6 = 391.
    names += 6 * fields_.size();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        put8(f, info + 2 * i, fields_[i].type);
        // Only the low byte of a size is stored here, while the record size above adds up the full
        // values.
        put8(f, info + 2 * i + 1, fields_[i].size);
    }
    for (const Field& fd : fields_) {
        put_text(f, names, fd.name);
        put8(f, names + fd.name.size(), 0);
        names += fd.name.size() + 1;
    }
    return f;
}

// ---- Key values -----------------------------------------------------------
std::int32_t day_number(int y, int m, int d) {
    // Days before year y, then before month m, proleptic Gregorian, day 1 = 1 Jan 1.
    auto leap = [](int yy) { return (yy % 4 == 0 && yy % 100 != 0) || yy % 400 == 0; };
    static const int cum[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int p = y - 1;
    // For 1 March 2000, p is 1999 and this gives 729635 + 499 - 19 + 4 = 730119; the next line
    // adds 59 + 1 + 1, making 730180. The month indexes cum, so it must be 1 to 12.
    std::int32_t n = 365 * p + p / 4 - p / 100 + p / 400;
    n += cum[m - 1] + (m > 2 && leap(y) ? 1 : 0) + d;
    return n;
}
Bytes key_short(int v) {
    // Flipping the sign bit makes the bytes sort as the numbers do: -1 is 7F FF, 0 is 80 00 and 1
    // is 80 01.
    const unsigned w = (static_cast<unsigned>(v) & 0xFFFF) ^ 0x8000u;
    return {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w & 0xFF)};
}
Bytes key_day_number(std::int32_t n) {
    const std::uint32_t w = static_cast<std::uint32_t>(n) ^ 0x80000000u;
    return {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
            static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
}
Bytes key_date(int y, int m, int d) { return key_day_number(day_number(y, m, d)); }
Bytes key_number(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // A negative double has all its bits inverted, others just gain the top bit, so that comparing
    // bytes orders the values: 1.0 starts BF F0 and -1.0 starts 40 0F.
    bits = (bits & 0x8000000000000000ULL) ? ~bits : (bits | 0x8000000000000000ULL);
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    return b;
}
Bytes key_text(const std::string& s, std::size_t size) {
    Bytes b(s.begin(), s.end());
    // Longer text is cut to size, and text that fills it has no zero at the end.
    b.resize(size, 0);
    return b;
}
Bytes concat(const std::vector<Bytes>& parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

}  // namespace fixtures
