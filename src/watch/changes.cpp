/*
 * Decides which directories must be read again, from change notifications where there are some and
 * by reading at every interval where there are none. watch() puts a directory under notification
 * or among the polled ones, wait_until() waits and has take() record what changed, must_read()
 * answers from those records, and forget() clears them for the next round. by_dir_ and by_id_ hold
 * the same watches from both sides and must change together.
 */
#include "watch/changes.h"

#include "common/dos_text.h"
#include "common/control_bytes.h"

namespace korvane {
namespace watch {

// Case does not matter. The length test spares names of other lengths the upper-case copy.
bool notable_name(const std::string& name) {
    if (name.size() != 11 && name.size() != 12) return false;
    const std::string upper = ascii_upper(name);
    return upper == "PDOXUSRS.LCK" || upper == "PARADOX.LCK" || upper == "PDOXUSRS.NET";
}

std::string directory_of(const std::string& host_path) {
#ifdef _WIN32
    const std::size_t sep = host_path.find_last_of("\\/");
#else
    const std::size_t sep = host_path.rfind('/');
#endif
    if (sep == std::string::npos) return std::string();
    // A file in the root keeps the separator: "/x" gives "/", while "/srv/x" gives "/srv".
    return sep == 0 ? host_path.substr(0, 1) : host_path.substr(0, sep);
}

Changes::Changes(Clock& clock, std::FILE* err, const char* mark)
    : clock_(clock), err_(err), mark_(mark), notifier_(clock.notifier()) {
    if (!notifier_) {
        const std::string why = clock.notifier_failure();
        if (!why.empty())
            say("none", "no change notifications (" + why + "): every directory is read at every interval");
    }
}

Changes::~Changes() {
    if (!notifier_) return;
    for (const auto& d : by_dir_) notifier_->remove(d.second);
}

void Changes::say(const std::string& key, const std::string& line) {
    // Each key is said once in the object's life, so a condition met at every interval does not
    // fill the output.
    if (!said_.insert(key).second) return;
    std::string text = "korvane: ";
    append_escaped(text, line);
    std::fprintf(err_, "%s%s\n", mark_, text.c_str());
    std::fflush(err_);
}

bool Changes::watch(const std::string& dir) {
    if (!notifier_) return false;
    if (by_dir_.count(dir)) return true;
    // Nothing here takes a directory out of polled_, so add() is not tried again for it.
    if (polled_.count(dir)) return false;
    const platform::WatchAdded a = notifier_->add(dir);
    using R = platform::WatchAdded::Result;
    switch (a.result) {
        case R::added:
            by_dir_.emplace(dir, a.id);
            by_id_.emplace(a.id, dir);
            return true;
        case R::remote:
            // Added, but blind to changes made elsewhere: it is not kept.
            notifier_->remove(a.id);
            say("remote " + a.detail, dir + " is on " + a.detail +
                                          ", where changes made on other machines are not notified: its directories "
                                          "are read at every interval");
            break;
        case R::limit:
            say("limit", "no more directories can be watched for changes (" + a.detail + "): " + dir +
                             " and those after it are read at every interval");
            break;
        case R::unsupported:
            say("unsupported", dir + " gives no change notifications (" + a.detail +
                                   "): directories like it are read at every interval");
            break;
        case R::failed:
            // Gone, or not to be opened: what reads it will say so, at every interval.
            break;
    }
    polled_.insert(dir);
    return false;
}

void Changes::take(const platform::Wakeup& w, bool& notable) {
    for (const platform::Notice& n : w.notices) {
        const auto it = by_id_.find(n.id);
        // The notice may be for a watch already dropped, such as a remote one or one ended earlier
        // in this batch.
        if (it == by_id_.end()) continue;
        if (n.gone) {
            // Its watch is over: it is read, and watched again if it is there.
            changed_.insert(it->second);
            // it->second is needed until here, so by_id_ is erased last. The directory does not go
            // into polled_, which lets the next watch() add it anew.
            by_dir_.erase(it->second);
            by_id_.erase(it);
            notable = true;
        } else if (notable_name(n.name)) {
            changed_.insert(it->second);
            notable = true;
        }
    }
    for (int id : w.unsupported) {
        const auto it = by_id_.find(id);
        if (it == by_id_.end()) continue;
        say("unsupported", it->second + " gives no change notifications any more: directories like it are read at "
                                        "every interval");
        changed_.insert(it->second);
        polled_.insert(it->second);
        by_dir_.erase(it->second);
        by_id_.erase(it);
        notable = true;
    }
    if (w.overflow) {
        say("overflow", "change notifications were lost (too many at once): everything is read again");
        // Which directories the lost notices were about is unknown, so must_read() says yes to all
        // until forget().
        everything_ = true;
        notable = true;
    }
}

// Returns whether anything notable came before the deadline or a stop request. take() raises
// notable but does not lower it, so it adds up over several wakeups.
bool Changes::wait_until(std::int64_t deadline_ms, bool early) {
    bool notable = false;
    std::int64_t until = deadline_ms;
    for (;;) {
        if (clock_.stop_requested()) return notable;
        const std::int64_t left = until - clock_.steady_ms();
        if (left <= 0) return notable;
        if (!notifier_) {
            clock_.sleep_ms(left);
            continue;
        }
        notifier_->wait(left, wakeup_);
        const bool before = notable;
        take(wakeup_, notable);
        // The rest of the write that caused the first change, then the read.
        if (early && notable && !before) {
            // Later changes do not move the end again, so a steady stream of them cannot put the
            // read off; nor can settling push it past the deadline.
            const std::int64_t settled = clock_.steady_ms() + settle_ms;
            if (settled < until) until = settled;
        }
    }
}

bool Changes::must_read(const std::string& dir) const {
    if (!notifier_ || everything_) return true;
    // Nothing changed and nothing polled: no directory offered to watch() must be read.
    if (changed_.empty() && polled_.empty()) return false;
    // A directory without a watch has nothing to report its changes, so it is read. Call watch()
    // for it first in each round: after forget(), one whose watch ended is in none of these sets.
    return changed_.count(dir) || polled_.count(dir) || !by_dir_.count(dir);
}

void Changes::forget() {
    changed_.clear();
    everything_ = false;
}

}  // namespace watch
}  // namespace korvane
