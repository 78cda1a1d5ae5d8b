/*
 * Turns each report callback into data a test can assert: a line in calls, which gives the order
 * across all kinds of callback, and usually a stored copy of the arguments. Layout, network and
 * user facts keep the latest value, while tables, locks, records and damages accumulate. A lock
 * carries no table name of its own here, so table() must run before the lock() calls that belong
 * to it.
 */
#include "support/recording_sink.h"

namespace support {

void RecordingSink::layout(korvane::model::Layout l, std::int64_t s) {
    calls.push_back(std::string("layout ") + korvane::model::layout_name(l));
    // Tells a reported block layout from layout_seen's default, which is also block.
    has_layout = true;
    layout_seen = l;
    size = s;
}

void RecordingSink::net_dir(std::string_view dir) {
    calls.push_back("net_dir");
    net_dir_seen = std::string(dir);
}

void RecordingSink::net_file(const korvane::model::NetFile& n) {
    calls.push_back("net_file");
    net = n;
}

void RecordingSink::user_table(const korvane::model::UserTable& u) {
    calls.push_back("user_table");
    users = u;
}

void RecordingSink::table(int index, std::string_view name) {
    // Index 2 and name ORDERS give "table 2 ORDERS".
    calls.push_back("table " + std::to_string(index) + " " + std::string(name));
    // Stays set after table_end(), so a later lock() still gets this name until the next table().
    table_ = std::string(name);
    tables.push_back(table_);
}

void RecordingSink::lock(const korvane::model::LockEntry& e) {
    calls.push_back(std::string("lock ") + korvane::model::lock_kind_name(e.kind));
    LockFact f;
    f.table = table_;
    f.size = e.size;
    f.type = e.type;
    f.kind = e.kind;
    f.session = e.session;
    f.slot = e.slot;
    // Keeps a null user distinct from an empty name, as both leave f.user empty.
    f.has_user = e.user != nullptr;
    if (e.user) f.user = e.user;
    f.users_known = e.users_known;
    f.record_number = e.record_number;
    f.table_lock_decoded = e.table_lock_decoded;
    f.table_lock_code = e.table_lock_code;
    if (e.table_lock) f.table_lock = e.table_lock->name;
    f.target = std::string(e.target);
    // Without a group, the group fields keep their defaults and f.group stays false.
    if (e.group) {
        const korvane::model::GroupLock& g = *e.group;
        f.group = true;
        f.group_table = g.table;
        f.group_table_file = g.table_file;
        f.group_failure = g.failure;
        f.key_length = g.key_length;
        f.key.assign(g.key.data, g.key.data + g.key.size);
        for (const korvane::model::KeyField& k : g.fields)
            f.fields.push_back(
                KeyFieldFact{std::string(k.name), k.type, k.size, Bytes(k.value.data, k.value.data + k.value.size)});
    }
    locks.push_back(std::move(f));
}

void RecordingSink::record(const korvane::model::LockRecord& r) {
    calls.push_back("record");
    RecordFact f;
    f.number = r.number;
    f.lock_name = std::string(r.lock_name);
    f.size = r.size;
    f.kind_code = r.kind_code;
    if (r.kind_name) f.kind_name = r.kind_name;
    f.session = r.session;
    f.user = std::string(r.user);
    f.payload = r.payload;
    f.table = std::string(r.table);
    f.record_number = r.record_number;
    f.family = r.family;
    f.listed = r.listed;
    records.push_back(std::move(f));
}

void RecordingSink::notice(const korvane::model::Damage& d) {
    calls.push_back("notice");
    damages.push_back(d);
}

void RecordingSink::end(const korvane::model::RunEnd&) { calls.push_back("end"); }

}  // namespace support
