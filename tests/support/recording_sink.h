// A printer that prints nothing: it keeps every call the readers make, in
// order, and a copy of every fact they hand it, for tests that assert the
// facts a reader decodes rather than a report's text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/report_sink.h"

namespace support {

using Bytes = std::vector<std::uint8_t>;

// One field of a group lock's key, copied.
struct KeyFieldFact {
    std::string name;
    std::uint8_t type = 0;
    std::uint8_t size = 0;
    Bytes value;
};

// A lock entry, copied, with the table it was listed under.
struct LockFact {
    std::string table;
    std::uint16_t size = 0;
    std::uint8_t type = 0;
    korvane::model::LockKind kind = korvane::model::LockKind::unknown;
    std::int16_t session = 0;
    std::int16_t slot = 0;
    bool has_user = false;
    std::string user;
    bool users_known = false;
    std::int32_t record_number = 0;
    bool table_lock_decoded = false;
    std::uint8_t table_lock_code = 0;
    std::string table_lock;  // its kind's name; empty when not known
    std::string target;
    bool group = false;
    korvane::model::GroupLock::Table group_table = korvane::model::GroupLock::Table::not_available;
    std::string group_table_file;
    std::string group_failure;
    std::int16_t key_length = 0;
    Bytes key;
    std::vector<KeyFieldFact> fields;
};

// A lock record, copied.
struct RecordFact {
    int number = 0;
    std::string lock_name;
    std::uint16_t size = 0;
    std::uint8_t kind_code = 0;
    std::string kind_name;  // empty when not known
    std::int16_t session = 0;
    std::string user;
    korvane::model::RecordPayload payload = korvane::model::RecordPayload::unknown;
    std::string table;
    std::int32_t record_number = 0;
    std::int16_t family = 0;
    bool listed = true;
};

class RecordingSink : public korvane::model::ReportSink {
public:
    explicit RecordingSink(bool every_table = false) : every_table_(every_table) {}

    void lock_file(const korvane::model::LockFile&) override { calls.push_back("lock_file"); }
    void layout(korvane::model::Layout l, std::int64_t size) override;
    void directory_lock() override { calls.push_back("directory_lock"); }
    void net_dir(std::string_view dir) override;
    void net_file(const korvane::model::NetFile& net) override;
    void user_table(const korvane::model::UserTable& users) override;
    void begin_tables() override { calls.push_back("begin_tables"); }
    void end_tables() override { calls.push_back("end_tables"); }
    void table(int index, std::string_view name) override;
    void locks_as(int first) override { calls.push_back("locks_as " + std::to_string(first)); }
    void listed_before() override { calls.push_back("listed_before"); }
    bool lists_every_table() const override { return every_table_; }
    void lock(const korvane::model::LockEntry& entry) override;
    void table_end() override { calls.push_back("table_end"); }
    void newer_format() override { calls.push_back("newer_format"); }
    void begin_records() override { calls.push_back("begin_records"); }
    void end_records() override { calls.push_back("end_records"); }
    void record(const korvane::model::LockRecord& record) override;
    void notice(const korvane::model::Damage& damage) override;
    void end(const korvane::model::RunEnd& end) override;

    std::vector<std::string> calls;  // each call's name, in order ("table NAME", "lock KIND", ...)
    bool has_layout = false;
    korvane::model::Layout layout_seen = korvane::model::Layout::block;
    std::int64_t size = 0;
    std::string net_dir_seen;
    korvane::model::NetFile net;
    korvane::model::UserTable users;
    std::vector<std::string> tables;
    std::vector<LockFact> locks;
    std::vector<RecordFact> records;
    std::vector<korvane::model::Damage> damages;

private:
    bool every_table_;
    std::string table_;
};

}  // namespace support
