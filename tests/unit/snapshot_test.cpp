// The watch's snapshot: a lock kept in 32 bytes gives back the very lock the
// read made, its description and a group lock's fields with it, and its age.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "watch/snapshot.h"

using korvane::ByteView;
using korvane::watch::Lock;
using korvane::watch::Snapshot;
using korvane::watch::SnapshotSink;
using korvane::watch::StoredLock;
namespace model = korvane::model;

namespace {

void expect_same(const Lock& a, const Lock& b, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(a.same_lock(b));
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.fields, b.fields);
    EXPECT_EQ(a.user, b.user);
    EXPECT_EQ(a.user_known, b.user_known);
    EXPECT_EQ(a.stale_known, b.stale_known);
}

model::LockEntry entry(std::uint8_t type, std::int16_t session) {
    model::LockEntry e;
    e.type = type;
    e.kind = model::lock_kind(type);
    e.session = session;
    e.slot = 2;
    e.size = 12;
    return e;
}

// Every type byte of a kind.
std::vector<std::uint8_t> types_of(model::LockKind kind) {
    std::vector<std::uint8_t> t;
    for (int type = 0; type < 256; ++type)
        if (model::lock_kind(static_cast<std::uint8_t>(type)) == kind) t.push_back(static_cast<std::uint8_t>(type));
    return t;
}

}  // namespace

// Every kind of lock of both formats, through the sink: the lock the read
// hands over and the one the snapshot gives back are the same, bytes and all.
TEST(WatchSnapshot, EveryLockComesBackAsTheReadMadeIt) {
    static const char alice[] = "ALICE";
    const std::uint8_t key[] = {0x41, 0x00, 0xFF, 0x07};
    model::KeyField field;
    field.name = "Name";
    field.text = "Smith   ";
    model::KeyField dumped;
    dumped.name = "When\x01";
    dumped.value = ByteView(key, sizeof key);
    dumped.size = 3;
    dumped.dumped = true;
    const model::KeyField decoded_fields[] = {field, dumped};

    std::vector<model::LockEntry> entries;
    std::vector<model::GroupLock> groups(4);
    const auto add = [&](model::LockEntry e) { entries.push_back(e); };
    {
        model::LockEntry e = entry(0x00, 1);  // whatever 0x00 is, as the read sees it
        add(e);
    }
    for (std::uint8_t type = 0; type < 0xFF; type += 17) add(entry(type, 3));
    for (const std::uint8_t type : types_of(model::LockKind::spacer))
        for (const int size : {0, 40, 65535}) {
            model::LockEntry e = entry(type, 4);
            e.size = static_cast<std::uint16_t>(size);
            add(e);
        }
    for (const auto kind : {model::LockKind::record, model::LockKind::prevent_record})
        for (const std::uint8_t type : types_of(kind))
            for (const std::int32_t n : {0, 1, 42, -7, 2147483647}) {
                model::LockEntry e = entry(type, 5);
                e.record_number = n;
                add(e);
            }
    // Table locks: a known kind on a target, a kind not known, one not decoded.
    for (const int code : {0x53, 0x67, 0x99, 0x00, -1}) {
        for (const std::uint8_t type : types_of(model::LockKind::table)) {
            model::LockEntry e = entry(type, 6);
            if (code >= 0) {
                e.table_lock_decoded = true;
                e.table_lock_code = static_cast<std::uint8_t>(code);
                e.table_lock = model::table_lock_kind(e.table_lock_code);
                e.target = "CUST\xE9R";
            }
            e.user = alice;
            e.users_known = true;
            add(e);
        }
    }
    // Group locks: header decoded (with fields, without), not there, not readable.
    groups[0].table = model::GroupLock::Table::decoded;
    groups[0].fields.first = decoded_fields;
    groups[0].fields.count = 2;
    groups[1].table = model::GroupLock::Table::decoded;
    groups[2].table = model::GroupLock::Table::not_available;
    groups[3].table = model::GroupLock::Table::read_error;
    for (model::GroupLock& g : groups) {
        g.key = ByteView(key, sizeof key);
        g.key_length = 3;
        for (const std::uint8_t type : types_of(model::LockKind::group)) {
            model::LockEntry e = entry(type, 7);
            e.group = &g;
            add(e);
        }
    }
    // Lock records of every payload, kinds known and not.
    std::vector<model::LockRecord> records;
    for (const auto payload : {model::RecordPayload::table, model::RecordPayload::record,
                               model::RecordPayload::family, model::RecordPayload::unknown}) {
        for (const char* kind : {"WL", "PFL & PWL", static_cast<const char*>(nullptr)}) {
            model::LockRecord r;
            r.lock_name = "PARADOX";
            r.kind_code = kind ? 0x67 : 0x21;
            r.kind_name = kind;
            r.session = 9;
            r.user = "BOB";
            r.payload = payload;
            r.table = "ORDERS";
            r.record_number = 123456;
            r.family = 3;
            r.size = 0x1A;
            r.bytes = ByteView(key, sizeof key);
            records.push_back(r);
        }
    }

    std::vector<Lock> read;
    Snapshot snap;
    {
        SnapshotSink taker(snap);
        taker.take_locks([&](const Lock& l) { read.push_back(l); });
        SnapshotSink keeper(snap);
        for (SnapshotSink* sink : {&taker, &keeper}) {
            sink->table(0, "CUSTOMER");
            for (const model::LockEntry& e : entries) sink->lock(e);
            for (const model::LockRecord& r : records) sink->record(r);
        }
    }
    ASSERT_EQ(snap.locks.size(), read.size());
    ASSERT_EQ(read.size(), entries.size() + records.size());
    for (const auto kind : {model::LockKind::spacer, model::LockKind::record, model::LockKind::table,
                            model::LockKind::group, model::LockKind::unknown})
        EXPECT_FALSE(types_of(kind).empty());
    for (std::size_t i = 0; i < read.size(); ++i) {
        expect_same(snap.lock(i), read[i], "lock " + std::to_string(i) + ": " + read[i].text);
        // Written again from the identity, not kept.
        EXPECT_FALSE(snap.locks[i].has(StoredLock::whole_text)) << read[i].text;
    }
    // The group lock with fields, as the event line shows it.
    bool fields_seen = false;
    for (const Lock& l : read)
        if (l.fields.size() == 2) {
            fields_seen = true;
            EXPECT_EQ(l.fields[0].second, "Smith");
            EXPECT_EQ(l.fields[1].first, "When\x01");
            EXPECT_EQ(l.fields[1].second, "41 00 FF");
        }
    EXPECT_TRUE(fields_seen);
}

// A description the identity does not give back is kept as it is; many
// locks of one description share it.
TEST(WatchSnapshot, DescriptionsNotWrittenAgainAreKeptOnce) {
    Snapshot snap;
    Lock l;
    l.table = "T";
    l.type = 0x40;
    l.text = "a description of its own \x01\xFF";
    for (int n = 0; n < 100; ++n) {
        l.number = n;
        snap.add(l);
    }
    l.record_layout = true;
    l.kind_name = "WL";
    l.payload = static_cast<std::uint8_t>(model::RecordPayload::record);
    l.text = "WL on record 5";
    l.number = 5;
    snap.add(l);
    ASSERT_EQ(snap.locks.size(), 101u);
    EXPECT_EQ(snap.lock(7).text, "a description of its own \x01\xFF");
    EXPECT_EQ(snap.lock(7).number, 7);
    EXPECT_EQ(snap.lock(100).text, "WL on record 5");
    // "", "T", the description, "WL": one text each.
    EXPECT_EQ(snap.texts.size(), 4u);
}

// A lock's first sight, from the watch's start: kept as it is within 34
// years either way, held at the bound past them; the age carried from one
// snapshot's lock to the next leaves the other's own flags alone.
TEST(WatchSnapshot, FirstSeenKeptInTheLocksOwnBits) {
    const std::int64_t most = (std::int64_t{1} << 40) - 1;
    const struct {
        std::int64_t ms, kept;
    } cases[] = {
        {0, 0}, {1, 1}, {-1, -1}, {4294967296LL, 4294967296LL}, {most, most}, {-most - 1, -most - 1},
        {most + 1, most}, {INT64_MAX, most}, {INT64_MIN, -most - 1},
    };
    for (const auto& c : cases) {
        StoredLock s;
        s.set(StoredLock::user_known, true);
        s.set(StoredLock::whole_text, true);
        s.set_first_seen(c.ms);
        EXPECT_EQ(s.first_seen_ms(), c.kept) << c.ms;
        EXPECT_TRUE(s.has(StoredLock::user_known) && s.has(StoredLock::whole_text)) << c.ms;
        EXPECT_FALSE(s.has(StoredLock::alerted)) << c.ms;

        StoredLock was;
        was.set_first_seen(c.ms);
        was.set(StoredLock::alerted, true);
        StoredLock is;
        is.set(StoredLock::record_layout, true);
        is.set(StoredLock::age_at_least, true);
        is.carry_age(was);
        EXPECT_EQ(is.first_seen_ms(), c.kept) << c.ms;
        EXPECT_TRUE(is.has(StoredLock::alerted) && is.has(StoredLock::record_layout)) << c.ms;
        EXPECT_FALSE(is.has(StoredLock::age_at_least)) << c.ms;
    }
    static_assert(sizeof(StoredLock) <= 32, "a lock in 32 bytes");
}
