// Change notifications for directories: the host's own (inotify on Linux,
// ReadDirectoryChangesW on Windows) behind one interface, so that the watch
// and the repeated scan sleep until a directory they read changes, and a
// test can hand them a notifier of its own.
//
// The notifier only tells what the host says.  Whether a directory's
// notices can be trusted, and what to do when they cannot, is decided above
// it (watch/changes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane {
namespace platform {

// What became of a request to watch a directory.
struct WatchAdded {
    enum class Result {
        added,        // notices will come for it (id says which)
        remote,       // added, but on a file system whose changes made elsewhere
                      // are not noticed (detail names it: "NFS", "CIFS/SMB", "FUSE")
        limit,        // the host's limit of watches is reached
        unsupported,  // the file system gives no notices (ERROR_INVALID_FUNCTION)
        failed,       // it could not be watched (detail: the system's reason)
    };
    Result result = Result::failed;
    int id = -1;  // added and remote: the watch's number, for remove() and the notices
    std::string detail;
};

// One thing a directory said: a name in it created, written, removed or
// renamed (name), or the directory itself gone, renamed or unmounted
// (gone: its watch is over).
struct Notice {
    int id = -1;
    std::string name;  // the host's bytes; empty when gone
    bool gone = false;
};

struct Wakeup {
    std::vector<Notice> notices;
    bool overflow = false;  // notices were lost: anything may have changed
    bool woken = false;     // wake_notifiers() was called (a stop is asked for)
    // Watches whose notices ended without a reason to trust them again
    // (the system stopped giving them): each is over.
    std::vector<int> unsupported;
    void clear() {
        notices.clear();
        overflow = false;
        woken = false;
        unsupported.clear();
    }
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Watches the host directory dir for names created, written, removed
    // and renamed in it.  Never opens anything for writing, and never
    // keeps a directory from being renamed or removed.
    virtual WatchAdded add(const std::string& dir) = 0;
    virtual void remove(int id) = 0;
    // Waits at most ms milliseconds for notices, wake_notifiers() or an
    // interrupting signal, and puts what came into what (cleared first).
    // Returns as soon as anything came.
    virtual void wait(std::int64_t ms, Wakeup& what) = 0;
};

// The host's notifier, or null when the host has none to give (reason
// then says why: no more instances, no such service).
std::unique_ptr<Notifier> host_notifier(std::string& reason);

// Makes every wait() that is under way, or the next one, return at once
// with woken set.  Safe in a signal handler and from another thread.
void wake_notifiers();

// The most bytes of notices one directory's read takes at a time on Windows.
constexpr std::size_t notice_buffer_bytes = 8 * 1024;
static_assert(notice_buffer_bytes <= 64 * 1024, "a directory's notice buffer is at most 64 KB");

}  // namespace platform
}  // namespace korvane
