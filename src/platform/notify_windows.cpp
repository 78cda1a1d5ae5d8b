// Change notifications on Windows: each directory opened for listing only,
// sharing read, write and delete (so that nothing is kept from being
// written, renamed or removed), and read with ReadDirectoryChangesW into a
// buffer of its own of notice_buffer_bytes, all through one I/O completion
// port, which wake_notifiers() also posts to.  A file system that gives no
// notices answers ERROR_INVALID_FUNCTION: that directory is polled.  A read
// that returns no bytes lost notices (its buffer ran over): everything is
// read again.
#include "platform/notify.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <windows.h>

namespace korvane {
namespace platform {

namespace {

// Turns directory changes into wakeups for one waiting caller. host_notifier() makes the
// completion port and hands it to a WindowsNotifier; add() ties a directory to the port under a
// fresh id and starts its first read, and wait() takes finished reads off the port, copies out
// their names and starts the next read. The directory map has no lock, so add(), remove() and
// wait() must not overlap. wake_notifiers() touches only this atomic, which holds one port at a
// time: that of the notifier constructed last, or null once a notifier is destroyed.
std::atomic<HANDLE> wake_port{nullptr};
constexpr ULONG_PTR wake_key = 0;

// An empty result stands for every failure: empty input, more than INT_MAX bytes, or bytes that
// are not valid UTF-8. add() relies on this to turn such a path away before any open.
std::wstring to_wide(const std::string& s) {
    if (s.empty() || s.size() > INT_MAX) return std::wstring();
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), &w[0], n) != n)
        return std::wstring();
    return w;
}

// Converts without the strict flag, so a file name holding an unpaired surrogate still yields
// text, with a replacement character in it, and its notice is not dropped.
std::string to_utf8(const wchar_t* w, std::size_t count) {
    if (count == 0 || count > INT_MAX) return std::string();
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(count), &s[0], n, nullptr, nullptr);
    return s;
}

// System messages end in a full stop and a line break, so "Access is denied.\r\n" comes back as
// "Access is denied". A code without a message gives its number, such as "error 1234".
std::string system_reason(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string s = n && text ? to_utf8(text, n) : std::string();
    if (text) ::LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    return s.empty() ? "error " + std::to_string(code) : s;
}

// Attribute, security and access-time changes are not asked for, so they alone complete no read.
constexpr DWORD notice_filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

// The system writes into overlapped and buffer while a read is pending, so the object must neither
// move nor be freed until that read has ended.
struct Watched {
    HANDLE dir = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    bool pending = false;  // a read is under way into buffer
    // DWORD-aligned, as ReadDirectoryChangesW wants it.
    alignas(DWORD) unsigned char buffer[notice_buffer_bytes];
};

class WindowsNotifier : public Notifier {
public:
    explicit WindowsNotifier(HANDLE port) : port_(port) { wake_port.store(port_); }
    ~WindowsNotifier() override {
        // Withdrawn first, so that a wake which loads the atomic from here on finds null and posts
        // nothing.
        wake_port.store(nullptr);
        for (auto& w : watched_) close(*w.second);
        ::CloseHandle(port_);
    }
    WindowsNotifier(const WindowsNotifier&) = delete;
    WindowsNotifier& operator=(const WindowsNotifier&) = delete;

    WatchAdded add(const std::string& dir) override {
        WatchAdded a;
        const std::wstring wide = to_wide(dir);
        if (wide.empty()) {
            a.detail = "not a path this system can open";
            return a;
        }
        auto w = std::make_unique<Watched>();
        // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory at all, and
        // FILE_FLAG_OVERLAPPED is what lets its reads finish through the port.
        w->dir = ::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (w->dir == INVALID_HANDLE_VALUE) {
            a.detail = system_reason(::GetLastError());
            return a;
        }
        // The number is used up even when a later step fails, so no two directories share an id.
        const int id = next_id_++;
        // Must precede start(): a read's completion is queued to the port only if the handle is
        // already tied to it. The id travels as the completion key.
        if (!::CreateIoCompletionPort(w->dir, port_, static_cast<ULONG_PTR>(id), 0)) {
            a.detail = system_reason(::GetLastError());
            ::CloseHandle(w->dir);
            return a;
        }
        const DWORD e = start(*w);
        if (e != ERROR_SUCCESS) {
            ::CloseHandle(w->dir);
            a.result = e == ERROR_INVALID_FUNCTION ? WatchAdded::Result::unsupported
                       : e == ERROR_NOT_ENOUGH_QUOTA || e == ERROR_NO_SYSTEM_RESOURCES
                           ? WatchAdded::Result::limit
                           : WatchAdded::Result::failed;
            a.detail = system_reason(e);
            return a;
        }
        // The first read may already have finished by now; its packet waits in the port until
        // wait() looks the id up. Moving the pointer leaves the Watched where the system expects
        // it.
        watched_.emplace(id, std::move(w));
        a.result = WatchAdded::Result::added;
        a.id = id;
        return a;
    }

    void remove(int id) override {
        const auto it = watched_.find(id);
        if (it == watched_.end()) return;
        // Cancelling still queues a packet under this id. As ids are not reused, wait() finds no
        // entry for it and passes over it.
        close(*it->second);
        watched_.erase(it);
    }

    void wait(std::int64_t ms, Wakeup& what) override {
        what.clear();
        // Zero or less polls without waiting; anything above a day is cut to 86,400,000 ms, which
        // fits a DWORD and stays below INFINITE. A longer wait therefore returns early, with
        // nothing in what.
        DWORD timeout = ms <= 0 ? 0 : ms > 24LL * 3600 * 1000 ? 24UL * 3600 * 1000 : static_cast<DWORD>(ms);
        for (;;) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* ov = nullptr;
            const BOOL ok = ::GetQueuedCompletionStatus(port_, &bytes, &key, &ov, timeout);
            // A directory read carries its OVERLAPPED even when it failed. A null one means a
            // timeout, a failed call or a posted wake, and only the wake has ok set. Packets
            // queued behind a wake stay for the next call.
            if (!ov) {
                if (ok && key == wake_key) what.woken = true;
                return;  // the time is up (or woken)
            }
            timeout = 0;  // take what is queued already, then return
            const int id = static_cast<int>(key);
            const auto it = watched_.find(id);
            if (it == watched_.end()) continue;  // a read cancelled by remove()
            Watched& w = *it->second;
            w.pending = false;
            // The read itself failed, for instance because the directory was deleted. The watch is
            // dropped here, and the caller learns its id from unsupported or from a notice with an
            // empty name.
            if (!ok) {
                const DWORD e = ::GetLastError();
                if (e == ERROR_INVALID_FUNCTION) {
                    what.unsupported.push_back(id);
                } else {
                    what.notices.push_back(Notice{id, std::string(), true});
                }
                close(w);
                watched_.erase(it);
                continue;
            }
            if (bytes == 0) {
                what.overflow = true;  // the buffer ran over: the notices are lost
            } else {
                take(id, w, bytes, what);
            }
            // Only after take() has copied the names out, since the new read reuses the same
            // buffer. Changes made between two reads are kept by the system for the open handle.
            const DWORD e = start(w);
            if (e != ERROR_SUCCESS) {
                if (e == ERROR_INVALID_FUNCTION) {
                    what.unsupported.push_back(id);
                } else {
                    what.notices.push_back(Notice{id, std::string(), true});
                }
                close(w);
                watched_.erase(it);
            }
        }
    }

private:
    static DWORD start(Watched& w) {
        // Cleared for each read, as the system leaves the last result in it. With no event set,
        // the wait in close() falls back on the directory handle, which suffices because each
        // handle has one read at a time.
        w.overlapped = OVERLAPPED{};
        // FALSE leaves subdirectories out: each directory to be followed needs its own add().
        if (::ReadDirectoryChangesW(w.dir, w.buffer, static_cast<DWORD>(sizeof w.buffer), FALSE, notice_filter, nullptr,
                                    &w.overlapped, nullptr)) {
            w.pending = true;
            return ERROR_SUCCESS;
        }
        return ::GetLastError();
    }

    static void close(Watched& w) {
        // Makes a second call harmless, as the handle is reset below.
        if (w.dir == INVALID_HANDLE_VALUE) return;
        if (w.pending) {
            // The buffer is the system's until the cancelled read has ended.
            ::CancelIoEx(w.dir, &w.overlapped);
            DWORD n = 0;
            ::GetOverlappedResult(w.dir, &w.overlapped, &n, TRUE);
            w.pending = false;
        }
        ::CloseHandle(w.dir);
        w.dir = INVALID_HANDLE_VALUE;
    }

    // The notices in a filled buffer, each bounded by the bytes returned.
    static void take(int id, const Watched& w, DWORD bytes, Wakeup& what) {
        const std::size_t len = bytes < sizeof w.buffer ? bytes : sizeof w.buffer;
        std::size_t at = 0;
        const std::size_t head = offsetof(FILE_NOTIFY_INFORMATION, FileName);
        while (at + head <= len) {
            FILE_NOTIFY_INFORMATION info;
            // Only the fixed part is copied: a last record with a one-letter name is 14 bytes,
            // shorter than the padded structure.
            std::memcpy(&info, w.buffer + at, head);
            const std::size_t name_bytes = info.FileNameLength;
            // With the 12-byte head, "a.txt" takes 10 bytes more, so a record at 0 needs len to be
            // at least 22. One that runs past the end stops the walk, and the names before it are
            // kept.
            if (at + head + name_bytes > len) break;
            std::wstring name(name_bytes / sizeof(wchar_t), L'\0');
            if (!name.empty()) std::memcpy(&name[0], w.buffer + at + head, name.size() * sizeof(wchar_t));
            what.notices.push_back(Notice{id, to_utf8(name.data(), name.size()), false});
            if (info.NextEntryOffset == 0) break;
            // Offsets count from the current record, not from the start of the buffer: the 22-byte
            // record above is followed at 24, the next DWORD boundary.
            at += info.NextEntryOffset;
        }
    }

    HANDLE port_;
    int next_id_ = 1;
    // Held by pointer, so that each buffer keeps its address whatever the map does.
    std::map<int, std::unique_ptr<Watched>> watched_;
};

}  // namespace

void wake_notifiers() {
    const HANDLE port = wake_port.load();
    if (port) ::PostQueuedCompletionStatus(port, 0, wake_key, nullptr);
}

std::unique_ptr<Notifier> host_notifier(std::string& reason) {
    const HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (!port) {
        reason = system_reason(::GetLastError());
        return nullptr;
    }
    // The notifier owns the port from here and closes it in its destructor.
    return std::make_unique<WindowsNotifier>(port);
}

}  // namespace platform
}  // namespace korvane
