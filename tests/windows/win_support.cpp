/*
 * Starts the built program as a child process whose output goes to two temporary files, and gives
 * tests file access and path forms that suit Windows. run_exe quotes the arguments into one
 * command line, waits for the child to end, then reads both files back. Paths in UTF-8 pass
 * through wide on their way to the wide-character calls, while the DOS path helpers are built from
 * full_path and dos.
 */
#include "windows/win_support.h"

#include <windows.h>

#include <cstdlib>
#include <stdexcept>

#include "common/dos_text.h"

namespace wintest {

namespace {

// One argument quoted as the C runtime splits a command line.
std::string quote(const std::string& arg) {
    // An empty argument must be quoted or it would vanish from the line. Backslashes alone need no
    // quotes, as they are literal unless a double quote follows.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string q = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a double quote are doubled, and one more escapes the quote itself:
        // one backslash and a quote become three backslashes and a quote. Before other characters
        // the run is copied as it is.
        q.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    q.append(backslashes * 2, '\\');
    return q + "\"";
}

HANDLE create_output(const std::string& path) {
    // TRUE makes the handle inheritable; without it the child could not use the handle as its
    // standard output or error.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path);
    return h;
}

}  // namespace

harness::Result run_exe(const std::vector<std::string>& args, const std::string& cwd) {
    harness::TempDir tmp;
    const std::string out_path = tmp / "stdout", err_path = tmp / "stderr";
    const std::string exe = dos(KORVANE_BINARY);
    std::string line = quote(exe);
    for (const std::string& a : args) line += " " + quote(a);

    HANDLE out = create_output(out_path), err = create_output(err_path);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = wide(line);
    // CreateProcessW may write into its command line, so it gets the buffer of cmd and not a
    // constant string.
    const BOOL started = ::CreateProcessW(wide(exe).c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr,
                                          wide(cwd).c_str(), &si, &pi);
    ::CloseHandle(out);
    ::CloseHandle(err);
    // Thrown only after both output handles are closed, so a failed start leaves neither open.
    if (!started) throw std::runtime_error("cannot start " + exe);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);

    harness::Result r;
    // Codes above INT_MAX turn negative: an access violation, 0xC0000005, reads as -1073741819.
    r.status = static_cast<int>(code);
    r.out = fixtures::read_text(out_path);
    r.err = fixtures::read_text(err_path);
    return r;
}

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    // The first call only measures, the second fills. As the length is passed, n counts no
    // terminator: the two bytes of "é" give n = 1.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], n);
    return w;
}

void make_directory(const std::string& utf8_path) {
    if (!::CreateDirectoryW(wide(utf8_path).c_str(), nullptr)) throw std::runtime_error("cannot make " + utf8_path);
}

void write_file(const std::string& utf8_path, const fixtures::Bytes& bytes) {
    HANDLE h = ::CreateFileW(wide(utf8_path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    DWORD done = 0;
    // A short write counts as a failure. The result is kept so that the handle can be closed
    // before the throw.
    const bool ok = h != INVALID_HANDLE_VALUE &&
                    ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
                    done == bytes.size();
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (!ok) throw std::runtime_error("cannot write " + utf8_path);
}

fixtures::Bytes read_file(const std::string& utf8_path) {
    fixtures::Bytes bytes;
    HANDLE h = ::CreateFileW(wide(utf8_path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    // A file that cannot be opened gives the same empty result as an empty file.
    if (h == INVALID_HANDLE_VALUE) return bytes;
    unsigned char buf[4096];
    DWORD got = 0;
    while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) bytes.insert(bytes.end(), buf, buf + got);
    ::CloseHandle(h);
    return bytes;
}

std::string ansi(const std::wstring& text) {
    BOOL lossy = FALSE;
    const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, &lossy);
    // Empty text also ends here, since its n is 0.
    if (n <= 0 || lossy) return "";
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), &s[0], n, nullptr,
                          &lossy);
    return lossy ? "" : s;
}

std::string dos(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::string full_path(const std::string& path) {
    char buf[MAX_PATH * 4];
    // _fullpath gives null when it fails, for instance when the result does not fit buf; the path
    // then comes back unchanged.
    return ::_fullpath(buf, path.c_str(), sizeof buf) ? std::string(buf) : path;
}

std::string dir_of(const harness::TempDir& t, const std::string& rel) {
    return dos(full_path(rel.empty() ? t.path() : t / rel)) + "\\";
}

std::string shown(const harness::TempDir& t, const std::string& rel) {
    return korvane::ascii_upper(dos(full_path(rel.empty() ? t.path() : t / rel)));
}

std::string crlf(const std::string& text) {
    std::string s;
    for (char c : text) {
        // A "\r" already there is not noticed: "a\r\n" would become "a\r\r\n", so the text should
        // have bare "\n" line ends.
        if (c == '\n') s += '\r';
        s += c;
    }
    return s;
}

std::string wine_z_path(const std::string& path) {
    // Wine's own export, absent on Windows: the host path of a DOS path.
    using ToUnix = char*(CDECL*)(const WCHAR*);
    HMODULE k = ::GetModuleHandleA("kernel32.dll");
    auto to_unix = k ? reinterpret_cast<ToUnix>(reinterpret_cast<void*>(::GetProcAddress(k, "wine_get_unix_file_name")))
                     : nullptr;
    if (!to_unix) return "";
    const std::string full = full_path(path);
    std::wstring wide;
    // The unsigned step stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (char c : full) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    char* unix_path = to_unix(wide.c_str());
    if (!unix_path) return "";
    // Copied before the buffer is freed; "/tmp/x" gives "Z:\tmp\x".
    std::string z = "Z:" + dos(unix_path);
    ::HeapFree(::GetProcessHeap(), 0, unix_path);
    return z;
}

char unused_drive() {
    const DWORD used = ::GetLogicalDrives();
    // Bit 0 stands for A, so the search runs from Z down to D and never offers A, B or C. With C,
    // D and Z in use it returns Y.
    for (int d = 25; d >= 3; --d)
        if (!(used & (1u << d))) return static_cast<char>('A' + d);
    return 0;
}

}  // namespace wintest
