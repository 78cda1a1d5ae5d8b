// Host file services on Windows.
//
// DOS paths are the system's own here: drive letters, per-drive current
// directories, network share paths, short names and names matched without
// regard to case all come from Windows itself, so a path goes to the system
// as it is.  There is no drive map and no host-path rule: every argument
// beginning with "/" is a switch.
//
// Every path in the program is UTF-8: the command line and the current
// directory come from the system in UTF-16 and are converted, and every
// file is opened through the wide-character functions, so that a name
// outside the ANSI code page opens.  Texts from the files (table names, the
// net-file directory) are in the ANSI code page and are converted when they
// become part of a path (file_text_to_path()).
//
// Every input is opened for reading only, in binary mode, sharing reading,
// writing and deleting with every other program, so that the lock file stays
// open to Paradox (and Paradox to us) while we read it, and Paradox may still
// delete or rename it; nothing is ever written, truncated or locked.
#include "platform/platform.h"

#include "common/dos_text.h"
#include "platform/guard.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace korvane {
namespace platform {

namespace {

// A directory as _wgetcwd/GetFullPathNameW give it, without its drive or
// share root and without the leading backslash: the form MS-DOS reports.
std::string strip_root(const std::string& full, std::size_t root_length) {
    std::string rest = full.size() > root_length ? full.substr(root_length) : "";
    while (!rest.empty() && is_dos_separator(rest.front())) rest.erase(0, 1);
    while (!rest.empty() && is_dos_separator(rest.back())) rest.pop_back();
    return ascii_upper(rest);
}

// Length of the "\\SERVER\SHARE" root at the front of a network share path,
// or 0 when the path does not begin with one.
std::size_t share_root_length(const std::string& path) {
    if (path.size() < 2 || !is_dos_separator(path[0]) || !is_dos_separator(path[1])) return 0;
    std::size_t pos = 2;
    for (int part = 0; part < 2; ++part) {
        std::size_t start = pos;
        while (pos < path.size() && !is_dos_separator(path[pos])) ++pos;
        if (pos == start) return 0;
        if (part == 0) {
            if (pos == path.size()) return 0;
            ++pos;
        }
    }
    return pos;
}

// UTF-16 from the system as the program's UTF-8; false when it holds a
// lone surrogate, which no UTF-8 says.
bool narrow(const wchar_t* w, std::size_t size, std::string& out) {
    out.clear();
    if (size == 0) return true;
    if (size > INT_MAX) return false;
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, static_cast<int>(size), nullptr, 0,
                                        nullptr, nullptr);
    if (n <= 0) return false;
    out.assign(static_cast<std::size_t>(n), '\0');
    return ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, static_cast<int>(size), &out[0], n, nullptr,
                                 nullptr) == n;
}

bool narrow(const wchar_t* w, std::string& out) { return narrow(w, std::wcslen(w), out); }

// A path as the system's wide-character functions take it; empty when the
// text is not UTF-8 (no file has such a name).
std::wstring widen(const std::string& s) {
    if (s.empty() || s.size() > INT_MAX) return std::wstring();
    const int n =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), &w[0], n) != n)
        return std::wstring();
    return w;
}

bool get_cwd(std::string& out) {
    std::vector<wchar_t> buf(32768);
    return ::_wgetcwd(buf.data(), static_cast<int>(buf.size())) && narrow(buf.data(), out);
}

// The absolute form of a path as the system makes it, a drive-relative one
// ("Z:" or "Z:SUB") below that drive's current directory; false when it
// cannot be made.  Asked in a buffer of MAX_PATH characters, then again in
// one of the size the system says it needs: Wine gets a drive-relative
// path wrong in a buffer of 32768.
bool absolute_of(const std::wstring& path, std::string& out) {
    if (path.empty()) return false;
    std::vector<wchar_t> buf(MAX_PATH);
    DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n >= buf.size()) {
        buf.resize(n);
        n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    }
    return n != 0 && n < buf.size() && narrow(buf.data(), n, out);
}

bool absolute_of(const std::string& path, std::string& out) { return absolute_of(widen(path), out); }

// Only a regular disk file is kept: a directory, a console, a pipe or a
// device such as NUL or COM1 named like a lock file or table never is.
bool is_regular(int fd) {
    struct _stat64 st;
    if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return false;
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    return h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_DISK;
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void set_failure(OpenFailure* why, OpenFailure::Kind kind, std::string reason) {
    if (why) *why = OpenFailure{kind, std::move(reason), ""};
}

// The system's words for an error of the last call, without their line end.
std::string system_reason(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string s;
    if (!n || !text || !narrow(text, n, s)) s = "error " + std::to_string(code);
    if (text) ::LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s;
}

OpenFailure::Kind kind_of_error(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return OpenFailure::Kind::not_found;
        case ERROR_INVALID_DRIVE: return OpenFailure::Kind::no_drive;
        case ERROR_ACCESS_DENIED: return OpenFailure::Kind::denied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return OpenFailure::Kind::in_use;
        default: return OpenFailure::Kind::other;
    }
}

// The identity of an open file; false when the system does not tell it.
bool handle_id(HANDLE h, FileId& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info)) return false;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

FileHandle open_path(Guard& guard, const std::string& path, OpenFailure* why = nullptr) {
    if (before_input_open) before_input_open(path);
    if (path.empty() || path.size() > max_dos_path || path.find('\0') != std::string::npos) {
        set_failure(why, OpenFailure::Kind::not_found, system_reason(ERROR_INVALID_NAME));
        return no_file;
    }
    // The type is checked before the open, so that no device (NUL, COM1) is
    // ever opened, and again after it, on what was opened.
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        set_failure(why, OpenFailure::Kind::not_found, system_reason(ERROR_INVALID_NAME));
        return no_file;
    }
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = ::GetLastError();
        set_failure(why, kind_of_error(e), system_reason(e));
        return no_file;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        set_failure(why, OpenFailure::Kind::directory, "it is a directory");
        return no_file;
    }
    // A path ending in a separator names a directory.
    struct _stat64 st;
    if (is_dos_separator(path.back()) || ::_wstat64(wide.c_str(), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        set_failure(why, OpenFailure::Kind::not_regular, "it is not a regular file");
        return no_file;
    }
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        set_failure(why, kind_of_error(e), system_reason(e));
        return no_file;
    }
    // Binary (no _O_TEXT), and not inherited (no security attributes above).
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
    if (fd < 0) {
        ::CloseHandle(h);
        set_failure(why, OpenFailure::Kind::other, "no descriptor for it");
        return no_file;
    }
    if (!is_regular(fd)) {
        ::_close(fd);
        set_failure(why, OpenFailure::Kind::not_regular, "it is not a regular file");
        return no_file;
    }
    // Compared, as it is open, with every output the run writes.
    FileId id;
    if (handle_id(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), id)) {
        try {
            std::string full;
            guard.input(id, absolute_of(path, full) ? full : path);
        } catch (...) {
            ::_close(fd);
            throw;
        }
    }
    return fd;
}

// The directory part of a path, up to (without) its last separator; for a
// bare name, the current directory.
std::string directory_of(const std::string& path) {
    std::string full;
    if (!absolute_of(path, full)) full = path;
    std::size_t sep = full.find_last_of("\\/");
    if (sep == std::string::npos) {
        // "X.LCK" or "C:X.LCK": the file lies in the (drive's) current directory.
        return full.size() >= 2 && full[1] == ':' ? full.substr(0, 2) : std::string();
    }
    // Keep the separator of a root ("C:\", "\") so that it stays a root.
    if (sep == 0 || (sep == 2 && full[1] == ':')) return full.substr(0, sep + 1);
    return full.substr(0, sep);
}

HANDLE os_handle(FileHandle f) { return reinterpret_cast<HANDLE>(::_get_osfhandle(f)); }

}  // namespace

struct HostImpl {
    Guard guard;                  // kept across host_init()
    std::string cur_drive = "C";  // letter, or upper-case share root
    std::string share_dir;        // current directory below a share root
};

Host::Host() : impl(new HostImpl) {}
Host::~Host() = default;

void host_init(Host& host, std::FILE*, bool) {
    HostImpl& h = *host.impl;
    Guard guard = std::move(h.guard);
    h = HostImpl();
    h.guard = std::move(guard);
    const int d = ::_getdrive();
    if (d >= 1 && d <= 26) {
        h.cur_drive = std::string(1, static_cast<char>('A' + d - 1));
        return;
    }
    // No drive letter: the current directory is a network share path, whose
    // root stands for the current drive.
    std::string cwd;
    std::size_t root = 0;
    if (get_cwd(cwd) && (root = share_root_length(cwd)) != 0) {
        h.cur_drive = ascii_upper(cwd.substr(0, root));
        for (char& c : h.cur_drive)
            if (c == '/') c = '\\';
        h.share_dir = strip_root(cwd, root);
    }
}

std::string current_drive(Host& host) { return host.impl->cur_drive; }

bool drive_current_dir(Host& host, const std::string& drive, std::string& dir) {
    HostImpl& h = *host.impl;
    if (drive.size() == 1 && is_ascii_letter(drive[0])) {
        // As _getdcwd finds it: a drive that is not there has none, and the
        // system resolves "X:." against the drive's current directory.
        // (Wine's _wgetdcwd gives the root of any drive but the current one.)
        const wchar_t letter = static_cast<wchar_t>(ascii_upper(drive)[0]);
        const wchar_t root[] = {letter, L':', L'\\', L'\0'}, here[] = {letter, L':', L'.', L'\0'};
        std::string full;
        if (::GetDriveTypeW(root) <= DRIVE_NO_ROOT_DIR || !absolute_of(std::wstring(here), full)) return false;
        // A drive's current directory is given with its drive ("F:\PDOX").
        if (full.size() < 2 || full[1] != ':') return false;
        dir = strip_root(full, 2);
        return true;
    }
    if (share_root_length(drive) == drive.size() && drive.size() > 0) {
        dir = ascii_upper(drive) == h.cur_drive ? h.share_dir : "";
        return true;
    }
    return false;
}

std::string file_text_to_path(const std::string& text) {
    if (text.empty() || text.size() > INT_MAX) return text;
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return text;
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    std::string path;
    if (::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &w[0], n) != n ||
        !narrow(w.data(), w.size(), path))
        return text;
    return path;
}

namespace {

// MultiByteToWideChar, strictly (MB_ERR_INVALID_CHARS), then UTF-16 to UTF-8.
class WindowsCodepages final : public HostCodepages {
public:
    // A code page that refuses the strict flag (the ISO 2022 forms, UTF-7)
    // is not taken.
    bool converts(int codepage) override {
        if (codepage <= 0 || !::IsValidCodePage(static_cast<UINT>(codepage))) return false;
        wchar_t w[2];
        return ::MultiByteToWideChar(static_cast<UINT>(codepage), MB_ERR_INVALID_CHARS, "A", 1, w, 2) == 1;
    }

    bool convert(std::string_view bytes, int codepage, std::string& utf8) override {
        if (bytes.empty()) return true;
        if (bytes.size() > INT_MAX) return false;
        const UINT cp = static_cast<UINT>(codepage);
        const int size = static_cast<int>(bytes.size());
        const int n = ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
        if (n <= 0) return false;
        std::wstring w(static_cast<std::size_t>(n), L'\0');
        std::string out;
        if (::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), size, &w[0], n) != n ||
            !narrow(w.data(), w.size(), out))
            return false;
        utf8 += out;
        return true;
    }
};

}  // namespace

std::unique_ptr<HostCodepages> host_codepages() { return std::make_unique<WindowsCodepages>(); }

bool arg_is_switch(const char* arg) { return arg[0] == '-' || arg[0] == '/'; }

bool host_arg_to_dos(Host&, const std::string&, std::string&, bool&) { return false; }

// The full path of a path that opened.
static std::string full_path(const std::string& path) {
    std::string full;
    return absolute_of(path, full) ? full : path;
}

std::string describe_failure(const std::string& dos_path, const OpenFailure& why) {
    return dos_path + ": " + why.reason;
}

FileHandle open_dos(Host& host, const std::string& dos_path, std::string* host_dir, std::string* host_path,
                    OpenFailure* why) {
    FileHandle fd = open_path(host.impl->guard, dos_path, why);
    if (fd != no_file && host_dir) *host_dir = directory_of(dos_path);
    if (fd != no_file && host_path) *host_path = full_path(dos_path);
    return fd;
}

// The system matches names itself, at the open: the path is formed without
// looking at the directory, and a name that is not there fails to open.
bool find_beside(Host&, const std::string& host_dir, const std::string& name, std::string& host_path,
                 OpenFailure* why) {
    bool bad = name.empty() || name.size() > max_dos_path || name == "." || name == "..";
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '\0') bad = true;
    if (bad) {
        set_failure(why, OpenFailure::Kind::not_found, "not a name of a file in the directory");
        return false;
    }
    std::string path = host_dir;
    if (!path.empty() && !is_dos_separator(path.back()) && path.back() != ':') path += '\\';
    host_path = path + name;
    return true;
}

FileHandle open_found(Host& host, const std::string& found, std::string* host_path, OpenFailure* why) {
    FileHandle fd = open_path(host.impl->guard, found, why);
    if (fd != no_file && host_path) *host_path = full_path(found);
    return fd;
}

FileHandle open_beside(Host& host, const std::string& host_dir, const std::string& name, std::string* host_path,
                       OpenFailure* why) {
    std::string path;
    if (!find_beside(host, host_dir, name, path, why)) return no_file;
    return open_found(host, path, host_path, why);
}

std::vector<std::string> names_beginning_with(Host&, const std::string& host_dir, const std::string& prefix,
                                              const std::string& ext) {
    std::vector<std::string> names;
    const std::string both = prefix + ext;
    if (both.find_first_of("\\/:*?\"<>|") != std::string::npos || both.find('\0') != std::string::npos) return names;
    std::string pattern = host_dir;
    if (!pattern.empty() && !is_dos_separator(pattern.back()) && pattern.back() != ':') pattern += '\\';
    pattern += prefix + "*" + ext;
    const std::wstring wide = widen(pattern);
    if (wide.empty()) return names;
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW(wide.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    const std::string want_prefix = ascii_upper(prefix), want_ext = ascii_upper(ext);
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        std::string name;
        if (!narrow(found.cFileName, name) || name.empty()) continue;
        // The pattern matches short names too; only the name itself counts.
        const std::string upper = ascii_upper(name);
        if (upper.size() < want_prefix.size() + want_ext.size() ||
            upper.compare(0, want_prefix.size(), want_prefix) != 0 ||
            upper.compare(upper.size() - want_ext.size(), want_ext.size(), want_ext) != 0)
            continue;
        names.push_back(name);
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

long long read_bytes(FileHandle f, void* buf, std::size_t count) {
    std::size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < count) {
        const std::size_t left = count - done;
        const unsigned chunk = static_cast<unsigned>(left > INT_MAX ? INT_MAX : left);
        const int n = ::_read(f, p + done, chunk);
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

bool seek_to(FileHandle f, std::int64_t pos) { return pos >= 0 && ::_lseeki64(f, pos, SEEK_SET) >= 0; }

long long read_at(FileHandle f, std::int64_t pos, void* buf, std::size_t count) {
    if (!seek_to(f, pos)) return unreachable_position;
    return read_bytes(f, buf, count);
}

bool seek_by(FileHandle f, std::int64_t delta) { return ::_lseeki64(f, delta, SEEK_CUR) >= 0; }

std::int64_t file_length(FileHandle f) {
    const __int64 n = ::_filelengthi64(f);
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
}

void close_file(FileHandle f) {
    if (f != no_file) ::_close(f);
}

bool same_file(FileHandle f, const std::string& path) {
    HANDLE a = os_handle(f);
    const std::wstring wide = widen(path);
    if (a == INVALID_HANDLE_VALUE || wide.empty()) return false;
    // No access asked for, so that even a file held without sharing can be
    // identified; backup semantics lets a directory open too.
    HANDLE b = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (b == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION ia, ib;
    const bool same = ::GetFileInformationByHandle(a, &ia) && ::GetFileInformationByHandle(b, &ib) &&
                      ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
                      ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
    ::CloseHandle(b);
    return same;
}

bool is_terminal(std::FILE* stream) {
    const int fd = ::_fileno(stream);
    if (fd < 0) return false;
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// The C runtime's streams write to handles that block.
bool wait_until_writable(std::FILE*, int) { return false; }

namespace {

std::string last_component(const std::string& path) {
    std::size_t sep = path.find_last_of("\\/:");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

// The last component of the name the open file has now, links followed and
// trailing dots and spaces settled; empty when the system cannot tell.
std::string final_name(HANDLE h) {
    std::vector<wchar_t> buf(32768);
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= buf.size()) return std::string();
    std::wstring w(buf.data(), n);
    const std::size_t sep = w.find_last_of(L"\\/");
    if (sep != std::wstring::npos) w.erase(0, sep + 1);
    std::string out;
    return narrow(w.data(), w.size(), out) ? out : std::string();
}


}  // namespace

InputOpenHook before_input_open = nullptr;

void guard_stream(Host& host, std::FILE* stream, const std::string& name) {
    const int fd = stream ? ::_fileno(stream) : -1;
    const HANDLE h = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    FileId id;
    if (h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_DISK && handle_id(h, id))
        host.impl->guard.output(id, name);
}

namespace {
// The identity of the file at a path, when it is one on a disk.
bool disk_file_id(const std::string& path, FileId& id) {
    const std::wstring wide = widen(path);
    if (wide.empty()) return false;
    HANDLE h = ::CreateFileW(wide.c_str(), 0, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool disk = ::GetFileType(h) == FILE_TYPE_DISK && handle_id(h, id);
    ::CloseHandle(h);
    return disk;
}
}  // namespace

void guard_path(Host& host, const std::string& host_path, const std::string& name) {
    FileId id;
    if (disk_file_id(host_path, id)) host.impl->guard.output(id, name);
}

void forget_inputs(Host& host) { host.impl->guard.inputs.clear(); }

void guard_input_file(Host& host, const std::string& path) {
    FileId id;
    std::string full;
    if (disk_file_id(path, id)) host.impl->guard.input(id, absolute_of(path, full) ? full : path, true);
}

std::string refused_output(const Host& host) { return host.impl->guard.refused; }

std::string error_refusal(const Host& host) {
    return host.impl->guard.error_refused ? host.impl->guard.refusal : std::string();
}

namespace {
std::string final_path(HANDLE h);
}  // namespace

struct ErrorImpl {};
ErrorStream::ErrorStream() = default;
ErrorStream::~ErrorStream() = default;

// Judged by its name and guarded by its identity; nothing is held.
std::FILE* open_error_stream(Host& host, std::FILE* err, ReportNameRefused refused, ErrorStream& es) {
    es.stream = err;
    const int fd = err ? ::_fileno(err) : -1;
    const HANDLE h = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    FileId id;
    if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK || !handle_id(h, id)) return err;
    const std::string final = final_path(h);
    if (!final.empty() && refused(last_component(final))) {
        Guard& g = host.impl->guard;
        g.refusal = "korvane: refusing to write standard error: it is " + final + ", a Paradox file's name";
        g.refused = "standard error";
        g.error_refused = true;
        return err;
    }
    host.impl->guard.output(id, "standard error");
    return err;
}
void error_priority(ErrorStream&, const char*) {}
void release_error(ErrorStream&) {}
void drop_error(ErrorStream&) {}
void inputs_compared(Host&) {}

// The system resolves drives, shares and the current directory itself.
bool output_host_path(Host&, const std::string& arg, std::string& path) {
    if (arg.empty() || arg.size() > max_dos_path || arg.find('\0') != std::string::npos) return false;
    path = arg;
    return true;
}

struct HeldImpl {
    std::FILE* out = nullptr;  // standard output: the stream it goes to
    HANDLE target = INVALID_HANDLE_VALUE;  // the report file, when it was there
    std::string create_path;   // the report file to create, when it was not
    ~HeldImpl() {
        if (target != INVALID_HANDLE_VALUE) ::CloseHandle(target);
    }
};

HeldOutput::HeldOutput() = default;
HeldOutput::~HeldOutput() {
    if (stream) std::fclose(stream);
}
// Where the output's directory takes no temporary file, the one in the
// temporary directory is not bounded here.
bool HeldOutput::over_limit() const { return false; }

namespace {

// The directory of a full path, with its separator.
std::string directory_with_separator(const std::string& path) {
    const std::size_t sep = path.find_last_of("\\/");
    return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

// A temporary file in dir that the system removes when it is closed (by
// the run, or by the end of a process that was killed); text makes it a
// text stream (each newline written as CR LF).
std::FILE* temporary_in(const std::string& dir, bool text) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name = dir + ".korvane-held-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                 std::to_string(::GetTickCount()) + "-" + std::to_string(attempt);
        const std::wstring wide = widen(name);
        if (wide.empty()) return nullptr;
        HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS) continue;
            return nullptr;
        }
        const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | (text ? _O_TEXT : _O_BINARY));
        if (fd < 0) {
            ::CloseHandle(h);
            return nullptr;
        }
        std::FILE* f = ::_fdopen(fd, text ? "w+t" : "w+b");
        if (!f) ::_close(fd);
        if (f) std::setvbuf(f, nullptr, _IOFBF, 64 * 1024);
        return f;
    }
    return nullptr;
}

bool make_spool(const std::string& dir, bool text, HeldOutput& held, std::string& reason) {
    held.stream = dir.empty() ? nullptr : temporary_in(dir, text);
    if (!held.stream) {
        std::vector<wchar_t> buf(MAX_PATH + 1);
        const DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
        std::string tmp;
        if (n > 0 && n < buf.size() && narrow(buf.data(), n, tmp)) held.stream = temporary_in(tmp, text);
    }
    if (!held.stream) reason = "no temporary file to hold it in: " + system_reason(::GetLastError());
    return held.stream != nullptr;
}

// The full path of the file a handle is open on; empty when the system cannot tell.
std::string final_path(HANDLE h) {
    std::vector<wchar_t> buf(32768);
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= buf.size()) return std::string();
    std::wstring w(buf.data(), n);
    if (w.compare(0, 4, L"\\\\?\\") == 0) w.erase(0, 4);
    std::string out;
    return narrow(w.data(), w.size(), out) ? out : std::string();
}

bool write_handle(HANDLE h, const char* p, std::size_t n) {
    while (n > 0) {
        DWORD done = 0;
        const DWORD chunk = static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n);
        if (!::WriteFile(h, p, chunk, &done, nullptr) || done == 0) return false;
        p += done;
        n -= done;
    }
    return true;
}

}  // namespace

std::FILE* open_report(Host& host, const std::string& arg, ReportNameRefused refused, HeldOutput& held,
                       std::string& reason) {
    reason.clear();
    if (arg.empty() || arg.size() > max_dos_path || arg.find('\0') != std::string::npos) return nullptr;
    // A refused name is never opened, whether the file exists or not.
    if (refused(last_component(arg))) return nullptr;
    const std::wstring wide = widen(arg);
    if (wide.empty()) return nullptr;

    // Opened without emptying it; nothing is created now.
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        std::string full;
        if (!absolute_of(arg, full)) full = arg;
        if (refused(last_component(full))) return nullptr;
        held.impl.reset(new HeldImpl);
        held.impl->create_path = full;
        // Text: each newline becomes CR LF.
        if (!make_spool(directory_with_separator(full), true, held, reason)) return nullptr;
        return held.stream;
    }
    if (h == INVALID_HANDLE_VALUE) {
        reason = system_reason(::GetLastError());
        return nullptr;
    }

    // Judged on the file that was opened; a device or a pipe is written as it is.
    if (::GetFileType(h) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION info;
        bool allowed = ::GetFileInformationByHandle(h, &info) != 0 &&
                       !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && info.nNumberOfLinks <= 1;
        const std::string final = final_name(h);
        if (allowed && !final.empty() && refused(final)) allowed = false;
        FileId id;
        if (allowed && handle_id(h, id)) {
            try {
                host.impl->guard.output(id, "report file " + arg);
            } catch (...) {
                ::CloseHandle(h);
                throw;
            }
        }
        if (!allowed) {
            ::CloseHandle(h);
            return nullptr;
        }
        held.impl.reset(new HeldImpl);
        held.impl->target = h;
        if (!make_spool(directory_with_separator(final_path(h)), true, held, reason)) return nullptr;
        return held.stream;
    }
    // A text stream: each newline becomes CR LF.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_TEXT);
    if (fd < 0) {
        ::CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = ::_fdopen(fd, "w");
    if (!f) {
        ::_close(fd);
        return nullptr;
    }
    // A stream buffer as large as the printer's: fewer, larger writes.  (A
    // text stream translates its line ends through its buffer.)
    std::setvbuf(f, nullptr, _IOFBF, 64 * 1024);
    return f;
}

bool hold_stream(Host& host, std::FILE* out, ReportNameRefused refused, HeldOutput& held, std::string& reason) {
    const int fd = ::_fileno(out);
    const HANDLE h = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    FileId id;
    if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK || !handle_id(h, id)) return true;
    const std::string final = final_path(h);
    if (!final.empty() && refused(last_component(final)))
        refuse_output("korvane: refusing to write standard output: it is " + final + ", a Paradox file's name");
    host.impl->guard.output(id, "standard output");
    held.impl.reset(new HeldImpl);
    held.impl->out = out;
    // Binary: the stream it goes to makes the line ends.
    return make_spool(final.empty() ? std::string() : directory_with_separator(final), false, held, reason);
}

bool commit_held(Host& host, HeldOutput& held, std::string& reason) {
    if (!held.stream) return true;
    HeldImpl& h = *held.impl;
    std::FILE* spool = held.stream;
    held.stream = nullptr;
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{spool};
    if (std::fflush(spool) != 0 || std::ferror(spool)) {
        reason = std::strerror(errno ? errno : EIO);
        return false;
    }
    if (!h.out && h.target == INVALID_HANDLE_VALUE) {
        // Created only now.
        h.target = ::CreateFileW(widen(h.create_path).c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h.target == INVALID_HANDLE_VALUE) {
            reason = system_reason(::GetLastError());
            return false;
        }
        FileId id;
        if (handle_id(h.target, id) && host.impl->guard.input_named(id)) {
            reason = "it was made meanwhile, as another file's name";
            return false;
        }
    }
    if (h.target != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        if (!::SetFilePointerEx(h.target, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h.target)) {
            reason = system_reason(::GetLastError());
            return false;
        }
    }
    // Read back as the bytes that were written (a text spool holds CR LF already).
    const int sfd = ::_fileno(spool);
    ::_setmode(sfd, _O_BINARY);
    if (::_lseeki64(sfd, 0, SEEK_SET) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const int got = ::_read(sfd, buf.data(), static_cast<unsigned>(buf.size()));
        if (got < 0) {
            reason = std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        const std::size_t n = static_cast<std::size_t>(got);
        const bool ok = h.out ? std::fwrite(buf.data(), 1, n, h.out) == n : write_handle(h.target, buf.data(), n);
        if (!ok) {
            reason = h.out ? std::strerror(errno) : system_reason(::GetLastError());
            return false;
        }
    }
    if (h.out && std::fflush(h.out) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    held.impl.reset();
    return true;
}

bool open_closed_standard_streams() {
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    std::FILE* const streams[3] = {stdin, stdout, stderr};
    for (int fd = 0; fd <= 2; ++fd) {
        const HANDLE std_handle = ::GetStdHandle(ids[fd]);
        const intptr_t crt_handle = ::_get_osfhandle(fd);
        const bool closed = std_handle == nullptr || std_handle == INVALID_HANDLE_VALUE || crt_handle == -1 ||
                            crt_handle == -2;
        if (!closed) continue;
        const int n = ::_open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (n < 0) return false;
        if (n == fd) {
            // The C runtime handed out the free descriptor: the null device
            // holds it now.
            ::SetStdHandle(ids[fd], reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
            continue;
        }
        ::_close(n);
        // The C runtime keeps the descriptor for itself, without a handle,
        // and never gives its number to a file opened later; its stream is
        // reopened on the null device where the runtime allows that (where
        // it does not, writing to it fails and the run says so).
        if (::_fileno(streams[fd]) >= 0 && ::_get_osfhandle(::_fileno(streams[fd])) >= 0) continue;
        if (std::FILE* f = std::freopen("NUL", fd == 0 ? "r" : "w", streams[fd]))
            ::SetStdHandle(ids[fd], reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f))));
    }
    return true;
}

// ---- Scanning directory trees -------------------------------------------

namespace {

// The C runtime's reason for a system error code.
std::string reason_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return std::strerror(ENOENT);
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return std::strerror(EACCES);
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return std::strerror(ENOMEM);
        case ERROR_DISK_FULL: return std::strerror(ENOSPC);
        default: return "system error " + std::to_string(code);
    }
}

// Opens a path for its attributes only (no access asked, so that even a file
// held without sharing is reached; backup semantics lets a directory open).
HANDLE open_for_attributes(const std::string& path, bool follow) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        ::SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
}

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
    FileId id;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return id;
}

EntryType type_of_attributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryType::symlink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryType::other;
    return EntryType::regular;
}

DWORD attributes_of(const std::string& path) {
    const std::wstring wide = widen(path);
    return wide.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(wide.c_str());
}

}  // namespace

bool stat_path(const std::string& path, EntryType& type, FileId& id, std::string& reason) {
    HANDLE h = open_for_attributes(path, true);
    if (h == INVALID_HANDLE_VALUE) {
        reason = reason_of(::GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    if (!ok) reason = reason_of(::GetLastError());
    const DWORD file_type = ::GetFileType(h);
    ::CloseHandle(h);
    if (!ok) return false;
    id = id_of(info);
    type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryType::directory
           : file_type == FILE_TYPE_DISK                      ? EntryType::regular
                                                              : EntryType::other;
    return true;
}

// Windows keeps its walk by paths: a directory "held" is only a token,
// and each function opens what path names, as the walk by paths did.
bool open_dir_at(DirHandle, const std::string&, const std::string& path, bool, DirHandle& dir, FileId& id,
                 std::string& reason) {
    dir = no_dir;
    HANDLE dh = open_for_attributes(path, true);
    if (dh == INVALID_HANDLE_VALUE) {
        reason = reason_of(::GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool have_info = ::GetFileInformationByHandle(dh, &info) != 0;
    const DWORD info_error = ::GetLastError();
    ::CloseHandle(dh);
    if (!have_info) {
        reason = reason_of(info_error);
        return false;
    }
    id = id_of(info);
    dir = 0;
    return true;
}

bool read_dir(DirHandle, const std::string& path, std::vector<DirEntry>& entries, std::string& reason) {
    entries.clear();
    WIN32_FIND_DATAW data;
    HANDLE fh = ::FindFirstFileW(widen(join_host(path, "*")).c_str(), &data);
    if (fh == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return true;
        reason = reason_of(code);
        return false;
    }
    bool ok = true;
    do {
        const wchar_t* n = data.cFileName;
        if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
        DirEntry entry;
        // A name that no UTF-8 says (a lone surrogate) cannot be opened by
        // a path and is not listed.
        if (!narrow(n, entry.name)) continue;
        entry.type = type_of_attributes(data.dwFileAttributes);
        entries.push_back(std::move(entry));
    } while (::FindNextFileW(fh, &data));
    const DWORD code = ::GetLastError();
    if (code != ERROR_NO_MORE_FILES) {
        reason = reason_of(code);
        ok = false;
    }
    ::FindClose(fh);
    return ok;
}

DirHandle open_parent_of(DirHandle, const FileId&) { return no_dir; }

void close_dir(DirHandle) {}

bool stat_at(DirHandle, const std::string&, const std::string& path, EntryType& type, FileId& id,
             std::string& reason) {
    return stat_path(path, type, id, reason);
}

FileHandle open_found_at(Host& host, DirHandle, const std::string&, const std::string& path, OpenFailure* why) {
    return open_found(host, path, nullptr, why);
}

bool dos_of_real_dir(Host& host, const std::string& real_dir, const std::string& name, std::string& dos_path) {
    return dos_of_host(host, join_host(real_dir, name), dos_path);
}

std::string join_host(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    const char last = dir.back();
    return is_dos_separator(last) || last == ':' ? dir + name : dir + "\\" + name;
}

void append_host(std::string& dir, const std::string& name) {
    if (!dir.empty() && !is_dos_separator(dir.back()) && dir.back() != ':') dir += '\\';
    dir += name;
}

bool absolute_host_path(const std::string& path, std::string& out) {
    if (attributes_of(path) == INVALID_FILE_ATTRIBUTES) return false;
    out = full_path(path);
    while (out.size() > 3 && is_dos_separator(out.back())) out.pop_back();
    return true;
}

Resolution resolve_dos(Host&, const std::string& dos_path, std::string& host_path) {
    if (dos_path.empty()) return Resolution::not_found;
    const std::string full = full_path(dos_path);
    if (full.size() >= 2 && full[1] == ':') {
        const std::string root = full.substr(0, 2) + "\\";
        if (::GetDriveTypeW(widen(root).c_str()) == DRIVE_NO_ROOT_DIR) return Resolution::no_drive;
    }
    if (attributes_of(full) == INVALID_FILE_ATTRIBUTES) return Resolution::not_found;
    host_path = full;
    while (host_path.size() > 3 && is_dos_separator(host_path.back())) host_path.pop_back();
    return Resolution::found;
}

bool dos_of_host(Host&, const std::string& host_path, std::string& dos_path) {
    dos_path = host_path;
    return true;
}

bool has_other_name(const std::string& path, std::string* what) {
    const DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    const char* said = nullptr;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        said = "it is a directory";
    else if (attributes & FILE_ATTRIBUTE_DEVICE)
        said = "it is a device";
    else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        said = "it is another file's second name";
    if (!said) {
        HANDLE h = open_for_attributes(path, false);
        BY_HANDLE_FILE_INFORMATION info;
        const bool ok = h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info) != 0;
        const DWORD file_type = h == INVALID_HANDLE_VALUE ? FILE_TYPE_UNKNOWN : ::GetFileType(h);
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        if (file_type == FILE_TYPE_PIPE)
            said = "it is a pipe";
        else if (file_type == FILE_TYPE_CHAR)
            said = "it is a device";
        else if (!ok || info.nNumberOfLinks > 1 || file_type != FILE_TYPE_DISK)
            said = "it is another file's second name";
    }
    if (said && what) *what = said;
    return said != nullptr;
}

bool create_beside(const std::string& target, TemporaryFile& tmp, std::string& reason) {
    const std::size_t sep = target.find_last_of("\\/:");
    const std::string dir = sep == std::string::npos ? std::string() : target.substr(0, sep + 1);
    const std::string base = sep == std::string::npos ? target : target.substr(sep + 1);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name = dir + "." + base + "." + std::to_string(::GetCurrentProcessId()) + "-" +
                                 std::to_string(attempt);
        int fd = -1;
        if (::_wsopen_s(&fd, widen(name).c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYWR,
                       _S_IREAD | _S_IWRITE) != 0 || fd < 0) {
            if (errno == EEXIST) continue;
            reason = std::strerror(errno);
            return false;
        }
        // Binary: the exposition format wants LF line ends.
        tmp.stream = ::_fdopen(fd, "wb");
        if (!tmp.stream) {
            reason = std::strerror(errno);
            ::_close(fd);
            ::DeleteFileW(widen(name).c_str());
            return false;
        }
        tmp.path = name;
        return true;
    }
    reason = std::strerror(EEXIST);
    return false;
}

bool commit_temporary(TemporaryFile& tmp, const std::string& target, std::string& reason) {
    bool ok = std::fflush(tmp.stream) == 0 && !std::ferror(tmp.stream);
    if (!ok) reason = std::strerror(errno ? errno : EIO);
    if (std::fclose(tmp.stream) != 0 && ok) {
        ok = false;
        reason = std::strerror(errno);
    }
    tmp.stream = nullptr;
    if (ok && !::MoveFileExW(widen(tmp.path).c_str(), widen(target).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        reason = reason_of(::GetLastError());
    }
    if (!ok) ::DeleteFileW(widen(tmp.path).c_str());
    return ok;
}

bool read_small_file(const std::string& path, std::size_t limit, std::string& bytes, std::string& reason) {
    const std::wstring wide = widen(path);
    HANDLE h = wide.empty() ? INVALID_HANDLE_VALUE
                            : ::CreateFileW(wide.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason = reason_of(wide.empty() ? ERROR_INVALID_NAME : ::GetLastError());
        return false;
    }
    bool ok = true;
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        reason = "it is not a regular file";
        ok = false;
    }
    bytes.clear();
    char buf[4096];
    while (ok) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            reason = reason_of(::GetLastError());
            ok = false;
        } else if (n == 0) {
            break;
        } else if (bytes.size() + n > limit) {
            reason = "it holds more than " + std::to_string(limit) + " bytes";
            ok = false;
        } else {
            bytes.append(buf, n);
        }
    }
    ::CloseHandle(h);
    return ok;
}

double monotonic_seconds() {
    LARGE_INTEGER frequency, now;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace platform
}  // namespace korvane

// ---- The server's evidence ----------------------------------------------
// Not on Windows: a Windows file server's sessions and open files
// (NetSessionEnum, NetFileEnum) are not read, and neither are other
// processes' files.  The driver refuses --smb here before any of these.

namespace korvane {
namespace platform {

bool modification_time(const std::string& path, std::int64_t& seconds) {
    struct _stat64 st;
    if (_wstat64(widen(path).c_str(), &st) != 0) return false;
    seconds = static_cast<std::int64_t>(st.st_mtime);
    return true;
}

void run_program(const std::vector<std::string>&, std::size_t, int, ProgramRun& run) {
    run = ProgramRun();
    run.reason = "not available on Windows";
}

void process_files(const std::vector<std::uint64_t>&, bool (*)(const FileId&, const FileId&, const std::string&, const void*),
                   const void*, ProcessFiles& seen) {
    seen = ProcessFiles();
    seen.missing.push_back("other processes' open files are not looked at on Windows");
}

}  // namespace platform
}  // namespace korvane
