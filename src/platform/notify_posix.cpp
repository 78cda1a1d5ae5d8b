// Change notifications on Linux: one inotify instance, one watch a
// directory, and a pipe that wake_notifiers() writes to (from a signal
// handler) so that a wait ends at once.  Only names created, written,
// removed or renamed are asked for: the reads Korvane makes itself give no
// notices.  Where statfs names a file system whose changes made on another
// machine never reach inotify, the watch is added and said to be remote.
#include "platform/notify.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

namespace korvane {
namespace platform {

namespace {

// The write end of the wake pipe of the notifier that exists, or -1.
std::atomic<int> wake_fd{-1};

}  // namespace

void wake_notifiers() {
    const int fd = wake_fd.load();
    if (fd < 0) return;
    const char byte = 1;
    const ssize_t n = ::write(fd, &byte, 1);  // a full pipe is already awake
    (void)n;
}

#ifdef __linux__

namespace {

// File systems where inotify is given only the changes made on this machine.
const char* remote_file_system(long type) {
    switch (static_cast<unsigned long>(type) & 0xFFFFFFFFUL) {
        case 0x6969UL: return "NFS";
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x517BUL: return "CIFS/SMB";
        case 0x65735546UL: return "FUSE";
        default: return nullptr;
    }
}

constexpr std::uint32_t dir_events =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
    IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Room for many events at a time (each at most sizeof(inotify_event) + NAME_MAX + 1).
constexpr std::size_t event_buffer_bytes = 64 * 1024;

class InotifyNotifier : public Notifier {
public:
    InotifyNotifier(int fd, int wake_read, int wake_write) : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {
        wake_fd.store(wake_write_);
    }
    ~InotifyNotifier() override {
        wake_fd.store(-1);
        ::close(fd_);
        ::close(wake_read_);
        ::close(wake_write_);
    }
    InotifyNotifier(const InotifyNotifier&) = delete;
    InotifyNotifier& operator=(const InotifyNotifier&) = delete;

    WatchAdded add(const std::string& dir) override {
        WatchAdded a;
        const int wd = ::inotify_add_watch(fd_, dir.c_str(), dir_events);
        if (wd < 0) {
            const int e = errno;
            a.result = e == ENOSPC ? WatchAdded::Result::limit : WatchAdded::Result::failed;
            a.detail = e == ENOSPC ? "the limit fs.inotify.max_user_watches is reached" : std::strerror(e);
            return a;
        }
        a.id = wd;
        a.result = WatchAdded::Result::added;
        struct statfs fs;
        if (::statfs(dir.c_str(), &fs) == 0) {
            if (const char* remote = remote_file_system(static_cast<long>(fs.f_type))) {
                a.result = WatchAdded::Result::remote;
                a.detail = remote;
            }
        }
        return a;
    }

    void remove(int id) override { ::inotify_rm_watch(fd_, id); }

    void wait(std::int64_t ms, Wakeup& what) override {
        what.clear();
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        const int timeout = ms <= 0 ? 0 : ms > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<int>(ms);
        const int n = ::poll(fds, 2, timeout);
        if (n <= 0) return;  // the time is up, or a signal came
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(wake_read_, drain, sizeof drain) > 0) {
            }
            what.woken = true;
        }
        if (fds[0].revents & POLLIN) read_events(what);
    }

private:
    void read_events(Wakeup& what) {
        char* const buf = buf_;
        for (;;) {
            const ssize_t n = ::read(fd_, buf, event_buffer_bytes);
            if (n <= 0) return;
            const std::size_t len = static_cast<std::size_t>(n);
            std::size_t at = 0;
            while (at + sizeof(inotify_event) <= len) {
                inotify_event ev;
                std::memcpy(&ev, buf + at, sizeof ev);
                const std::size_t next = at + sizeof(inotify_event) + ev.len;
                if (next > len) break;
                if (ev.mask & IN_Q_OVERFLOW) {
                    what.overflow = true;
                } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
                    what.notices.push_back(Notice{ev.wd, std::string(), true});
                } else if (ev.len > 0) {
                    const char* name = buf + at + sizeof(inotify_event);
                    what.notices.push_back(Notice{ev.wd, std::string(name, ::strnlen(name, ev.len)), false});
                }
                at = next;
            }
        }
    }

    alignas(inotify_event) char buf_[event_buffer_bytes];
    int fd_;
    int wake_read_;
    int wake_write_;
};

}  // namespace

std::unique_ptr<Notifier> host_notifier(std::string& reason) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<InotifyNotifier>(fd, p[0], p[1]);
}

#else

std::unique_ptr<Notifier> host_notifier(std::string& reason) {
    reason = "this system gives no change notifications";
    return nullptr;
}

#endif

}  // namespace platform
}  // namespace korvane
