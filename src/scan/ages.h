// The repeated scan's ages of locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/control_bytes.h"
#include "scan/facts.h"
#include "watch/clock.h"
#include "watch/events.h"
#include "watch/snapshot.h"

namespace korvane {
namespace scan {

// A lock's identity as the repeated scan keeps it, in 28 bytes: its texts
// (table, detail) by number in its lock file's texts, and the time it was
// first seen.
struct AgedLock {
    std::uint32_t table = 0;   // in the file's texts
    std::uint32_t detail = 0;  // in the file's texts
    std::int32_t number = 0;
    std::int16_t session = 0;
    std::int16_t slot = 0;
    std::uint8_t type = 0;
    std::uint8_t payload = 0;
    bool record_layout = false;
    bool at_least = false;     // there at the first scan, since when not known
    // The time it was first seen (ms on the book's clock), in two halves:
    // the lock is 4-byte aligned.
    std::uint32_t seen_low = 0, seen_high = 0;
    std::int64_t first_seen_ms() const {
        return static_cast<std::int64_t>(std::uint64_t{seen_high} << 32 | seen_low);
    }
    void set_first_seen(std::int64_t ms) {
        const auto u = static_cast<std::uint64_t>(ms);
        seen_low = static_cast<std::uint32_t>(u);
        seen_high = static_cast<std::uint32_t>(u >> 32);
    }
};
static_assert(sizeof(AgedLock) <= 28, "a kept lock in 28 bytes");

// The locks of one lock file the book keeps, sorted by identity.
struct AgedFile {
    TextPool texts;
    std::deque<AgedLock> locks;  // in blocks: no copy of them while they grow
    // With a log: each lock as a log line shows it, by its place in locks:
    // its start (table, session, holder: shared by many locks) and its
    // description, by their numbers in texts.
    std::deque<std::pair<std::uint32_t, std::uint32_t>> log_texts;
    std::string log_text(std::size_t i) const {
        const auto& t = log_texts[i];
        std::string s(texts.text(t.first));
        s += texts.text(t.second);
        return s;
    }
};

// The identities' order of two kept locks, each with its file's texts.
inline int compare_aged(const AgedLock& a, const TextPool& ta, const AgedLock& b, const TextPool& tb) {
    if (const int c = ta.text(a.table).compare(tb.text(b.table))) return c;
    if (a.session != b.session) return a.session < b.session ? -1 : 1;
    if (a.slot != b.slot) return a.slot < b.slot ? -1 : 1;
    if (a.record_layout != b.record_layout) return a.record_layout < b.record_layout ? -1 : 1;
    if (a.type != b.type) return a.type < b.type ? -1 : 1;
    if (a.payload != b.payload) return a.payload < b.payload ? -1 : 1;
    if (a.number != b.number) return a.number < b.number ? -1 : 1;
    return ta.text(a.detail).compare(tb.text(b.detail));
}

// Collects the identities of one read's locks into an AgedFile, one lock
// at a time: the watch's collector makes each lock, which is kept only as
// its identity (and its log text) and then dropped.
class AgeCollector : public model::ReportSink {
public:
    AgeCollector() : inner_(scratch_) {
        inner_.take_locks([this](const watch::Lock& l) { take(l); });
    }
    void begin(AgedFile& into, bool texts) {
        into_ = &into;
        texts_ = texts;
        into.texts.clear();
        into.locks.clear();
        into.log_texts.clear();
        scratch_.clear();
    }
    void lock_file(const model::LockFile& f) override { inner_.lock_file(f); }
    void layout(model::Layout l, std::int64_t s) override { inner_.layout(l, s); }
    void directory_lock() override { inner_.directory_lock(); }
    void net_dir(std::string_view d) override { inner_.net_dir(d); }
    void net_file(const model::NetFile& n) override { inner_.net_file(n); }
    void user_table(const model::UserTable& u) override {
        inner_.user_table(u);
        scratch_.users.clear();
    }
    void begin_tables() override { inner_.begin_tables(); }
    void end_tables() override { inner_.end_tables(); }
    void table(int i, std::string_view n) override {
        inner_.table(i, n);
        scratch_.tables.clear();
    }
    void locks_as(int first) override { inner_.locks_as(first); }
    void listed_before() override { inner_.listed_before(); }
    bool lists_every_table() const override { return inner_.lists_every_table(); }
    void lock(const model::LockEntry& e) override { inner_.lock(e); }
    void table_end() override { inner_.table_end(); }
    void newer_format() override { inner_.newer_format(); }
    void begin_records() override { inner_.begin_records(); }
    void end_records() override { inner_.end_records(); }
    void record(const model::LockRecord& r) override { inner_.record(r); }
    void notice(const model::Damage& d) override { inner_.notice(d); }
    void end(const model::RunEnd& e) override { inner_.end(e); }

private:
    void take(const watch::Lock& l) {
        {
            if (l.spacer()) return;
            AgedLock a;
            a.table = into_->texts.intern(l.table);
            a.detail = into_->texts.intern(l.detail);
            a.number = l.number;
            a.session = l.session;
            a.slot = l.slot;
            a.type = l.type;
            a.payload = l.payload;
            a.record_layout = l.record_layout;
            if (texts_) {
                const std::string text = watch::lock_text(l);
                // The text ends with the lock's description.
                const std::size_t start = text.size() >= l.text.size() ? text.size() - l.text.size() : text.size();
                into_->log_texts.emplace_back(into_->texts.intern(std::string_view(text).substr(0, start)),
                                              into_->texts.intern(std::string_view(text).substr(start)));
            }
            into_->locks.push_back(a);
        }
    }
    watch::Snapshot scratch_;
    watch::SnapshotSink inner_;
    AgedFile* into_ = nullptr;
    bool texts_ = false;
};

// The repeated scan's memory from one scan to the next: for each lock file,
// the identities of its locks (as the watch tells one lock from another)
// with the time each was first seen.  Lock files that went, and the locks
// that went from a lock file, are dropped with the scan that no longer
// finds them; a lock that comes back is a new lock.
class AgeBook {
public:
    // With log, the changes from one scan to the next are appended there as
    // log lines (see scan/log.h), from the second scan on.
    AgeBook(watch::Clock& clock, std::int64_t alert_ms, std::string* log = nullptr)
        : clock_(clock), alert_ms_(alert_ms), log_(log) {}

    watch::Clock& clock() { return clock_; }
    // The locks of one read are collected by the sink this returns.
    model::ReportSink& begin_read() {
        collector_.begin(reading_, log_ != nullptr);
        return collector_;
    }

    void begin_scan() { now_ = clock_.steady_ms(); }

    // Takes the locks of the lock file just read (the snapshot) into the
    // book, and sets its ages.  A lock file not read to its end keeps what
    // the last read that reached its end found.
    void lock_file(LockSummary& s) {
        auto before = last_.find(s.path);
        AgedFile& now = next_[s.path];
        std::vector<std::string>& stale_now = stale_next_[s.path];
        if (before == last_.end() && s.opened && logging()) log_line(watch::log_info, "lock file found: ", s.path, "");
        if (!s.complete) {
            if (before != last_.end()) now = std::move(before->second);
            auto stale_before = stale_last_.find(s.path);
            if (stale_before != stale_last_.end()) stale_now = std::move(stale_before->second);
        } else {
            static const AgedFile none;
            const AgedFile& was = before == last_.end() ? none : before->second;
            AgedFile& read = reading_;
            sort_read(read);
            std::size_t i = 0;
            for (std::size_t k = 0; k < read.locks.size(); ++k) {
                AgedLock& l = read.locks[k];
                while (i < was.locks.size() && compare_aged(was.locks[i], was.texts, l, read.texts) < 0)
                    released(s.path, was, i++);
                const bool known = i < was.locks.size() && compare_aged(was.locks[i], was.texts, l, read.texts) == 0;
                if (!known && logging()) log_line(watch::log_info, "lock taken: ", s.path, read.log_text(k));
                l.set_first_seen(known ? was.locks[i].first_seen_ms() : now_);
                l.at_least = known ? was.locks[i].at_least : !scanned_;
                if (known) ++i;
            }
            while (i < was.locks.size()) released(s.path, was, i++);
            now = std::move(read);
            read = AgedFile();
            if (log_) stale_locks(s, stale_now);
        }
        for (const AgedLock& a : now.locks) {
            const std::int64_t age = now_ - a.first_seen_ms();
            if (age > s.oldest_ms) s.oldest_ms = age;
            if (age >= alert_ms_) ++s.over_alert;
        }
    }

    // A lock file not read again (nothing changed there): its locks and
    // their ages stay as the last scan found them.
    void keep(LockSummary& s) {
        // The entries move from one scan's book to the next's as they are.
        auto node = last_.extract(s.path);
        auto it = node ? next_.insert(std::move(node)).position : next_.try_emplace(s.path).first;
        auto stale_node = stale_last_.extract(s.path);
        if (stale_node) stale_next_.insert(std::move(stale_node));
        for (const AgedLock& a : it->second.locks) {
            const std::int64_t age = now_ - a.first_seen_ms();
            if (age > s.oldest_ms) s.oldest_ms = age;
            if (age >= alert_ms_) ++s.over_alert;
        }
    }

    // Every lock file of the scan before, none read again: the whole book
    // is kept, and the ages renewed.
    template <class Locks>
    void keep_every(Locks& locks) {
        next_ = std::move(last_);
        last_.clear();
        stale_next_ = std::move(stale_last_);
        stale_last_.clear();
        for (LockSummary& s : locks) {
            s.oldest_ms = 0;
            s.over_alert = 0;
            const auto it = next_.find(s.path);
            if (it == next_.end()) continue;
            for (const AgedLock& a : it->second.locks) {
                const std::int64_t age = now_ - a.first_seen_ms();
                if (age > s.oldest_ms) s.oldest_ms = age;
                if (age >= alert_ms_) ++s.over_alert;
            }
        }
    }

    // After a scan: what it did not find is forgotten.
    void end_scan() {
        if (logging()) {
            for (const auto& file : last_) {
                if (next_.count(file.first)) continue;
                log_line(watch::log_info, "lock file gone: ", file.first, "");
                for (std::size_t i = 0; i < file.second.locks.size(); ++i) released(file.first, file.second, i);
            }
        }
        std::swap(last_, next_);
        next_.clear();
        std::swap(stale_last_, stale_next_);
        stale_next_.clear();
        scanned_ = true;
    }

private:
    bool logging() const { return log_ && scanned_; }

    // A read's locks in the identities' order; with a log, their log texts
    // moved alike (an order of places, then each cycle of it followed).
    static void sort_read(AgedFile& read) {
        const auto less = [&](const AgedLock& a, const AgedLock& b) {
            return compare_aged(a, read.texts, b, read.texts) < 0;
        };
        if (read.log_texts.size() != read.locks.size()) {
            std::sort(read.locks.begin(), read.locks.end(), less);
            return;
        }
        std::vector<std::uint32_t> order(read.locks.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return less(read.locks[a], read.locks[b]); });
        // Place i takes what is at order[i]; a place done is marked by order[i] == i.
        for (std::uint32_t i = 0; i < order.size(); ++i) {
            if (order[i] == i) continue;
            const AgedLock lock = read.locks[i];
            const auto text = read.log_texts[i];
            std::uint32_t at = i;
            while (order[at] != i) {
                const std::uint32_t from = order[at];
                read.locks[at] = read.locks[from];
                read.log_texts[at] = read.log_texts[from];
                order[at] = at;
                at = from;
            }
            read.locks[at] = lock;
            read.log_texts[at] = text;
            order[at] = at;
        }
    }

    void log_line(const char* priority, const char* what, const std::string& path, const std::string& text) {
        *log_ += priority;
        *log_ += what;
        append_escaped(*log_, path);
        if (!text.empty()) {
            *log_ += ": ";
            append_escaped(*log_, text);
        }
        *log_ += '\n';
    }

    void released(const std::string& path, const AgedFile& file, std::size_t i) {
        if (!logging()) return;
        const AgedLock& a = file.locks[i];
        const std::int64_t held = (now_ - a.first_seen_ms()) / 1000;
        log_line(watch::log_info, "lock released: ", path,
                 file.log_text(i) + (a.at_least ? "  held at least " : "  held ") + watch::duration_text(held));
    }

    // The stale locks of a lock file read to its end, each as a log line
    // shows it; those that were not stale at the scan before are said.
    void stale_locks(const LockSummary& s, std::vector<std::string>& now) {
        for (const StaleLock& st : s.stale) {
            std::string t = st.table.empty() ? std::string("no table") : "table " + st.table;
            t += ", session " + std::to_string(st.session);
            if (st.slot >= 0) t += ", slot " + std::to_string(st.slot);
            if (!st.user.empty()) t += ", user " + st.user;
            now.push_back(std::move(t));
        }
        std::sort(now.begin(), now.end());
        if (!logging()) return;
        static const std::vector<std::string> none;
        auto before = stale_last_.find(s.path);
        const std::vector<std::string>& was = before == stale_last_.end() ? none : before->second;
        std::vector<std::string> came;
        std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::back_inserter(came));
        for (const std::string& t : came) log_line(watch::log_warning, "lock became stale: ", s.path, t);
    }

    watch::Clock& clock_;
    std::int64_t alert_ms_;
    std::string* log_;
    bool scanned_ = false;  // a scan has ended: changes from now on are logged
    std::int64_t now_ = 0;
    AgeCollector collector_;
    AgedFile reading_;  // the locks of the read under way
    std::map<std::string, AgedFile> last_, next_;  // by lock file's host path
    // The stale locks of each lock file, sorted, as its log lines show them.
    std::map<std::string, std::vector<std::string>> stale_last_, stale_next_;
};

}  // namespace scan
}  // namespace korvane
