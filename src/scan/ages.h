// The repeated scan's ages of locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scan/facts.h"
#include "watch/clock.h"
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
    AgeBook(watch::Clock& clock, std::int64_t alert_ms) : clock_(clock), alert_ms_(alert_ms) {}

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
        if (!s.complete) {
            if (before != last_.end()) now = std::move(before->second);
        } else {
            static const std::vector<Aged> none;
            const std::vector<Aged>& was = before == last_.end() ? none : before->second;
            std::size_t i = 0;
            for (watch::Lock& l : snap_.locks) {
                if (l.spacer()) continue;
                while (i < was.size() && was[i].id.before(l)) ++i;
                const bool known = i < was.size() && was[i].id.same_lock(l);
                now.push_back(Aged{std::move(static_cast<watch::LockId&>(l)), known ? was[i].first_seen_ms : now_});
                if (known) ++i;
            }
        }
        for (const Aged& a : now) {
            const std::int64_t age = now_ - a.first_seen_ms;
            if (age > s.oldest_ms) s.oldest_ms = age;
            if (age >= alert_ms_) ++s.over_alert;
        }
    }

    // After a scan: what it did not find is forgotten.
    void end_scan() {
        std::swap(last_, next_);
        next_.clear();
    }

private:
    struct Aged {
        watch::LockId id;
        std::int64_t first_seen_ms;
    };
    watch::Clock& clock_;
    std::int64_t alert_ms_;
    std::int64_t now_ = 0;
    watch::Snapshot snap_;
    std::map<std::string, std::vector<Aged>> last_, next_;  // by lock file's host path
};

}  // namespace scan
}  // namespace korvane
