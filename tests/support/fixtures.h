// Fixture builder: writes lock files (both layouts), network control files
// and table headers from a short description in a test, with helpers to
// damage them afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

void put8(Bytes& b, std::size_t off, unsigned v);
void put16(Bytes& b, std::size_t off, unsigned v);   // little-endian
void put32(Bytes& b, std::size_t off, std::uint32_t v);
void put_text(Bytes& b, std::size_t off, const std::string& s);  // no terminator added
void write_file(const std::string& path, const Bytes& b);
Bytes read_file(const std::string& path);
std::string read_text(const std::string& path);

// ---- Block-format lock entries -------------------------------------------
struct Entry {
    Bytes bytes;
};
// Any entry: size word, type, session, slot, then payload; padded or cut to size.
Entry raw_entry(unsigned size, unsigned type, int session, int slot, const Bytes& payload = {});
Entry spacer(int session, int slot, unsigned size = 232);
Entry prevent_record_lock(int session, int slot, std::int32_t record);
Entry record_lock(int session, int slot, std::int32_t record);
Entry table_lock(int session, int slot, unsigned kind, const std::string& target, unsigned size = 12);
// Group lock: the key bytes follow the key length at 9; size defaults to fit.
Entry group_lock(int session, int slot, const Bytes& key, int key_length = -1, unsigned size = 0);

struct LockBlock {
    std::vector<Entry> first;   // first run, from byte 24
    std::vector<Entry> second;  // second run, at resume_at
    unsigned resume_at = 0;     // byte position of the second run (0: after the first)
    int entry_count = -1;       // overrides, when not -1
    int first_run_length = -1;
    int resume_offset = -1;
    int block_count = -1;
    int place_at = -1;          // block number, when not -1
};

// A lock block holding entries in its first run.
LockBlock block(std::vector<Entry> first);

struct Table {
    std::string name;
    LockBlock block;
    int lock_block_no = -1;     // override of the table-list entry's word
    int locks_of = -1;          // names the lock block of this earlier table; writes none of its own
};

class BlockLockFile {
public:
    BlockLockFile& net_dir(const std::string& d);
    BlockLockFile& dir_lock(unsigned flag = 1);
    BlockLockFile& table(const std::string& name, const LockBlock& block = {});
    BlockLockFile& table(const Table& t);
    BlockLockFile& table_list_block(int n);      // override of the header word
    BlockLockFile& table_list_block_count(int n);
    Bytes build() const;

private:
    std::string net_dir_;
    unsigned dir_lock_ = 0;
    std::vector<Table> tables_;
    int table_list_block_ = -1;
    int table_list_count_ = -1;
};

// ---- Record-format lock files --------------------------------------------
struct Record {
    Bytes bytes;
};
Record raw_record(unsigned size, unsigned kind, int session, const std::string& user, const Bytes& payload = {});
Record table_record(unsigned kind, int session, const std::string& user, const std::string& table);  // 28
Record record_record(unsigned kind, int session, const std::string& user, std::int32_t record);       // 30
Record family_record(unsigned kind, int session, const std::string& user, int family);               // 246

class RecordLockFile {
public:
    RecordLockFile& net_dir(const std::string& d);
    RecordLockFile& newer_word(unsigned w);
    RecordLockFile& records_length(std::int32_t n);  // default: the records' sizes added up
    RecordLockFile& first_byte(unsigned b);
    RecordLockFile& record(const Record& r);
    Bytes build() const;

private:
    std::string net_dir_;
    unsigned newer_word_ = 0;
    bool length_set_ = false;
    std::int32_t records_length_ = 0;
    unsigned first_byte_ = 0;
    std::vector<Record> records_;
};

// ---- Network control files -----------------------------------------------
class NetFile {
public:
    explicit NetFile(int version = 4);
    NetFile& user(int slot, const std::string& name, int session);
    NetFile& length(std::size_t n);  // cut or pad the file to n bytes
    Bytes build() const;

private:
    int version_;
    std::size_t length_ = 0;
    std::vector<std::pair<int, std::pair<std::string, int>>> users_;
};

// ---- Table headers --------------------------------------------------------
struct Field {
    std::string name;
    unsigned type;
    unsigned size;
};

class TableHeader {
public:
    explicit TableHeader(int version = 12);
    TableHeader& field(const std::string& name, unsigned type, unsigned size);
    TableHeader& header_size(unsigned n);   // word at 2, and the file's length at least
    TableHeader& field_count(unsigned n);   // override of the word at 33
    Bytes build() const;

private:
    int version_;
    unsigned header_size_ = 2048;
    int field_count_ = -1;
    std::vector<Field> fields_;
};

// ---- Stored key values (big-endian) ---------------------------------------
Bytes key_short(int v);
Bytes key_date(int year, int month, int day);
Bytes key_day_number(std::int32_t n);
Bytes key_number(double v);
Bytes key_text(const std::string& s, std::size_t size);
Bytes concat(const std::vector<Bytes>& parts);
std::int32_t day_number(int year, int month, int day);

}  // namespace fixtures
