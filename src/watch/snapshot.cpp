// Collecting a snapshot, and the one-line description of each lock.
#include "watch/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "model/lock_text.h"

namespace korvane {
namespace watch {

namespace {

void describe_group(Lock& l, const model::GroupLock& g) {
    using Table = model::GroupLock::Table;
    // key_length is tested before the cast, which would turn a negative value into a huge one, and
    // is then held to the bytes present: a length of 12 with 8 bytes gives 8, and -1 gives 0.
    const std::size_t key_bytes =
        g.key_length > 0 ? std::min<std::size_t>(static_cast<std::size_t>(g.key_length), g.key.size) : 0;
    // Set before the early return below: detail is part of the lock's identity, so it must be
    // filled whether or not the fields can be decoded.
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
    // Builds " on [NAME] value, [NAME] value". The pair is added to l.fields first, so a size of 1
    // marks the first field and leaves out the comma; this relies on l.fields being empty on
    // entry.
    for (const model::KeyField& f : g.fields) {
        l.fields.emplace_back(std::string(f.name), key_value_line(f));
        l.text += l.fields.size() == 1 ? " [" : ", [";
        l.text += l.fields.back().first;
        l.text += "] ";
        l.text += l.fields.back().second;
    }
    if (g.fields.empty()) l.text += " no fields";
}

}  // namespace

// The user's name, the description and the ages are left out, so a lock remains the same one when
// its user becomes known later. Snapshot::compare looks at the same fields; a change to one
// belongs in both.
bool LockId::same_lock(const LockId& o) const {
    return table == o.table && session == o.session && slot == o.slot && record_layout == o.record_layout &&
           type == o.type && payload == o.payload && number == o.number && detail == o.detail;
}

// A record-format type is a code of its own and must not be read through lock_kind, so the layout
// is tested first.
bool LockId::spacer() const { return !record_layout && model::lock_kind(type) == model::LockKind::spacer; }

bool User::operator<(const User& o) const {
    return std::tie(slot, session, name) < std::tie(o.slot, o.session, o.name);
}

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
    // The stored locks refer to strings kept in texts, so the two must be emptied together.
    texts.clear();
    end = model::RunEnd();
}

namespace {

// Each text after its length in 4 bytes: any byte may be in them.
void put_text(std::string& to, std::string_view t) {
    // The length goes in low byte first: 300 becomes the bytes 2C 01 00 00. With a length in
    // front, no separator is needed that a name or value might contain.
    const auto n = static_cast<std::uint32_t>(t.size());
    for (int k = 0; k < 4; ++k) to += static_cast<char>((n >> (8 * k)) & 0xFF);
    to.append(t.data(), t.size());
}

// The next text put_text put at `at`; false past the last.
bool get_text(std::string_view from, std::size_t& at, std::string& t) {
    // at must not be past the end of from, or this unsigned subtraction would wrap; the min()
    // below keeps that true for the next call. A length larger than what remains yields just the
    // remaining bytes.
    if (from.size() - at < 4) return false;
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k)
        n |= std::uint32_t{static_cast<unsigned char>(from[at + static_cast<std::size_t>(k)])} << (8 * k);
    at += 4;
    t.assign(from.substr(at, n));
    at += std::min<std::size_t>(n, from.size() - at);
    return true;
}

// A block-format lock's description: its line, and the code of a table
// lock of a kind not known after it.  The read and write_again both write
// it here, so that a description written again is the read's.
void write_entry_line(StringLine& line, const model::LockEntry& e) {
    write_lock_line(line, e);
    // Adds the code in hex, so that two unknown kinds of table lock do not read alike.
    if (e.kind == model::LockKind::table && e.table_lock_decoded && !e.table_lock) {
        line.text(" ");
        line.hex2(e.table_lock_code);
    }
}

// A lock's description written again from its identity, as the read wrote
// it: the entry or record rebuilt from what the identity holds.
void write_again(std::string& text, const LockId& id, bool table_lock_decoded, std::string_view kind_name) {
    text.clear();
    StringLine line{text};
    if (id.record_layout) {
        // kind_name is a view and may lack a terminating zero, while the record wants a C string;
        // this copy has to live until the line is written.
        const std::string kind(kind_name);
        model::LockRecord r;
        r.kind_code = id.type;
        r.kind_name = kind.c_str();
        r.payload = static_cast<model::RecordPayload>(id.payload);
        r.table = id.detail;
        // The identity has a single number, so it is put in all three fields and the payload
        // decides which one counts. The casts bring back the original widths: a family of -5 comes
        // back as -5.
        r.record_number = id.number;
        r.family = static_cast<std::int16_t>(id.number);
        r.size = static_cast<std::uint16_t>(id.number);
        write_record_line(line, r);
        return;
    }
    // Only what the identity holds is filled in. Should a description depend on anything else, the
    // text comes out different, and add() notices that and keeps the original.
    model::LockEntry e;
    e.type = id.type;
    e.kind = model::lock_kind(id.type);
    e.size = static_cast<std::uint16_t>(id.number);
    e.record_number = id.number;
    e.table_lock_decoded = table_lock_decoded;
    e.table_lock_code = id.payload;
    e.table_lock = model::table_lock_kind(id.payload);
    e.target = id.detail;
    write_entry_line(line, e);
}

bool group_lock(const LockId& id) { return !id.record_layout && model::lock_kind(id.type) == model::LockKind::group; }

}  // namespace

// Packs a lock into a StoredLock, its strings replaced by references into texts. extra has three
// uses: a group lock's packed description and fields, a whole description, or a record lock's kind
// name. lock() tells them apart by the same tests in the same order, so the two must change
// together.
void Snapshot::add(const Lock& l) {
    StoredLock s;
    s.table = texts.intern(l.table);
    s.detail = texts.intern(l.detail);
    s.user = texts.intern(l.user);
    if (group_lock(l)) {
        // The description, then each field's name and value.
        std::string f;
        put_text(f, l.text);
        for (const auto& nv : l.fields) {
            put_text(f, nv.first);
            put_text(f, nv.second);
        }
        s.extra = texts.intern(f);
    } else {
        // Kept only when the identity does not give the description back.
        write_again(again_, l, l.table_lock_decoded, l.kind_name);
        if (again_ != l.text) {
            s.set(StoredLock::whole_text, true);
            s.extra = texts.intern(l.text);
        } else if (l.record_layout) {
            // The kind name is not part of the identity, yet write_again needs it to rebuild a
            // record lock's description.
            s.extra = texts.intern(l.kind_name);
        }
    }
    s.number = l.number;
    s.session = l.session;
    s.slot = l.slot;
    s.type = l.type;
    s.payload = l.payload;
    s.set(StoredLock::record_layout, l.record_layout);
    s.set(StoredLock::user_known, l.user_known);
    s.set(StoredLock::stale_known, l.stale_known);
    s.set(StoredLock::age_at_least, l.age_at_least);
    s.set(StoredLock::alerted, l.alerted);
    s.set(StoredLock::table_lock_decoded, l.table_lock_decoded);
    s.set_first_seen(l.first_seen_ms);
    locks.push_back(s);
}

// The reverse of add(), giving a Lock with strings of its own. kind_name stays empty for a record
// lock stored with its whole text; adding such a lock again still works, since the rebuilt text
// then differs and the whole one is kept.
Lock Snapshot::lock(std::size_t i) const {
    const StoredLock& s = locks[i];
    Lock l;
    l.table = std::string(texts.text(s.table));
    l.detail = std::string(texts.text(s.detail));
    l.user = std::string(texts.text(s.user));
    l.number = s.number;
    l.session = s.session;
    l.slot = s.slot;
    l.type = s.type;
    l.payload = s.payload;
    l.record_layout = s.has(StoredLock::record_layout);
    l.user_known = s.has(StoredLock::user_known);
    l.stale_known = s.has(StoredLock::stale_known);
    l.age_at_least = s.has(StoredLock::age_at_least);
    l.alerted = s.has(StoredLock::alerted);
    l.table_lock_decoded = s.has(StoredLock::table_lock_decoded);
    l.first_seen_ms = s.first_seen_ms();
    const std::string_view extra = texts.text(s.extra);
    // group_lock reads record_layout and type, so both must have been copied by now. The first
    // text is the description; names and values then alternate until get_text finds no more.
    if (group_lock(l)) {
        std::size_t at = 0;
        get_text(extra, at, l.text);
        std::string name, value;
        while (get_text(extra, at, name) && get_text(extra, at, value)) l.fields.emplace_back(name, value);
    } else if (s.has(StoredLock::whole_text)) {
        l.text.assign(extra);
    } else {
        if (l.record_layout) l.kind_name.assign(extra);
        write_again(l.text, l, l.table_lock_decoded, l.kind_name);
    }
    return l;
}

// Orders a lock of this snapshot against one of another: negative, zero or positive, zero meaning
// the same lock. The texts are compared by content, because references into two different pools
// say nothing about each other. The order must remain that of finish(), so that two sorted lists
// can be walked side by side.
int Snapshot::compare(std::size_t i, const Snapshot& other, std::size_t j) const {
    const StoredLock& a = locks[i];
    const StoredLock& b = other.locks[j];
    if (const int c = texts.text(a.table).compare(other.texts.text(b.table))) return c;
    if (a.session != b.session) return a.session < b.session ? -1 : 1;
    if (a.slot != b.slot) return a.slot < b.slot ? -1 : 1;
    const bool ra = a.has(StoredLock::record_layout), rb = b.has(StoredLock::record_layout);
    // false sorts before true, so block locks come ahead of record locks, as in the tuple in
    // finish().
    if (ra != rb) return ra < rb ? -1 : 1;
    if (a.type != b.type) return a.type < b.type ? -1 : 1;
    if (a.payload != b.payload) return a.payload < b.payload ? -1 : 1;
    if (a.number != b.number) return a.number < b.number ? -1 : 1;
    return texts.text(a.detail).compare(other.texts.text(b.detail));
}

// Sorting moves the locks, so an index taken before this call no longer names the same one.
void Snapshot::finish() {
    std::sort(tables.begin(), tables.end());
    std::sort(users.begin(), users.end());
    std::sort(locks.begin(), locks.end(), [&](const StoredLock& a, const StoredLock& b) {
        // Within one snapshot: the texts compare by their bytes.
        if (const int c = texts.text(a.table).compare(texts.text(b.table))) return c < 0;
        const auto key = [](const StoredLock& x) {
            return std::make_tuple(x.session, x.slot, x.has(StoredLock::record_layout), x.type, x.payload, x.number);
        };
        if (key(a) != key(b)) return key(a) < key(b);
        return texts.text(a.detail) < texts.text(b.detail);
    });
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
    // The name is copied because the locks that follow are reported without it; lock() takes it
    // from table_, so a table must be announced before its locks.
    table_.assign(name);
    repeat_ = false;
    snap_.tables.emplace_back(name);
}

// With take_ set, each lock is handed over and none is added to the snapshot. lock_ is overwritten
// by the next lock.
void SnapshotSink::keep() {
    if (take_)
        take_(lock_);
    else
        snap_.add(lock_);
}

void SnapshotSink::lock(const model::LockEntry& e) {
    if (repeat_) return;
    // lock_ is reused, so it is reset first; otherwise a number, detail or field of the previous
    // lock could stay and change this one's identity.
    lock_ = Lock();
    Lock& l = lock_;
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
            // Without a decoded entry there is no code or target to trust, so payload and detail
            // keep their defaults and table_lock_decoded stays false, which write_again later
            // passes on.
            if (!e.table_lock_decoded) break;
            l.payload = e.table_lock_code;
            l.table_lock_decoded = true;
            l.detail.assign(e.target);
            break;
        case model::LockKind::group:
            if (e.group) describe_group(l, *e.group);
            keep();
            // A group lock's description was built by describe_group, so it must not reach
            // write_entry_line below, which would add to it.
            return;
        case model::LockKind::unknown: break;
    }
    StringLine line{l.text};
    write_entry_line(line, e);
    keep();
}

void SnapshotSink::record(const model::LockRecord& r) {
    if (!r.listed) return;
    lock_ = Lock();
    Lock& l = lock_;
    l.record_layout = true;
    l.table.assign(r.lock_name);
    l.session = r.session;
    l.type = r.kind_code;
    l.payload = static_cast<std::uint8_t>(r.payload);
    l.user.assign(r.user);
    // The record itself names its user, so no network control file is needed and the lock is not
    // shown as "Unknown".
    l.user_known = true;
    l.kind_name = r.kind_name ? r.kind_name : "UNKNOWN LOCK TYPE";
    switch (r.payload) {
        case model::RecordPayload::table: l.detail.assign(r.table); break;
        case model::RecordPayload::record: l.number = r.record_number; break;
        case model::RecordPayload::family: l.number = r.family; break;
        case model::RecordPayload::unknown:
            l.number = r.size;
            // With an unknown payload the raw bytes become part of the identity, so two such locks
            // of equal size but different content are not taken for one.
            l.detail.assign(reinterpret_cast<const char*>(r.bytes.data), r.bytes.size);
            break;
    }
    StringLine line{l.text};
    write_record_line(line, r);
    keep();
}

void SnapshotSink::end(const model::RunEnd& end) {
    snap_.end = end;
    // Until this point the lists are in the order of arrival; compare() is of use for matching two
    // snapshots only after both have been sorted here.
    snap_.finish();
}

}  // namespace watch
}  // namespace korvane
