// Host file services on Windows.
//
// DOS paths are the system's own here: drive letters, per-drive current
// directories, network share paths, short names and names matched without
// regard to case all come from Windows itself, so a path goes to the C
// runtime as it is.  There is no drive map and no host-path rule: every
// argument beginning with "/" is a switch.
//
// Files are opened for reading and writing in binary mode with the deny-none
// sharing mode, so that the lock file stays open to Paradox (and Paradox to
// us) while we read it; nothing is ever written, truncated or locked.
#include "platform/platform.h"

#include "common/dos_text.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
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


// A directory as _getcwd/_getdcwd give it, without its drive or share root
// and without the leading backslash: the form MS-DOS reports.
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

bool get_cwd(std::string& out) {
    std::vector<char> buf(32768);
    if (!::_getcwd(buf.data(), static_cast<int>(buf.size()))) return false;
    out = buf.data();
    return true;
}

// Only a regular disk file is kept: a directory, a console, a pipe or a
// device such as NUL or COM1 named like a lock file or table never is.
bool is_regular(int fd) {
    struct _stat64 st;
    if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return false;
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    return h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_DISK;
}

FileHandle open_path(const std::string& path) {
    if (path.empty() || path.size() > max_dos_path || path.find('\0') != std::string::npos) return no_file;
    // A path ending in a separator names a directory.
    if (is_dos_separator(path.back())) return no_file;
    int fd = -1;
    if (::_sopen_s(&fd, path.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) != 0 || fd < 0)
        return no_file;
    if (!is_regular(fd)) {
        ::_close(fd);
        return no_file;
    }
    return fd;
}

// The directory part of a path, up to (without) its last separator; for a
// bare name, the current directory.
std::string directory_of(const std::string& path) {
    std::string full = path;
    std::vector<char> buf(32768);
    if (::_fullpath(buf.data(), path.c_str(), buf.size())) full = buf.data();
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
    std::string cur_drive = "C";  // letter, or upper-case share root
    std::string share_dir;        // current directory below a share root
};

Host::Host() : impl(new HostImpl) {}
Host::~Host() = default;

void host_init(Host& host, std::FILE*) {
    HostImpl& h = *host.impl;
    h = HostImpl();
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
        const int number = ascii_upper(drive)[0] - 'A' + 1;
        std::vector<char> buf(32768);
        if (!::_getdcwd(number, buf.data(), static_cast<int>(buf.size()))) return false;
        const std::string full = buf.data();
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

bool arg_is_switch(const char* arg) { return arg[0] == '-' || arg[0] == '/'; }

bool host_arg_to_dos(Host&, const std::string&, std::string&, bool&) { return false; }

// The full path of a path that opened.
static std::string full_path(const std::string& path) {
    std::vector<char> buf(32768);
    if (::_fullpath(buf.data(), path.c_str(), buf.size())) return buf.data();
    return path;
}

FileHandle open_dos(Host&, const std::string& dos_path, std::string* host_dir, std::string* host_path) {
    FileHandle fd = open_path(dos_path);
    if (fd != no_file && host_dir) *host_dir = directory_of(dos_path);
    if (fd != no_file && host_path) *host_path = full_path(dos_path);
    return fd;
}

FileHandle open_beside(Host&, const std::string& host_dir, const std::string& name, std::string* host_path) {
    if (name.empty() || name.size() > max_dos_path) return no_file;
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return no_file;
    if (name == "." || name == "..") return no_file;
    std::string path = host_dir;
    if (!path.empty() && !is_dos_separator(path.back()) && path.back() != ':') path += '\\';
    FileHandle fd = open_path(path + name);
    if (fd != no_file && host_path) *host_path = full_path(path + name);
    return fd;
}

namespace {

// Text in the ANSI code page, which the rest of this layer's paths are in,
// as UTF-16, and back; false when it does not convert exactly.
bool to_wide(const std::string& s, std::wstring& out) {
    if (s.empty()) {
        out.clear();
        return true;
    }
    const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return false;
    out.assign(static_cast<std::size_t>(n), L'\0');
    return ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), &out[0], n) == n;
}

bool from_wide(const wchar_t* w, std::string& out) {
    BOOL lossy = FALSE;
    const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w, -1, nullptr, 0, nullptr, &lossy);
    if (n <= 1 || lossy) return false;
    std::vector<char> buf(static_cast<std::size_t>(n));
    if (::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w, -1, buf.data(), n, nullptr, &lossy) != n || lossy)
        return false;
    out.assign(buf.data());
    return true;
}

}  // namespace

std::vector<std::string> names_beginning_with(Host&, const std::string& host_dir, const std::string& prefix,
                                              const std::string& ext) {
    std::vector<std::string> names;
    const std::string both = prefix + ext;
    if (both.find_first_of("\\/:*?\"<>|") != std::string::npos || both.find('\0') != std::string::npos) return names;
    std::string pattern = host_dir;
    if (!pattern.empty() && !is_dos_separator(pattern.back()) && pattern.back() != ':') pattern += '\\';
    pattern += prefix + "*" + ext;
    std::wstring wide;
    if (!to_wide(pattern, wide)) return names;
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW(wide.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    const std::string want_prefix = ascii_upper(prefix), want_ext = ascii_upper(ext);
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        std::string name;
        if (!from_wide(found.cFileName, name)) continue;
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
    if (a == INVALID_HANDLE_VALUE || path.empty()) return false;
    // No access asked for, so that even a file held without sharing can be
    // identified; backup semantics lets a directory open too.
    HANDLE b = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (b == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION ia, ib;
    const bool same = ::GetFileInformationByHandle(a, &ia) && ::GetFileInformationByHandle(b, &ib) &&
                      ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
                      ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
    ::CloseHandle(b);
    return same;
}

bool path_exists(const std::string& path) {
    return !path.empty() && ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_terminal(std::FILE* stream) {
    const int fd = ::_fileno(stream);
    if (fd < 0) return false;
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// "w" is a text stream in the C runtime: each newline becomes CR LF.
std::FILE* open_report(const std::string& path) { return std::fopen(path.c_str(), "w"); }

}  // namespace platform
}  // namespace korvane
