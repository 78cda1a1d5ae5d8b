// Collecting a snapshot, and the one-line description of each lock.
#include "watch/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "common/hex.h"

namespace korvane {
namespace watch {

namespace {

// Bytes as "%02X" cells separated by spaces.
std::string hex_cells(ByteView bytes, std::size_t count) {
    std::string s;
    if (count > bytes.size) count = bytes.size;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) s += ' ';
        append_hex2(s, bytes.u8(i));
    }
    return s;
}

// A key value as the text report shows it, on one line.
std::string key_value_text(const model::KeyField& f) {
    if (f.dumped) return hex_cells(f.value, f.size);
    std::string v = f.text;
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
}

void describe_group(Lock& l, const model::GroupLock& g) {
    using Table = model::GroupLock::Table;
    const std::size_t key_bytes =
        g.key_length > 0 ? std::min<std::size_t>(static_cast<std::size_t>(g.key_length), g.key.size) : 0;
    l.detail.assign(reinterpret_cast<const char*>(g.key.data), key_bytes);
    if (g.table != Table::decoded) {
        l.text = g.table == Table::read_error ? "Group Lock, table header not readable, key "
                                              : "Group Lock, table header not available, key ";
        l.text += hex_cells(g.key, key_bytes);
        return;
    }
    l.text = "Group Lock on";
    for (const model::KeyField& f : g.fields) {
        l.fields.emplace_back(std::string(f.name), key_value_text(f));
        l.text += l.fields.size() == 1 ? " [" : ", [";
        l.text += l.fields.back().first;
        l.text += "] ";
        l.text += l.fields.back().second;
    }
    if (g.fields.empty()) l.text += " no fields";
}

}  // namespace

bool LockId::same_lock(const LockId& o) const {
    return table == o.table && session == o.session && slot == o.slot && record_layout == o.record_layout &&
           type == o.type && payload == o.payload && number == o.number && detail == o.detail;
}

bool LockId::before(const LockId& o) const {
    return std::tie(table, session, slot, record_layout, type, payload, number, detail) <
           std::tie(o.table, o.session, o.slot, o.record_layout, o.type, o.payload, o.number, o.detail);
}

bool LockId::spacer() const { return !record_layout && model::lock_kind(type) == model::LockKind::spacer; }

bool User::operator<(const User& o) const {
    return std::tie(slot, session, name) < std::tie(o.slot, o.session, o.name);
}

void Snapshot::clear() {
    dos_path.clear();
    host_path.clear();
    layout = model::Layout::block;
    directory_lock = false;
    users_loaded = false;
    tables.clear();
    users.clear();
    locks.clear();
    end = model::RunEnd();
}

void Snapshot::finish() {
    std::sort(tables.begin(), tables.end());
    std::sort(users.begin(), users.end());
    std::sort(locks.begin(), locks.end(), [](const Lock& a, const Lock& b) { return a.before(b); });
}

void SnapshotSink::lock_file(const model::LockFile& file) {
    snap_.dos_path = file.dos_path;
    snap_.host_path = file.host_path;
}

void SnapshotSink::layout(model::Layout layout, std::int64_t) { snap_.layout = layout; }

void SnapshotSink::directory_lock() { snap_.directory_lock = true; }

void SnapshotSink::user_table(const model::UserTable& users) {
    snap_.users_loaded = users.loaded;
    // A record whose session is 0 is a slot whose user has left, the name
    // kept: not a user logged in.  A user who leaves so is a logout.
    for (const model::UserSlot& s : users.slots)
        if (s.name[0] != '\0' && s.session_number != 0)
            snap_.users.push_back(User{s.slot_number, s.session_number, s.name});
}

void SnapshotSink::table(int, std::string_view name) {
    table_.assign(name);
    repeat_ = false;
    snap_.tables.emplace_back(name);
}

void SnapshotSink::lock(const model::LockEntry& e) {
    if (repeat_) return;
    snap_.locks.emplace_back();
    Lock& l = snap_.locks.back();
    l.table = table_;
    l.session = e.session;
    l.slot = e.slot;
    l.type = e.type;
    l.user_known = e.user != nullptr;
    if (e.user) l.user = e.user;
    l.stale_known = e.users_known;
    switch (e.kind) {
        case model::LockKind::spacer:
            l.number = e.size;
            l.text = "Lock Spacer, size=" + std::to_string(static_cast<std::int16_t>(e.size));
            break;
        case model::LockKind::prevent_record:
            l.number = e.record_number;
            l.text = "Prevent Record Lock on record number " + std::to_string(e.record_number);
            break;
        case model::LockKind::record:
            l.number = e.record_number;
            l.text = "Record Lock on record number " + std::to_string(e.record_number);
            break;
        case model::LockKind::table:
            if (!e.table_lock_decoded) {
                l.text = "Unknown table lock";
                break;
            }
            l.payload = e.table_lock_code;
            l.detail.assign(e.target);
            if (e.table_lock) {
                l.text = std::string(e.table_lock->name) + " on " + l.detail;
            } else {
                l.text = "Unknown table lock ";
                append_hex2(l.text, e.table_lock_code);
            }
            break;
        case model::LockKind::group:
            if (e.group) describe_group(l, *e.group);
            break;
        case model::LockKind::unknown:
            l.text = "Unknown lock of type ";
            append_hex2(l.text, e.type);
            break;
    }
}

void SnapshotSink::record(const model::LockRecord& r) {
    if (!r.listed) return;
    snap_.locks.emplace_back();
    Lock& l = snap_.locks.back();
    l.record_layout = true;
    l.table.assign(r.lock_name);
    l.session = r.session;
    l.type = r.kind_code;
    l.payload = static_cast<std::uint8_t>(r.payload);
    l.user.assign(r.user);
    l.user_known = true;
    const std::string kind = r.kind_name ? r.kind_name : "UNKNOWN LOCK TYPE";
    switch (r.payload) {
        case model::RecordPayload::table:
            l.detail.assign(r.table);
            l.text = kind + " on " + l.detail;
            break;
        case model::RecordPayload::record:
            l.number = r.record_number;
            l.text = kind + " on record " + std::to_string(r.record_number);
            break;
        case model::RecordPayload::family:
            l.number = r.family;
            l.text = kind + " on family " + std::to_string(r.family);
            break;
        case model::RecordPayload::unknown:
            l.number = r.size;
            l.detail.assign(reinterpret_cast<const char*>(r.bytes.data), r.bytes.size);
            l.text = "UNKNOWN lockblock type " + hex_min2(r.size);
            break;
    }
}

void SnapshotSink::end(const model::RunEnd& end) {
    snap_.end = end;
    snap_.finish();
}

}  // namespace watch
}  // namespace korvane
