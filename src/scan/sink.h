// The printer the readers feed while the scan reads a lock file: it keeps
// the lock file's summary (its counts by kind and table, the stale locks,
// the users of its network control file) and, for --locks, each lock's
// facts.  Only the walk (walk.cpp) includes it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/hex.h"
#include "model/lock_text.h"
#include "model/reader.h"
#include "netfile/netfile.h"
#include "scan/facts.h"

namespace korvane {
namespace scan_walk {

using scan::Kind;

// Spacers are not counted: the walk passes them over.
inline Kind kind_of(model::LockKind kind) { return model::lock_kind_row(kind).counted; }

inline Kind kind_of(model::RecordPayload payload) {
    switch (payload) {
        case model::RecordPayload::table: return Kind::table;
        case model::RecordPayload::record: return Kind::record;
        case model::RecordPayload::family: return Kind::family;
        case model::RecordPayload::unknown: return Kind::unknown;
    }
    return Kind::unknown;
}


// The printer the readers feed during a scan: it keeps counts and the few
// facts the summary lists, and the users of the network control file.
class ScanSink : public model::ReportSink {
public:
    ScanSink(scan::Scan& scan, scan::LockSummary& summary, std::vector<scan::User>& users, std::string& net_file)
        : scan_(scan), s_(summary), users_(users), net_file_(net_file) {}

    void lock_file(const model::LockFile&) override {}
    void layout(model::Layout layout, std::int64_t size) override {
        s_.layout = layout;
        s_.layout_known = true;
        s_.size = size;
    }
    void directory_lock() override { s_.directory_lock = true; }
    void net_dir(std::string_view dir) override {
        s_.net_dir = &*scan_.texts.emplace(dir).first;
        // The record format's reader takes no users; the scan loads them
        // after the read (load_users()) to tell stale locks, except for the stub.
        wants_users_ = s_.layout == model::Layout::record && !dir.empty() && dir != newer_format_text;
    }
    void net_file(const model::NetFile& net) override {
        if (net.state != model::NetFile::State::not_found) net_file_ = net.path;
    }
    void user_table(const model::UserTable& users) override {
        s_.users_known = true;
        users_.clear();
        for (const model::UserSlot& slot : users.slots)
            if (slot.name[0] != '\0' || slot.session_number != 0)
                users_.push_back(scan::User{slot.slot_number, slot.session_number, slot.name});
    }
    void begin_tables() override {}
    void end_tables() override {}
    void table(int index, std::string_view name) override {
        table_ = std::string(name);
        index_ = index;
        repeat_ = false;
    }
    // A table that names an earlier table's lock block is listed with that
    // table's place in the list when the block holds locks; the locks are
    // counted once, under the first table, and repeats are passed over.
    void locks_as(int first) override {
        repeat_ = true;
        const auto listed = listed_at_.find(first);
        if (listed == listed_at_.end()) return;
        const std::size_t here = table_at(table_);
        scan::TableLocks& t = s_.tables[here];
        if (here != listed->second && t.locks_as < 0) t.locks_as = static_cast<std::int32_t>(listed->second);
    }
    void listed_before() override { repeat_ = true; }
    bool lists_every_table() const override { return false; }
    void lock(const model::LockEntry& e) override {
        if (repeat_ || e.kind == model::LockKind::spacer) return;
        const Kind kind = kind_of(e.kind);
        listed_at_.emplace(index_, add(kind, table_));
        if (e.users_known && e.user == nullptr) stale(table_, e.session, e.slot, {});
        if (scan_.collect_locks) collect(e, kind);
    }
    void table_end() override {}
    void newer_format() override { s_.stub = true; }
    void begin_records() override {}
    void end_records() override {}
    void record(const model::LockRecord& r) override {
        const Kind kind = kind_of(r.payload);
        add(kind, r.table);
        if (wants_users_) held_.push_back(Held{std::string(r.table), r.session, std::string(r.user)});
        if (scan_.collect_locks) collect(r, kind);
    }
    // The walk says when the header counts more blocks than the file holds,
    // and when tables share lock blocks.
    void notice(const model::Damage& d) override {
        if (d.what == model::Damage::What::cut_short) cut_short_ = d.text;
        if (d.what == model::Damage::What::lock_blocks_shared) s_.notices.push_back(d.text);
    }
    void end(const model::RunEnd&) override {}
    const std::string& cut_short() const { return cut_short_; }

    // After the read, also one that failed part-way: the users of a record
    // file's network control file, and which of the records read no user holds.
    void load_users(model::Neighbours& neighbours) {
        if (!wants_users_) return;
        model::UserTable users;
        model::NetFile net;
        load_user_table(neighbours, *s_.net_dir, users, net);
        net_file(net);
        if (!users.loaded) return;
        user_table(users);
        for (std::size_t i = 0; i < held_.size(); ++i) {
            const Held& r = held_[i];
            const bool held = std::any_of(users_.begin(), users_.end(), [&](const scan::User& u) {
                return u.in_use() && u.session == r.session && !u.name.empty();
            });
            if (!held) stale(r.table, r.session, -1, r.user);
            if (scan_.collect_locks) scan_.lock_list.facts[first_fact_ + i].set_stale(held ? scan::Stale::no : scan::Stale::yes);
        }
    }

private:
    void collect(const model::LockEntry& e, Kind kind) {
        const scan::Stale stale = !e.users_known ? scan::Stale::unknown : e.user ? scan::Stale::no : scan::Stale::yes;
        scan::LockList& list = scan_.lock_list;
        scan::LockFact& l = list.add(index_of_file_, table_, e.user ? std::string_view(e.user) : std::string_view(),
                                     e.user != nullptr, kind, stale, e.session, e.slot);
        switch (e.kind) {
            case model::LockKind::prevent_record:
            case model::LockKind::record: l.set_number(e.record_number); break;
            case model::LockKind::table:
                if (e.table_lock_decoded) list.set_what(l, e.target);
                break;
            case model::LockKind::group:
                if (e.group) list.set_what(l, key_values(*e.group));
                break;
            case model::LockKind::spacer:
            case model::LockKind::unknown: break;
        }
    }
    void collect(const model::LockRecord& r, Kind kind) {
        if (!seen_record_) {
            seen_record_ = true;
            first_fact_ = scan_.lock_list.size();
        }
        scan::LockList& list = scan_.lock_list;
        scan::LockFact& l = list.add(index_of_file_, r.table, r.user, true, kind, scan::Stale::unknown, r.session, -1);
        switch (r.payload) {
            case model::RecordPayload::table: list.set_what(l, r.table); break;
            case model::RecordPayload::record: l.set_number(r.record_number); break;
            case model::RecordPayload::family: l.set_number(r.family); break;
            case model::RecordPayload::unknown: break;
        }
    }
    // A group lock's key values, joined by commas; the key's bytes in hex
    // when the table's header does not name its fields.
    static std::string key_values(const model::GroupLock& g) {
        std::string s;
        if (g.table != model::GroupLock::Table::decoded) {
            const std::size_t n =
                g.key_length > 0 ? std::min<std::size_t>(static_cast<std::size_t>(g.key_length), g.key.size) : 0;
            for (std::size_t i = 0; i < n; ++i) append_hex2(s, g.key.u8(i));
            return s;
        }
        for (const model::KeyField& f : g.fields) {
            if (!s.empty()) s += ',';
            s += key_value_line(f);
        }
        return s;
    }
    // The place of a table's counts, found by name or added.
    std::size_t table_at(const std::string& name) {
        const auto found = by_name_.try_emplace(name, s_.tables.size());
        if (found.second) s_.tables.push_back(scan::TableLocks{name, {}, 0});
        return found.first->second;
    }
    // Adds one lock to the counts; the place of its table's.
    std::size_t add(Kind kind, std::string_view table) {
        ++s_.by_kind[static_cast<std::size_t>(kind)];
        ++s_.locks;
        const std::size_t at = table_at(std::string(table));
        scan::TableLocks& t = s_.tables[at];
        ++t.by_kind[static_cast<std::size_t>(kind)];
        ++t.total;
        return at;
    }
    void stale(std::string_view table, std::int16_t session, std::int16_t slot, std::string_view user) {
        ++s_.stale_count;
        s_.stale.push_back(scan::StaleLock{std::string(table), session, slot, std::string(user)});
    }

    // A record, as far as telling whether a user holds it.
    struct Held {
        std::string table;
        std::int16_t session;
        std::string user;
    };
    scan::Scan& scan_;
    scan::LockSummary& s_;
    std::vector<scan::User>& users_;
    std::string& net_file_;  // the DOS path of the network control file that opened
    std::string table_;
    int index_ = 0;         // the table's place in the table list
    bool repeat_ = false;   // its locks are an earlier table's
    std::unordered_map<std::string, std::size_t> by_name_;  // places in s_.tables
    std::unordered_map<int, std::size_t> listed_at_;        // table-list place to place in s_.tables
    std::string cut_short_;
    bool wants_users_ = false;  // a record file whose users are loaded after the read
    std::vector<Held> held_;    // its records
    bool seen_record_ = false;
    std::size_t first_fact_ = 0;  // the place in Scan::lock_list of its first record's fact
    // The lock file's place in Scan::locks: the last found, being read.
    std::uint32_t index_of_file_ = static_cast<std::uint32_t>(scan_.locks.size() - 1);
};

}  // namespace scan_walk
}  // namespace korvane
