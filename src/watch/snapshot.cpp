// Collecting a snapshot, and the one-line description of each lock.
#include "watch/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "model/lock_text.h"

namespace korvane {
namespace watch {

namespace {

// Fills both halves of a group lock: the key bytes that tell it apart and the text and fields that
// are shown. Without a decoded table header the key's fields can't be named, so the text shows the
// key in hex and fields stays empty.
void describe_group(Lock& l, const model::GroupLock& g) {
    using Table = model::GroupLock::Table;
    // The sign is tested before the cast, since a negative length would turn into a huge size_t. A
    // length of 12 over 8 key bytes gives 8; -1 gives 0.
    const std::size_t key_bytes =
        g.key_length > 0 ? std::min<std::size_t>(static_cast<std::size_t>(g.key_length), g.key.size) : 0;
    // Set before the early return, so the identity is the same whether or not this read could
    // decode the header.
    l.detail.assign(reinterpret_cast<const char*>(g.key.data), key_bytes);
    if (g.table != Table::decoded) {
        l.text = model::lock_kind_row(model::LockKind::group).description;
        l.text +=
            g.table == Table::read_error ? ", table header not readable, key " : ", table header not available, key ";
        l.text += hex_cells(g.key, key_bytes);
        return;
    }
    l.text = model::lock_kind_row(model::LockKind::group).description;
    l.text += " on";
    for (const model::KeyField& f : g.fields) {
        l.fields.emplace_back(std::string(f.name), key_value_line(f));
        // The new field is already in the list here, so size 1 means the first: fields A and B
        // with values 1 and 2 read " on [A] 1, [B] 2".
        l.text += l.fields.size() == 1 ? " [" : ", [";
        l.text += l.fields.back().first;
        l.text += "] ";
        l.text += l.fields.back().second;
    }
    if (g.fields.empty()) l.text += " no fields";
}

}  // namespace

// Must compare the same fields as before(), or equality and the sort order would disagree.
bool LockId::same_lock(const LockId& o) const {
    return table == o.table && session == o.session && slot == o.slot && record_layout == o.record_layout &&
           type == o.type && payload == o.payload && number == o.number && detail == o.detail;
}

bool LockId::before(const LockId& o) const {
    return std::tie(table, session, slot, record_layout, type, payload, number, detail) <
           std::tie(o.table, o.session, o.slot, o.record_layout, o.type, o.payload, o.number, o.detail);
}

// In the record format type holds a kind code, not a lock type, so the layout is tested first.
bool LockId::spacer() const { return !record_layout && model::lock_kind(type) == model::LockKind::spacer; }

bool User::operator<(const User& o) const {
    return std::tie(slot, session, name) < std::tie(o.slot, o.session, o.name);
}

// The sink only appends to the lists and only ever sets directory_lock to true, so without this an
// earlier read's facts would show up in the next.
void Snapshot::clear() {
    dos_path.clear();
    host_path.clear();
    net_host_path.clear();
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
    // Kept apart from the list, so that no user table and a table with nobody logged in stay
    // distinct.
    snap_.users_loaded = users.loaded;
    // A record whose session is 0 is a slot whose user has left, the name
    // kept: not a user logged in.  A user who leaves so is a logout.
    for (const model::UserSlot& s : users.slots)
        if (s.name[0] != '\0' && s.session_number != 0)
            snap_.users.push_back(User{s.slot_number, s.session_number, s.name});
}

// Comes before the table's locks: lock() stamps them with this name, and a repeat mark holds only
// until the next table.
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
    // The identity's own fields; the description.
    switch (e.kind) {
        case model::LockKind::spacer: l.number = e.size; break;
        case model::LockKind::prevent_record:
        case model::LockKind::record: l.number = e.record_number; break;
        case model::LockKind::table:
            // Undecoded, the lock keeps payload 0 and an empty detail, so only table, session,
            // slot and type identify it.
            if (!e.table_lock_decoded) break;
            l.payload = e.table_lock_code;
            l.detail.assign(e.target);
            break;
        case model::LockKind::group:
            if (e.group) describe_group(l, *e.group);
            // Returns because describe_group has written the text itself; a null group leaves text
            // and key empty.
            return;
        case model::LockKind::unknown: break;
    }
    StringLine line{l.text};
    write_lock_line(line, e);
    // A decoded code with no table_lock entry is added in hex, so the line still shows which code
    // it was.
    if (e.kind == model::LockKind::table && e.table_lock_decoded && !e.table_lock) {
        line.text(" ");
        line.hex2(e.table_lock_code);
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
    // Part of the identity because number is shared: record 5 and family 5 differ only here when
    // the rest is equal.
    l.payload = static_cast<std::uint8_t>(r.payload);
    l.user.assign(r.user);
    l.user_known = true;
    switch (r.payload) {
        case model::RecordPayload::table: l.detail.assign(r.table); break;
        case model::RecordPayload::record: l.number = r.record_number; break;
        case model::RecordPayload::family: l.number = r.family; break;
        case model::RecordPayload::unknown:
            // With nothing decoded, the size and raw bytes stand in as the identity, so the same
            // record can be matched in a later read.
            l.number = r.size;
            l.detail.assign(reinterpret_cast<const char*>(r.bytes.data), r.bytes.size);
            break;
    }
    StringLine line{l.text};
    write_record_line(line, r);
}

// The lists are in arrival order until this call. They are sorted whatever the end says, so a read
// that failed partway leaves sorted lists too.
void SnapshotSink::end(const model::RunEnd& end) {
    snap_.end = end;
    snap_.finish();
}

}  // namespace watch
}  // namespace korvane
