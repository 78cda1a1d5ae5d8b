// Host file services.
//
// The rest of Korvane sees DOS paths only: drive letters ("C:\DATA\X.LCK"),
// network share roots ("\\SERVER\SHARE\X.LCK"), names matched without regard
// to case.  This layer maps them onto the host: on Linux through the drive map
// in KORVANE_DRIVES, on Windows onto the system's own drives and shares.
// All of its state lives in one Host object that a run creates and drops, so
// that nothing carries over from one run to the next.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace korvane {
namespace platform {

using FileHandle = int;
constexpr FileHandle no_file = -1;

// Longest DOS path that may be opened; a longer one is a name that does not open.
constexpr std::size_t max_dos_path = 4095;

struct HostImpl;

struct Host {
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    std::unique_ptr<HostImpl> impl;
};

// Reads the drive map and the current directory; problems with the map are
// reported on err once each.
void host_init(Host& host, std::FILE* err);

// The current drive: a letter ("C") or a network share root ("\\SERVER\SHARE").
std::string current_drive(Host& host);

// Current directory of a drive as the system reports it: upper case, no drive,
// no leading backslash, empty at the root.  False when it cannot be read.
bool drive_current_dir(Host& host, const std::string& drive, std::string& dir);

// True when a command-line argument is a switch on this host.
bool arg_is_switch(const char* arg);

// When arg is a host path (on Linux: begins with "/" and is not a switch),
// stores its DOS form in dos and returns true; usable is false when no drive
// covers it, so that it cannot open.  Returns false for any other argument.
bool host_arg_to_dos(Host& host, const std::string& arg, std::string& dos, bool& usable);

// Opens the file a DOS path names: read and write access, binary, denying
// other programs nothing, never creating, truncating or locking it.  Only a
// regular file opens.  On success host_dir receives the host directory that
// holds the file, for opening its neighbours with open_beside(), and
// host_path the file's own host path.
FileHandle open_dos(Host& host, const std::string& dos_path, std::string* host_dir,
                    std::string* host_path = nullptr);

// Opens the file called name in a host directory found by open_dos(), the
// name matched as open_dos() matches a path component; host_path receives
// the path of the file that opened.
FileHandle open_beside(Host& host, const std::string& host_dir, const std::string& name,
                       std::string* host_path = nullptr);

// The names of the files in a host directory found by open_dos() that
// begin with prefix and end with ext, both without regard to case, sorted
// (for a table whose name a lock file gives cut short).  A name with a path
// separator in prefix or ext finds nothing.
std::vector<std::string> names_beginning_with(Host& host, const std::string& host_dir, const std::string& prefix,
                                              const std::string& ext);

// Reads up to count bytes; the count read (0 at the end), or -1 on an error.
long long read_bytes(FileHandle f, void* buf, std::size_t count);
// Reads up to count bytes from byte pos on, in one request where the host
// allows it; the count read, -1 on a read error, or unreachable_position when
// the file position cannot be moved there.
constexpr long long unreachable_position = -2;
long long read_at(FileHandle f, std::int64_t pos, void* buf, std::size_t count);
bool seek_to(FileHandle f, std::int64_t pos);
bool seek_by(FileHandle f, std::int64_t delta);
// Length in bytes, or -1 when it cannot be determined.
std::int64_t file_length(FileHandle f);
void close_file(FileHandle f);

// An open file that closes itself.
class File {
public:
    explicit File(FileHandle f = no_file) : f_(f) {}
    ~File() { close_file(f_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    FileHandle get() const { return f_; }

private:
    FileHandle f_;
};

// Report-file protection: true when path names the same file as f.
bool same_file(FileHandle f, const std::string& path);
// True when path names an existing file (of any kind).
bool path_exists(const std::string& path);
// True when the stream is a terminal (on Windows, a console).
bool is_terminal(std::FILE* stream);
// Creates (or empties) the report file, a text stream.
std::FILE* open_report(const std::string& path);

}  // namespace platform
}  // namespace korvane
