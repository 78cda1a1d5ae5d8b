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

#include "common/codepage.h"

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
// reported on err once each.  Without c_is_root, a drive C: that the map does
// not name is not the host's "/" but a drive that cannot be read (as the
// scan wants it); on Windows, whose drives are the system's, it changes
// nothing.
void host_init(Host& host, std::FILE* err, bool c_is_root = true);

// The current drive: a letter ("C") or a network share root ("\\SERVER\SHARE").
std::string current_drive(Host& host);

// Current directory of a drive as the system reports it: upper case, no drive,
// no leading backslash, empty at the root.  False when it cannot be read.
bool drive_current_dir(Host& host, const std::string& drive, std::string& dir);

// A text from a file (a table name, the net-file directory), in the
// code page the files are written in, as the part of a path it becomes: on
// POSIX the same bytes; on Windows, where every path in the program is
// UTF-8, converted from the ANSI code page.  What the report prints of it
// stays the file's own bytes.
std::string file_text_to_path(const std::string& text);

// The host's own converter of code pages, by their Windows numbers: glibc's
// iconv on Linux (the code page's name there found from its number),
// MultiByteToWideChar on Windows.
std::unique_ptr<HostCodepages> host_codepages();

// True when a command-line argument is a switch on this host.
bool arg_is_switch(const char* arg);

// When arg is a host path (on Linux: begins with "/" and is not a switch),
// stores its DOS form in dos and returns true; usable is false when no drive
// covers it, so that it cannot open.  Returns false for any other argument.
bool host_arg_to_dos(Host& host, const std::string& arg, std::string& dos, bool& usable);

// Why a file did not open.
struct OpenFailure {
    enum class Kind {
        none,
        not_found,    // the file, or a directory on its way, is not there
        no_drive,     // its drive or share is not one this host has
        directory,    // a directory of that name
        not_regular,  // a FIFO, a device, anything but a regular file
        denied,       // no permission
        in_use,       // another program holds it without sharing
        ambiguous,    // a short name that more than one long name fits
        other,
    };
    Kind kind = Kind::none;
    std::string reason;     // the system's words, or ours
    std::string host_path;  // where the path led on this host (empty when unknown)
    // True when something is there under that name, though it did not open.
    bool exists() const { return kind != Kind::none && kind != Kind::not_found && kind != Kind::no_drive; }
};

// "PATH: REASON", or on a host with a drive map "PATH (HOST PATH): REASON".
std::string describe_failure(const std::string& dos_path, const OpenFailure& why);

// Opens the file a DOS path names: read access only, binary, denying other
// programs nothing (not even deleting or renaming it), never creating,
// truncating or locking it.  Only a regular file opens: its type is checked
// before the open, so that no device is ever opened, and again after it.  On
// success host_dir receives the host directory that holds the file, for
// opening its neighbours with open_beside(), and host_path the file's own
// host path.  Like every input open here, it compares the file with the
// run's outputs (see guard_stream()) and ends the run when they meet.
// On failure, why (when given) says why.
FileHandle open_dos(Host& host, const std::string& dos_path, std::string* host_dir,
                    std::string* host_path = nullptr, OpenFailure* why = nullptr);

// Opens the file called name in a host directory found by open_dos(), the
// name matched as open_dos() matches a path component; host_path receives
// the path of the file that opened.
FileHandle open_beside(Host& host, const std::string& host_dir, const std::string& name,
                       std::string* host_path = nullptr, OpenFailure* why = nullptr);

// The path of the file open_beside() would open, found without opening it;
// false when no entry of host_dir matches name.  (On Windows, where the
// system matches names at the open, the path is formed without looking.)
bool find_beside(Host& host, const std::string& host_dir, const std::string& name, std::string& found,
                 OpenFailure* why = nullptr);
// Opens a path that find_beside() gave, as open_beside() opens it; host_path
// receives the path of the file that opened.
FileHandle open_found(Host& host, const std::string& found, std::string* host_path = nullptr,
                      OpenFailure* why = nullptr);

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
// True when the stream is a terminal (on Windows, a console).
bool is_terminal(std::FILE* stream);
// After a write to stream failed with errno e: true, once it can be written
// again, when the failure was only that its descriptor is in non-blocking
// mode and full (EAGAIN); false for every other failure, and on Windows.
bool wait_until_writable(std::FILE* stream, int e);

// Judges the name of a file the report might go to (its last component
// only): true when it must never be written.
using ReportNameRefused = bool (*)(const std::string& file_name);

// ---- Outputs that must not meet an input --------------------------------
// Every output of a run that is a regular file (the report file, standard
// output, the exposition file) is guarded: the host keeps its identity and
// compares it with every input it opens (open_dos, open_beside, open_found)
// as it opens it, and keeps the identity of every input for the outputs
// guarded later.  When an input and an output meet, the open (or the
// guard) ends the run through refuse_output(), naming both: nothing more
// may be written to that output.

// Guards the file that stream is open on under name ("standard output"),
// when it is a regular file.
void guard_stream(Host& host, std::FILE* stream, const std::string& name);
// Guards the file that host_path names now (links followed), when it is a
// regular file; nothing when nothing is there.
void guard_path(Host& host, const std::string& host_path, const std::string& name);
// Forgets the inputs opened so far: each round of a long-running mode
// compares its own.
void forget_inputs(Host& host);
// Guards a file the run reads besides the lock files and the files beside
// them (a saved server document, a list of paths) as an input that every
// round keeps: the run ends through refuse_output() when it is an output
// already guarded, and an output guarded later is refused.  Nothing when
// path is not a regular file.
void guard_input_file(Host& host, const std::string& path);
// The output that met an input ("standard output", "standard error", ...);
// empty while none has.
std::string refused_output(const Host& host);
// Why standard error met an input, from any thread (a server's scan); empty
// while it has not.
std::string error_refusal(const Host& host);
// For tests: when set, called with the host path of every input just
// before it is opened (a test swaps a link there).
using InputOpenHook = void (*)(const std::string& host_path);
extern InputOpenHook before_input_open;

// What a run writes to an output that is a regular file, held back until
// every input has been opened and compared with it: stream is an unlinked
// temporary file in the output's own directory where the file system
// allows it; elsewhere (in the temporary directory) it takes at most
// held_limit bytes.  Only commit_held() puts it into the output; dropped
// (or a run that is killed) it leaves nothing behind.
struct HeldImpl;
struct HeldOutput {
    HeldOutput();
    ~HeldOutput();
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;
    std::FILE* stream = nullptr;  // null: nothing is held
    std::unique_ptr<HeldImpl> impl;
    // True when more than held_limit bytes were written where only that many are held.
    bool over_limit() const;
};
constexpr std::int64_t held_limit = 256 * 1024 * 1024;

// Standard output (out) when it is a regular file: judged by its name as
// the report file is (where the system tells the name), guarded, and held
// in held.  Nothing is held when it is not a regular file.  Ends the run
// through refuse_output() when it is refused; false, with the reason, when
// nothing could be made to hold it in.
bool hold_stream(Host& host, std::FILE* out, ReportNameRefused refused, HeldOutput& held, std::string& reason);

// Puts what is held into its output (standard output at its own position,
// the report file emptied first, or created now when it was not there),
// then drops it; false, with the reason, when any step fails.
bool commit_held(Host& host, HeldOutput& held, std::string& reason);

// The host path that an output named on the command line goes to: a host
// path that no drive covers as typed, any other argument resolved as a DOS
// path, a last component that is not there kept as given.  False when its
// directory cannot be reached.
bool output_host_path(Host& host, const std::string& arg, std::string& path);

// Standard error as the run writes it.  When it is a regular file it is
// judged by its name as standard output is (refused, nothing is ever written
// to it, and error_refusal() says why: the caller ends the run), guarded
// under "standard error", and
// what is written to it held in memory (at most held_limit bytes) until
// release_error(), so that nothing reaches it before the inputs it might be
// have been compared with it.  With error_priority(), a line written
// without a priority ("<N>") gets that one.  (A host whose C library gives
// no stream of our own guards it without holding.)
struct ErrorImpl;
struct ErrorStream {
    ErrorStream();
    ~ErrorStream();
    ErrorStream(const ErrorStream&) = delete;
    ErrorStream& operator=(const ErrorStream&) = delete;
    std::FILE* stream = nullptr;  // what the run writes to
    std::unique_ptr<ErrorImpl> impl;
};
std::FILE* open_error_stream(Host& host, std::FILE* err, ReportNameRefused refused, ErrorStream& es);
void error_priority(ErrorStream& es, const char* priority);
// What is held goes out; from now on each line goes out as it is written.
void release_error(ErrorStream& es);
// Nothing more goes to standard error, and nothing held goes out.
void drop_error(ErrorStream& es);
// Said by a long-running mode once its first round has opened its inputs
// (and compared them with the outputs): what standard error holds goes out,
// in whichever thread the round ran.
void inputs_compared(Host& host);

// Opens the report file that a command-line argument names (resolved as
// output_host_path() does; an existing file whose name matches without
// regard to case is the one written).  The file judged is the one the path
// reaches, not the name typed: it is refused when it has more than one
// name, when refused() refuses its name, the name typed or, through
// symbolic links (a link to nothing included), its final one, and the run
// ends through refuse_output() when it is one of the inputs opened.  A
// regular file is not touched yet: the stream returned is held in held,
// and a file not there is created only by commit_held().  A target that is
// not a regular file (the null device, a pipe) is opened without waiting
// for it and written directly.  nullptr when the report file cannot be
// opened or is refused; reason then holds the system's reason when there
// is one worth telling, else it is empty.
std::FILE* open_report(Host& host, const std::string& arg, ReportNameRefused refused, HeldOutput& held,
                       std::string& reason);

// Start-up, before anything else is opened: each standard stream (on POSIX
// descriptors 0, 1 and 2; on Windows the three standard handles and the C
// runtime's descriptors for them) that is closed is opened on the null
// device, so that no file opened later takes its place.  False when one
// cannot be.
bool open_closed_standard_streams();

}  // namespace platform
}  // namespace korvane

namespace korvane {
namespace platform {

// ---- Scanning directory trees -------------------------------------------
// A file's identity: device and inode on POSIX, the volume's serial number
// and the file index on Windows.  Two names of one file share it.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId& o) const { return volume == o.volume && index == o.index; }
    bool operator!=(const FileId& o) const { return !(*this == o); }
    bool operator<(const FileId& o) const { return volume != o.volume ? volume < o.volume : index < o.index; }
};

enum class EntryType { directory, regular, symlink, other, unknown };

struct DirEntry {
    std::string name;  // the host's bytes
    EntryType type = EntryType::unknown;  // as the listing says, without following a link
};


// The type and identity of what a host path names, symbolic links followed.
// False, with the system's reason, when it cannot be reached.
bool stat_path(const std::string& path, EntryType& type, FileId& id, std::string& reason);

// ---- Walking a tree by directory handles --------------------------------
// A directory a walk holds open.  On POSIX it is a descriptor, and every
// name of the walk is opened relative to the directory that holds it, so
// that no path is walked again component by component and no depth is too
// deep for a path.  On Windows, which walks by paths, it only says "open";
// the functions below take the path there.  Each function also takes the
// whole host path of what it opens: its messages name it, and the hook
// before_input_open is called with it.
using DirHandle = int;
constexpr DirHandle no_dir = -1;

// Opens the directory called name in parent for reading its entries (with
// parent no_dir, path alone is opened).  With through_link a symbolic link
// of that name is followed; without, the name must be the directory itself.
// id receives its identity.  False, with the system's reason, when it does
// not open.
bool open_dir_at(DirHandle parent, const std::string& name, const std::string& path, bool through_link,
                 DirHandle& dir, FileId& id, std::string& reason);
// The entries of a directory opened by open_dir_at() ("." and ".." left
// out), in the order the system lists them; read once.  False, with the
// system's reason, when they cannot be read.
bool read_dir(DirHandle dir, const std::string& path, std::vector<DirEntry>& entries, std::string& reason);
// The directory that holds dir, opened through its "..", when it is the
// one whose identity is want; no_dir otherwise (always on Windows).
DirHandle open_parent_of(DirHandle dir, const FileId& want);
void close_dir(DirHandle dir);
// stat_path() of the entry called name in dir, symbolic links followed.
bool stat_at(DirHandle dir, const std::string& name, const std::string& path, EntryType& type, FileId& id,
             std::string& reason);
// open_found() of the entry called name in dir: read-only, a regular file
// only, its type checked before and after the open, compared with the
// run's outputs; path is its host path.
FileHandle open_found_at(Host& host, DirHandle dir, const std::string& name, const std::string& path,
                         OpenFailure* why = nullptr);
// dos_of_host() of the file called name in the host directory real_dir,
// a path as the system resolves it (no symbolic link on its way, as
// absolute_host_path() gives): the directory is not resolved again.
bool dos_of_real_dir(Host& host, const std::string& real_dir, const std::string& name, std::string& dos_path);

// A host directory and a name in it as one path.
std::string join_host(const std::string& dir, const std::string& name);
// The same, the name added to dir in place.
void append_host(std::string& dir, const std::string& name);

// The absolute form of a host path as the system resolves it (links
// followed); false when it does not exist.
bool absolute_host_path(const std::string& path, std::string& out);

// What became of a DOS path resolved through the drive map (on Windows,
// through the system).
enum class Resolution { found, no_drive, not_found };
Resolution resolve_dos(Host& host, const std::string& dos_path, std::string& host_path);

// The DOS path that names a host path (on Windows the path itself); false
// when no drive covers it.
bool dos_of_host(Host& host, const std::string& host_path, std::string& dos_path);


// True when the file at path has another name: it is a symbolic link, or a
// file with more than one hard link, or is not a regular file.  False when
// nothing is there.  what, when given, receives what it is ("it is a
// directory", "it is another file's second name").
bool has_other_name(const std::string& path, std::string* what = nullptr);

// A file that takes the place of another only once it is whole: created in
// the same directory, written in binary (LF line ends kept), then renamed
// over the target, so that a reader sees the old file or the new one.
struct TemporaryFile {
    std::FILE* stream = nullptr;
    std::string path;
};
// False, with the reason, when the temporary file cannot be made.
bool create_beside(const std::string& target, TemporaryFile& tmp, std::string& reason);
// Flushes, closes and renames the temporary file over target (readable by
// all); false, with the reason, when any step fails, and the temporary file
// is removed then.
bool commit_temporary(TemporaryFile& tmp, const std::string& target, std::string& reason);

// The bytes of a small file that the command line names (a list of paths),
// read whole and never locked; false, with the reason, when it does not
// open, is not a regular file, cannot be read, or holds more than limit
// bytes.
bool read_small_file(const std::string& path, std::size_t limit, std::string& bytes, std::string& reason);

// Seconds on a clock that only moves forward.
double monotonic_seconds();

}  // namespace platform
}  // namespace korvane

namespace korvane {
namespace platform {

// ---- The server's evidence: a program's output, other processes' files ----

// The modification time of what a host path names (links followed), in
// seconds since 1970; false when it cannot be reached.
bool modification_time(const std::string& path, std::int64_t& seconds);

// What became of a program run by run_program().
struct ProgramRun {
    bool started = false;    // false: not found, or could not be started (reason says)
    bool exited = false;     // it ended by itself, with status
    int status = -1;
    int signal = 0;          // the signal that ended it, when one did
    bool timed_out = false;  // stopped (SIGKILL) at the time limit
    bool too_large = false;  // stopped (SIGKILL) when its output passed the limit
    std::string out;         // its standard output (at most the limit)
    std::string err;         // the start of its standard error (at most program_err_bytes)
    std::string reason;      // why it did not start
};
constexpr std::size_t program_err_bytes = 4096;

// Runs argv[0], found on PATH as the shell finds it, with argv (no shell), standard input the
// null device, and waits for it at most timeout_ms; its standard output is
// kept up to max_out bytes.  On Windows nothing is run (started false).
void run_program(const std::vector<std::string>& argv, std::size_t max_out, int timeout_ms, ProgramRun& run);

// A regular file that another process on this host has open.
struct ProcessFile {
    std::uint64_t pid = 0;
    std::string command;  // its name, as the system keeps it (at most 15 bytes on Linux)
    std::string path;     // the path the system gives for the open file
    FileId file;          // the file's identity
    FileId dir;           // the identity of the directory its path names
};

// What process_files() saw.
struct ProcessFiles {
    // What this run cannot see, each said as a reason ("not uid 0"); empty
    // when it sees every process's open files.
    std::vector<std::string> missing;
    std::uint64_t processes = 0;  // processes looked at
    std::vector<ProcessFile> files;
};

// The regular files open in every process of the host that this run can
// see (on Linux through /proc/PID/fd), but its own and those in skip,
// that wanted() takes (called with the file's identity and its
// directory's).  On Windows none is seen (missing says so).
void process_files(const std::vector<std::uint64_t>& skip,
                   bool (*wanted)(const FileId& file, const FileId& dir, const std::string& path, const void* context),
                   const void* context,
                   ProcessFiles& seen);

}  // namespace platform
}  // namespace korvane
