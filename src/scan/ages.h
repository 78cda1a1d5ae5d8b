// The repeated scan's ages of locks.
#pragma once

#include <algorithm>
#include <cstdint>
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
    // The locks of one read are collected here.
    watch::Snapshot& snapshot() { return snap_; }

    void begin_scan() { now_ = clock_.steady_ms(); }

    // Takes the locks of the lock file just read (the snapshot) into the
    // book, and sets its ages.  A lock file not read to its end keeps what
    // the last read that reached its end found.
    void lock_file(LockSummary& s) {
        auto before = last_.find(s.path);
        std::vector<Aged>& now = next_[s.path];
        std::vector<std::string>& stale_now = stale_next_[s.path];
        if (before == last_.end() && s.opened && logging()) log_line(watch::log_info, "lock file found: ", s.path, "");
        if (!s.complete) {
            if (before != last_.end()) now = std::move(before->second);
            auto stale_before = stale_last_.find(s.path);
            if (stale_before != stale_last_.end()) stale_now = std::move(stale_before->second);
        } else {
            static const std::vector<Aged> none;
            const std::vector<Aged>& was = before == last_.end() ? none : before->second;
            std::size_t i = 0;
            for (watch::Lock& l : snap_.locks) {
                if (l.spacer()) continue;
                while (i < was.size() && was[i].id.before(l)) released(s.path, was[i++]);
                const bool known = i < was.size() && was[i].id.same_lock(l);
                std::string text = log_ ? watch::lock_text(l) : std::string();
                if (!known && logging()) log_line(watch::log_info, "lock taken: ", s.path, text);
                now.push_back(Aged{std::move(static_cast<watch::LockId&>(l)), known ? was[i].first_seen_ms : now_,
                                   std::move(text), known ? was[i].at_least : !scanned_});
                if (known) ++i;
            }
            while (i < was.size()) released(s.path, was[i++]);
            if (log_) stale_locks(s, stale_now);
        }
        for (const Aged& a : now) {
            const std::int64_t age = now_ - a.first_seen_ms;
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
        for (const Aged& a : it->second) {
            const std::int64_t age = now_ - a.first_seen_ms;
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
            for (const Aged& a : it->second) {
                const std::int64_t age = now_ - a.first_seen_ms;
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
                for (const Aged& a : file.second) released(file.first, a);
            }
        }
        std::swap(last_, next_);
        next_.clear();
        std::swap(stale_last_, stale_next_);
        stale_next_.clear();
        scanned_ = true;
    }

private:
    struct Aged {
        watch::LockId id;
        std::int64_t first_seen_ms;
        std::string text;  // as a log line shows it; only with a log
        bool at_least;     // there at the first scan, since when not known
    };

    bool logging() const { return log_ && scanned_; }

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

    void released(const std::string& path, const Aged& a) {
        if (!logging()) return;
        const std::int64_t held = (now_ - a.first_seen_ms) / 1000;
        log_line(watch::log_info, "lock released: ", path,
                 a.text + (a.at_least ? "  held at least " : "  held ") + watch::duration_text(held));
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
    watch::Snapshot snap_;
    std::map<std::string, std::vector<Aged>> last_, next_;  // by lock file's host path
    // The stale locks of each lock file, sorted, as its log lines show them.
    std::map<std::string, std::vector<std::string>> stale_last_, stale_next_;
};

}  // namespace scan
}  // namespace korvane
