// Runs Korvane in-process in a chosen directory with a chosen drive map and
// gives back exactly what it wrote and its exit status.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"

namespace korvane {
class TextOut;
}

namespace korvane {
namespace watch {
class Clock;
}
}  // namespace korvane

namespace harness {

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
    // Creates a subdirectory (and its parents); returns its path.
    std::string mkdir(const std::string& rel) const;
    // Writes a file below the directory; returns its path.
    std::string write(const std::string& rel, const fixtures::Bytes& bytes) const;
    // Copies a directory tree of the real data below this one (writable copies).
    std::string copy_realdata(const std::string& site, const std::string& rel) const;

private:
    std::string path_;
};

struct Result {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the program with argv = {"korvane", args...} from directory cwd, with
// KORVANE_DRIVES set to drives (unset when drives is "-").
Result run(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives = "-");

// The same, for a --watch run on the given clock and sleep.
Result run(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
           korvane::watch::Clock& clock);

// Runs the built binary as a child process (for what only a process shows:
// the exit status through main, signals, closed pipes).
Result run_process(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives = "-",
                   bool close_stdout_early = false);

// What else a child process is given.
struct ProcessOptions {
    bool close_stdout_early = false;
    std::vector<std::pair<std::string, std::string>> env;  // variables set in the child
    std::function<void()> in_child;                        // run in the child just before exec
};
Result run_process(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
                   const ProcessOptions& options);

#ifndef _WIN32
// A child process started by start_process, left running: its standard
// output and error go to out_path and err_path (standard output to
// stdout_fd instead, when that is given), and finish waits for it.
struct Child {
    int pid = -1;
    std::string out_path, err_path;
    std::unique_ptr<TempDir> dir;  // holds out_path and err_path
};
Child start_process(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
                    const ProcessOptions& options = {}, int stdout_fd = -1);
// Waits for the child; its status (128 + the signal for one a signal ended)
// and what it wrote.
Result finish(Child& child);
#endif

// Runs the program in-process in a child process, as a user whom file
// permissions bind: the user nobody (65534) when the tests run as root, else
// the tests' own user.  The child enters cwd before it gives up root, so
// that a current directory it may not read is still its own; entered, when
// given, runs in the child once it is there (to take a permission away from
// it).  status is -1, and err says why, when the child could not give up
// root or that user cannot reach cwd.  (POSIX only.)
Result run_unprivileged(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
                        korvane::watch::Clock* clock = nullptr, const std::function<void()>& entered = {});

// What write puts through a TextOut, as bytes.
std::string text_written(const std::function<void(korvane::TextOut&)>& write);

// A nameless read-write binary stream, removed when closed (std::tmpfile(),
// made safe for test processes that run at once on Windows).
std::FILE* scratch_stream();

// Text of a real-data file path (read-only originals).
std::string realdata(const std::string& rel);

// A table line of the block-format report: "%3d %-25s\n".
std::string table_line(int index, const std::string& name);
// A lock line: the entry prefix for session and user, text, the line end.
std::string lock_line(int session, const std::string& user, const std::string& text);

// Real files from installations lie outside the repository (see realdata());
// without them the tests that read them are skipped, saying where they were
// looked for.
bool have_realdata();
#define KORVANE_NEEDS_REALDATA() \
    if (!harness::have_realdata()) GTEST_SKIP() << "no real data at " << harness::realdata("")

// True when every line of err is one of the notes a run gives on standard
// error about the files around a lock file ("korvane: PATH: REASON" of a
// network control file or table file that did not open, or of a network
// control file that holds none of the lock file's sessions, or a lock file
// whose header counts more blocks than it holds): what runs on
// real installations say, whose host paths differ from run to run.
bool only_notes_about_neighbours(const std::string& err);

// err with every occurrence of dir written as "{T}".
std::string with_dir_as_t(std::string err, const std::string& dir);

// True when the tests run under valgrind, whose own descriptors and address
// space leave no room for a child started with tight resource limits.
bool under_valgrind();
// All that a stream holds, from its start (it stays open).
std::string contents(std::FILE* f);
#ifndef _WIN32
// The JSON document doc against docs/SCHEMA.schema.json, by Python's
// jsonschema; why says what failed, or that the check was not made (no
// jsonschema: true, and why says so).
bool schema_holds(const std::string& doc, const std::string& schema, std::string& why);
#endif
#define KORVANE_NOT_UNDER_VALGRIND() \
    if (harness::under_valgrind()) GTEST_SKIP() << "not under valgrind: a child with limits or ids of its own, or a race timed for native speed"

// What differs between two snapshots of a directory (name to state), one
// name a line: gone, changed or new.
template <class State>
std::string differences(const std::map<std::string, State>& before, const std::map<std::string, State>& after) {
    std::string d;
    for (const auto& [name, e] : before) {
        auto it = after.find(name);
        if (it == after.end())
            d += name + " is gone\n";
        else if (!(it->second == e))
            d += name + " changed\n";
    }
    for (const auto& [name, e] : after)
        if (!before.count(name)) d += name + " is new\n";
    return d;
}

// The banner line, as every run without -Q begins.
extern const char* const banner;
// The help screen, as show_help writes it.
extern const char* const help;

}  // namespace harness
