// The directories that the watch and the repeated scan read, watched for
// changes through the host's notifier (the clock's: see Clock::notifier),
// so that they sleep until a lock file or a network control file there is
// created, written, removed or renamed.
//
// Where the notices cannot be trusted, the directory is read at every
// interval instead, and why is said once on standard error: a file system
// whose remote changes are not notified (NFS, CIFS/SMB, FUSE), a watch that
// cannot be added (the host's limit reached), a file system that gives no
// notices.  When notices were lost (the host's queue ran over), everything
// is read again.  Without a notifier, every directory is read at every
// interval, as the clock's sleep alone would have it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/notify.h"
#include "watch/clock.h"

namespace korvane {
namespace watch {

// True for the names whose changes matter: a lock file's or a network
// control file's, in any letter case.
bool notable_name(const std::string& name);

// The directory part of a host path ("" when it has none).
std::string directory_of(const std::string& host_path);

// How long a wait goes on after a first change, for the rest of one
// write to come, before the change is read.
constexpr std::int64_t settle_ms = 10;

class Changes {
public:
    // mark: the log's priority before each line said on err ("" without --log).
    Changes(Clock& clock, std::FILE* err, const char* mark = "");
    ~Changes();
    Changes(const Changes&) = delete;
    Changes& operator=(const Changes&) = delete;

    // False when there is no notifier: every directory is read each interval.
    bool notified() const { return notifier_ != nullptr; }

    // Watches dir, once; false when it is read every interval instead
    // (said once on err why, for each reason).
    bool watch(const std::string& dir);
    std::size_t watched() const { return by_dir_.size(); }

    // Waits until the clock's steady time reaches deadline_ms, or a stop is
    // asked for; with early, also returns settle_ms after the first change
    // of a notable name in a watched directory (or a loss of notices).
    // Returns true when it returned for a change.
    bool wait_until(std::int64_t deadline_ms, bool early);

    // What changed since the last forget(): true for a directory with a
    // change, one read every interval (its watch not added), one whose watch
    // is over (gone), and for every directory after a loss of notices.  Only
    // for directories offered to watch().
    bool must_read(const std::string& dir) const;
    // True after a loss of notices.
    bool everything() const { return everything_; }
    // True when must_read() is false for every directory offered to watch().
    bool quiet() const { return notifier_ && !everything_ && changed_.empty() && polled_.empty(); }
    // Forgets the changes seen so far (after they have been read).
    void forget();

private:
    void take(const platform::Wakeup& w, bool& notable);
    void say(const std::string& key, const std::string& line);

    Clock& clock_;
    std::FILE* err_;
    const char* mark_;
    platform::Notifier* notifier_;
    platform::Wakeup wakeup_;
    std::unordered_map<std::string, int> by_dir_;  // watched directories and their watches
    std::unordered_map<int, std::string> by_id_;
    std::unordered_set<std::string> polled_;       // read every interval
    std::unordered_set<std::string> changed_;
    std::set<std::string> said_;          // the reasons said already
    bool everything_ = false;
};

}  // namespace watch
}  // namespace korvane
