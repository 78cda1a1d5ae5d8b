// A snapshot of one read of a lock file for the watch: the identities of
// its locks, its table list and the users of its network control file, in
// a compact form that lives past the read.  Memory is bounded by what the
// file holds; the collector's vectors keep their capacity from one read to
// the next.
#pragma once

#include <cstdint>
#include <cstddef>
#include <iterator>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text_pool.h"
#include "model/report_sink.h"

namespace korvane {
namespace watch {

// A lock's identity: its table, session, slot, layout and kind, and the
// kind's own fields: the record number (or family, or spacer size), the
// table-lock kind and target, the group lock's key bytes.  The holder's name
// and the description follow from the read and are not part of it.  The
// repeated scan keeps these alone, with the time each was first seen.
struct LockId {
    std::string table;
    std::int16_t session = 0;
    std::int16_t slot = 0;         // block format; 0 in the record format
    bool record_layout = false;
    std::uint8_t type = 0;         // the lock type, or the record's kind code
    std::uint8_t payload = 0;      // the record format's payload; the table lock's kind byte
    std::int32_t number = 0;       // record number, family, spacer size
    std::string detail;            // table-lock target, key bytes, the record's table

    bool same_lock(const LockId& o) const;
    bool spacer() const;                 // a block's spacer: no lock at all
};

// One lock of a snapshot: its identity, and what an event line shows.
struct Lock : LockId {
    // Shown.
    std::string user;              // the holder's name; empty with user_known false when none
    bool user_known = false;
    bool stale_known = false;      // a user table was there to look the holder up in
    std::string text;              // the lock as an event line describes it
    // A decoded group lock's fields: name and value as the event line shows them.
    std::vector<std::pair<std::string, std::string>> fields;
    // How the description was written, for a snapshot to write it again.
    bool table_lock_decoded = false;  // a table lock's kind and target were read
    std::string kind_name;            // a lock record's kind as the description names it

    // Bookkeeping of the watch, carried from snapshot to snapshot.
    std::int64_t first_seen_ms = 0;
    bool age_at_least = false;     // first seen when the watch could not know since when
    bool alerted = false;
};

struct User {
    std::int16_t slot = 0;
    std::int16_t session = 0;
    std::string name;
    bool operator==(const User& o) const { return slot == o.slot && session == o.session && name == o.name; }
    bool operator<(const User& o) const;
};

// A lock as a snapshot keeps it, in 32 bytes all told: its identity's texts
// by number in the snapshot's texts, its numbers, and the watch's
// bookkeeping.  The description is not kept: Snapshot::lock() writes it
// again from the identity when an event shows the lock.  What the identity
// does not hold is kept as one text that locks share: a group lock's
// description and fields, a lock record's kind name, and, for a lock whose
// description the identity does not give back, the description itself.
struct StoredLock {
    std::uint32_t table = 0, detail = 0, user = 0;
    std::uint32_t extra = 0;  // see above; 0 when nothing
    std::int32_t number = 0;
    std::int16_t session = 0;
    std::int16_t slot = 0;
    std::uint8_t type = 0;
    std::uint8_t payload = 0;
    // The flags below, and the top bits of first_seen_ms above them.
    std::uint16_t bits = 0;
    std::uint32_t seen_low = 0;  // first_seen_ms's low 32 bits
    enum : std::uint16_t {
        record_layout = 1,
        user_known = 2,
        stale_known = 4,
        age_at_least = 8,
        alerted = 16,
        table_lock_decoded = 32,  // a table lock's kind and target were read
        whole_text = 64,          // extra is the description
    };
    static constexpr int flag_bits = 7;
    // first_seen_ms in flag_bits fewer than 48 bits, signed: past 34 years
    // of milliseconds either way it is held at the bound.
    static constexpr int seen_bits = 48 - flag_bits;
    static constexpr std::uint32_t flag_mask = (1u << flag_bits) - 1;
    static constexpr std::int64_t seen_most = (std::int64_t{1} << (seen_bits - 1)) - 1;
    bool has(std::uint16_t f) const { return (bits & f) != 0; }
    void set(std::uint16_t f, bool on) { bits = static_cast<std::uint16_t>(on ? bits | f : bits & ~f); }
    std::int64_t first_seen_ms() const {
        const std::uint64_t u = std::uint64_t{static_cast<std::uint16_t>(bits >> flag_bits)} << 32 | seen_low;
        // Sign-extended from seen_bits.
        const std::uint64_t sign = std::uint64_t{1} << (seen_bits - 1);
        return static_cast<std::int64_t>(u ^ sign) - static_cast<std::int64_t>(sign);
    }
    void set_first_seen(std::int64_t ms) {
        ms = ms > seen_most ? seen_most : ms < -seen_most - 1 ? -seen_most - 1 : ms;
        const auto u = static_cast<std::uint64_t>(ms);
        seen_low = static_cast<std::uint32_t>(u);
        const auto high = static_cast<std::uint32_t>((u >> 32) & ((1u << (16 - flag_bits)) - 1));
        bits = static_cast<std::uint16_t>((std::uint32_t{bits} & flag_mask) | high << flag_bits);
    }
    // The age's bookkeeping of another lock: first seen, at least, alerted.
    void carry_age(const StoredLock& was) {
        seen_low = was.seen_low;
        const std::uint32_t age_mask = ~flag_mask | std::uint32_t{age_at_least} | std::uint32_t{alerted};
        bits = static_cast<std::uint16_t>((std::uint32_t{bits} & ~age_mask) | (std::uint32_t{was.bits} & age_mask));
    }
};

static_assert(sizeof(StoredLock) <= 32, "a snapshot's lock in 32 bytes");

// A snapshot's locks: in chunks of a fixed count, each one allocation, so
// that what a lock costs is its 32 bytes (a deque's small blocks each pay
// the allocator's header), and none is moved as the store grows.
class LockStore {
public:
    static constexpr std::size_t chunk_locks = std::size_t{1} << 14;  // 512 KiB a chunk

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    StoredLock& operator[](std::size_t i) { return chunks_[i / chunk_locks][i % chunk_locks]; }
    const StoredLock& operator[](std::size_t i) const { return chunks_[i / chunk_locks][i % chunk_locks]; }
    void push_back(const StoredLock& l) {
        if (size_ == chunks_.size() * chunk_locks) chunks_.emplace_back(new StoredLock[chunk_locks]);
        (*this)[size_++] = l;
    }
    // Every chunk given back.
    void clear() {
        chunks_.clear();
        chunks_.shrink_to_fit();
        size_ = 0;
    }

    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = StoredLock;
        using difference_type = std::ptrdiff_t;
        using pointer = StoredLock*;
        using reference = StoredLock&;
        iterator() = default;
        iterator(LockStore* s, std::size_t i) : s_(s), i_(static_cast<difference_type>(i)) {}
        reference operator*() const { return (*s_)[static_cast<std::size_t>(i_)]; }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }
        iterator& operator++() { ++i_; return *this; }
        iterator& operator--() { --i_; return *this; }
        iterator operator++(int) { iterator t = *this; ++i_; return t; }
        iterator operator--(int) { iterator t = *this; --i_; return t; }
        iterator& operator+=(difference_type n) { i_ += n; return *this; }
        iterator& operator-=(difference_type n) { i_ -= n; return *this; }
        friend iterator operator+(iterator a, difference_type n) { return a += n; }
        friend iterator operator+(difference_type n, iterator a) { return a += n; }
        friend iterator operator-(iterator a, difference_type n) { return a -= n; }
        friend difference_type operator-(const iterator& a, const iterator& b) { return a.i_ - b.i_; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }
        friend bool operator!=(const iterator& a, const iterator& b) { return a.i_ != b.i_; }
        friend bool operator<(const iterator& a, const iterator& b) { return a.i_ < b.i_; }
        friend bool operator>(const iterator& a, const iterator& b) { return a.i_ > b.i_; }
        friend bool operator<=(const iterator& a, const iterator& b) { return a.i_ <= b.i_; }
        friend bool operator>=(const iterator& a, const iterator& b) { return a.i_ >= b.i_; }

    private:
        LockStore* s_ = nullptr;
        difference_type i_ = 0;
    };
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, size_); }

private:
    std::vector<std::unique_ptr<StoredLock[]>> chunks_;
    std::size_t size_ = 0;
};

struct Snapshot {
    std::string dos_path;
    std::string host_path;
    std::string net_host_path;  // the network control file that opened, when one did
    model::Layout layout = model::Layout::block;
    bool directory_lock = false;
    bool users_loaded = false;
    std::vector<std::string> tables;  // sorted
    std::vector<User> users;          // sorted; those logged in (a name and a session)
    LockStore locks;                  // sorted by identity
    TextPool texts;                   // the locks' texts
    model::RunEnd end;

private:
    std::string again_;  // a description written again, to compare with the read's
public:

    void clear();
    void add(const Lock& l);
    Lock lock(std::size_t i) const;
    // The identities' order of a lock of this snapshot and one of another.
    int compare(std::size_t i, const Snapshot& other, std::size_t j) const;
    // Sorts the lists once a read has ended.
    void finish();
};

// The printer that collects a snapshot.
class SnapshotSink : public model::ReportSink {
public:
    explicit SnapshotSink(Snapshot& into) : snap_(into) {}
    // Each lock handed to take instead of kept in the snapshot.
    void take_locks(std::function<void(const Lock&)> take) { take_ = std::move(take); }

    void lock_file(const model::LockFile& file) override;
    void layout(model::Layout layout, std::int64_t size) override;
    void directory_lock() override;
    void net_dir(std::string_view) override {}
    void net_file(const model::NetFile& net) override { snap_.net_host_path = net.host_path; }
    void user_table(const model::UserTable& users) override;
    void begin_tables() override {}
    void end_tables() override {}
    void table(int index, std::string_view name) override;
    // A shared lock block's locks are the first table's: repeats are passed over.
    void locks_as(int) override { repeat_ = true; }
    void listed_before() override { repeat_ = true; }
    bool lists_every_table() const override { return false; }
    void lock(const model::LockEntry& entry) override;
    void table_end() override {}
    void newer_format() override {}
    void begin_records() override {}
    void end_records() override {}
    void record(const model::LockRecord& record) override;
    void notice(const model::Damage&) override {}
    void end(const model::RunEnd& end) override;

private:
    void keep();
    Snapshot& snap_;
    Lock lock_;  // the lock being made
    std::function<void(const Lock&)> take_;
    std::string table_;
    bool repeat_ = false;  // the table's locks are an earlier table's
};

// Hands every fact to two printers: the first report of a watch is
// printed and collected in one read.
class TeeSink : public model::ReportSink {
public:
    TeeSink(model::ReportSink& a, model::ReportSink& b) : a_(a), b_(b) {}
    void lock_file(const model::LockFile& f) override { a_.lock_file(f); b_.lock_file(f); }
    void layout(model::Layout l, std::int64_t s) override { a_.layout(l, s); b_.layout(l, s); }
    void directory_lock() override { a_.directory_lock(); b_.directory_lock(); }
    void net_dir(std::string_view d) override { a_.net_dir(d); b_.net_dir(d); }
    void net_file(const model::NetFile& n) override { a_.net_file(n); b_.net_file(n); }
    void user_table(const model::UserTable& u) override { a_.user_table(u); b_.user_table(u); }
    void begin_tables() override { a_.begin_tables(); b_.begin_tables(); }
    void end_tables() override { a_.end_tables(); b_.end_tables(); }
    void table(int i, std::string_view n) override { a_.table(i, n); b_.table(i, n); }
    void locks_as(int first) override { a_.locks_as(first); b_.locks_as(first); }
    void listed_before() override { a_.listed_before(); b_.listed_before(); }
    bool lists_every_table() const override { return a_.lists_every_table() || b_.lists_every_table(); }
    void lock(const model::LockEntry& e) override { a_.lock(e); b_.lock(e); }
    void table_end() override { a_.table_end(); b_.table_end(); }
    void newer_format() override { a_.newer_format(); b_.newer_format(); }
    void begin_records() override { a_.begin_records(); b_.begin_records(); }
    void end_records() override { a_.end_records(); b_.end_records(); }
    void record(const model::LockRecord& r) override { a_.record(r); b_.record(r); }
    void notice(const model::Damage& d) override { a_.notice(d); b_.notice(d); }
    void end(const model::RunEnd& e) override { a_.end(e); b_.end(e); }

private:
    model::ReportSink& a_;
    model::ReportSink& b_;
};

}  // namespace watch
}  // namespace korvane
