/*
 * Gives tests a Result (exit status, standard output, standard error) from korvane called inside
 * the test process, from the built binary in a child, or from a forked child that calls the
 * program without root's rights. In-process runs write to scratch streams and change the whole
 * process's working directory and KORVANE_DRIVES during the call, so two must not overlap. Child
 * runs, built on POSIX alone, write to files in a TempDir that must outlive the reading. A child
 * from start_process goes to finish, which waits for it before reading those files. The other
 * helpers build expected lines and check output.
 */
#include "support/harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#endif

#include "driver/driver.h"
#include "common/text_out.h"

namespace fs = std::filesystem;

namespace harness {

// The same text stands again in help below, so a change of wording or version has to be made in
// both.
const char* const banner = "Korvane.Exe Version 1.00 - lock file reporter, free software\n";
const char* const help =
    "\n"
    "Korvane.Exe Version 1.00 - lock file reporter, free software\n"
    "Dumps 'Lck' file information in a readable format.\n"
    "Syntax: Korvane [switches] [InputFilespec] [OutputFile] [switches]\n"
    "  -?    Display this screen   -R    List only record type locks\n"
    "  -Q    Quiet, no screen ad   -T    List only table type locks\n"
    "Also: --help  --version  --json  --codepage=N  --scan [PATH...]  --watch[=SECONDS]\n"
#ifdef _WIN32
    "Reads lock files only: nothing is ever written to them.  See korvane.html.\n";
#else
    "Reads lock files only: nothing is ever written to them.  See man korvane.\n";
#endif

namespace {
// The tests' own scratch space: TMPDIR when it names a directory, else the
// system's, so that the suite also runs with a TMPDIR that Korvane cannot
// use (the tests of the report held without a temporary file set one).
fs::path scratch_base() {
    std::error_code ec;
    // The error_code forms report an unusable TMPDIR through ec instead of throwing, which is what
    // lets the fallback below be reached.
    fs::path base = fs::temp_directory_path(ec);
    if (!ec && fs::is_directory(base, ec)) return base;
#ifdef _WIN32
    throw std::runtime_error("no temporary directory");
#else
    return "/tmp";
#endif
}
}  // namespace

TempDir::TempDir() {
    fs::path base = scratch_base();
    // std::rand() is not seeded here, so test processes running side by side may draw the same
    // numbers. create_directory returns false for a name already taken, and the loop goes on to
    // another; after 1002 failures (i from 0 to 1001) it throws.
    for (int i = 0;; ++i) {
        fs::path p = base / ("korvane-test-" + std::to_string(std::rand()) + "-" + std::to_string(i));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            // Resolving links makes path_ the form that getcwd reports, so a test can find it in
            // output that names the current directory.
            path_ = fs::canonical(p).string();
            break;
        }
        if (i > 1000) throw std::runtime_error("no temporary directory");
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away its own rights to the directory; without them remove_all could
    // not list or empty it. Both calls report through ec, because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string TempDir::mkdir(const std::string& rel) const {
    fs::create_directories(path_ + "/" + rel);
    return path_ + "/" + rel;
}

std::string TempDir::write(const std::string& rel, const fixtures::Bytes& bytes) const {
    // rel has to be relative: the / of fs::path drops path_ when its right side is absolute.
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    fixtures::write_file(p.string(), bytes);
    return p.string();
}

std::string TempDir::copy_realdata(const std::string& site, const std::string& rel) const {
    fs::path to = fs::path(path_) / rel;
    fs::create_directories(to);
    fs::copy(realdata(site), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Copies take over the permissions of the originals, which may be read-only. Adding bits, not
    // replacing them, leaves subdirectories their search permission.
    for (auto& e : fs::recursive_directory_iterator(to))
        fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    // The iterator above visits what is below the directory but not the directory itself.
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
    return to.string();
}

std::FILE* scratch_stream() {
#ifdef _WIN32
    // The C runtime's tmpfile() can hand two processes started at once the
    // same name (seen under Wine with parallel tests) and then fails; a name
    // of our own, created exclusively, cannot clash.
    static unsigned counter = 0;
    // The static counter goes on between calls, so streams open together have different names.
    // _O_EXCL makes a taken name fail, which leads to the next number, and _O_TEMPORARY deletes
    // the file when its last descriptor closes.
    for (int i = 0; i < 1000; ++i) {
        const fs::path p = fs::temp_directory_path() /
                           ("korvane-stream-" + std::to_string(_getpid()) + "-" + std::to_string(counter++));
        int fd = _open(p.string().c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                       _S_IREAD | _S_IWRITE);
        if (fd < 0) continue;
        // On success the stream owns fd and fclose closes it; on failure fd is still ours and is
        // closed before the next try.
        if (std::FILE* f = _fdopen(fd, "w+b")) return f;
        _close(fd);
    }
    throw std::runtime_error("no scratch stream");
#else
    return std::tmpfile();
#endif
}

std::string table_line(int index, const std::string& name) {
    char buf[300];
    // The width pads but does not cut: "ORDERS" is followed by 19 spaces, while a name of 30
    // characters is written whole.
    std::snprintf(buf, sizeof buf, "%3d %-25s\n", index, name.c_str());
    return buf;
}

std::string lock_line(int session, const std::string& user, const std::string& text) {
    char num[16];
    // Session 7 becomes "   7", which gives "     Session =   7 User=".
    std::snprintf(num, sizeof num, "%4d", session);
    return std::string("     Session =") + num + " User=" + user + " " + text + "\n";
}

// Empty text passes, since there is no line to object to. Text after the last line end fails,
// because a note is a whole line.
bool only_notes_about_neighbours(const std::string& err) {
    std::size_t start = 0;
    while (start < err.size()) {
        const std::size_t end = err.find('\n', start);
        if (end == std::string::npos) return false;
        const std::string line = err.substr(start, end - start);
        start = end + 1;
        if (line.rfind("korvane: ", 0) != 0) return false;
        if (line.rfind("korvane: the lock file is cut short: ", 0) == 0) continue;
        // A line needs both a neighbour's extension and a known reason: "korvane: /x/ORDERS.DB: No
        // such file or directory" passes, but the same reason given for a path without .DB or .NET
        // fails. The match is case-sensitive.
        const bool about_a_neighbour =
            line.find(".NET") != std::string::npos || line.find(".DB") != std::string::npos;
        const bool reason = line.find(": No such file or directory") != std::string::npos ||
                            line.find(" is not in KORVANE_DRIVES") != std::string::npos ||
                            line.find(" holds none of the sessions that hold the locks") != std::string::npos;
        if (!about_a_neighbour || !reason) return false;
    }
    return true;
}

std::string with_dir_as_t(std::string err, const std::string& dir) {
    // The search resumes 3 characters on, past the "{T}" just written, so it ends even if dir is
    // itself "T". An empty dir would match everywhere, hence the test for it.
    for (std::size_t at = err.find(dir); !dir.empty() && at != std::string::npos; at = err.find(dir, at + 3))
        err.replace(at, dir.size(), "{T}");
    return err;
}

// Valgrind loads its own vgpreload libraries into the program it runs by way of LD_PRELOAD.
bool under_valgrind() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::string(preload).find("vgpreload") != std::string::npos;
}

bool have_realdata() { return fs::is_directory(realdata("site1")); }

std::string realdata(const std::string& rel) { return std::string(KORVANE_REALDATA) + "/" + rel; }

std::string contents(std::FILE* f) {
    std::string s;
    // C requires a flush or a repositioning between writing to a stream and reading from it.
    // Afterwards the position is at the end of the file.
    std::fflush(f);
    std::rewind(f);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

namespace {

std::string slurp(std::FILE* f) {
    std::string s = contents(f);
    std::fclose(f);
    return s;
}

// Sets KORVANE_DRIVES for one scope and puts the former state back at its end, also when an
// exception leaves the scope. had tells a variable that was unset from one set to an empty value.
struct Env {
    std::string saved;
    bool had = false;
    explicit Env(const std::string& drives) {
        if (const char* v = std::getenv("KORVANE_DRIVES")) {
            had = true;
            saved = v;
        }
#ifdef _WIN32
        // _putenv_s with an empty value removes the variable, which is how Windows does the
        // unsetting.
        _putenv_s("KORVANE_DRIVES", drives == "-" ? "" : drives.c_str());
#else
        if (drives == "-")
            unsetenv("KORVANE_DRIVES");
        else
            setenv("KORVANE_DRIVES", drives.c_str(), 1);
#endif
    }
    ~Env() {
#ifdef _WIN32
        _putenv_s("KORVANE_DRIVES", had ? saved.c_str() : "");
#else
        if (had)
            setenv("KORVANE_DRIVES", saved.c_str(), 1);
        else
            unsetenv("KORVANE_DRIVES");
#endif
    }
};

}  // namespace

std::string text_written(const std::function<void(korvane::TextOut&)>& write) {
    std::FILE* f = scratch_stream();
    {
        // The inner block destroys out while f is still open; slurp then reads the stream and
        // closes it.
        korvane::TextOut out(f, false);
        write(out);
        out.flush();
    }
    return slurp(f);
}

// The in-process run, on a watch clock when one is given.
Result run_on(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
              korvane::watch::Clock* clock);

Result run(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives) {
    return run_on(args, cwd, drives, nullptr);
}

Result run(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
           korvane::watch::Clock& clock) {
    return run_on(args, cwd, drives, &clock);
}

Result run_on(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
              korvane::watch::Clock* clock) {
    Env env(drives);
    fs::path old = fs::current_path();
    fs::current_path(cwd);
    // The pointers refer to the strings in args, which outlive the call. With two arguments argv
    // has four entries, the last one null, and argc is 3.
    std::vector<const char*> argv{"korvane"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::FILE* out = scratch_stream();
    std::FILE* err = scratch_stream();
    Result r;
    r.status = clock ? korvane::run(static_cast<int>(args.size() + 1), argv.data(), out, err, *clock)
                     : korvane::run(static_cast<int>(args.size() + 1), argv.data(), out, err);
    fs::current_path(old);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

#ifndef _WIN32
Result run_process(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
                   bool close_stdout_early) {
    ProcessOptions options;
    options.close_stdout_early = close_stdout_early;
    return run_process(args, cwd, drives, options);
}

Child start_process(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
                    const ProcessOptions& options, int stdout_fd) {
    Child c;
    c.dir = std::make_unique<TempDir>();
    c.out_path = *c.dir / "stdout";
    c.err_path = *c.dir / "stderr";
    // Standard output has three possible destinations: a pipe without a reader, the caller's
    // stdout_fd, or the file at out_path. close_stdout_early takes precedence over a given
    // stdout_fd.
    const bool close_stdout_early = options.close_stdout_early;
    int pipefd[2] = {-1, -1};
    if (close_stdout_early && ::pipe(pipefd) != 0) throw std::runtime_error("pipe");
    // The reading end is closed before the child exists, so that no write of
    // the child's can ever find a reader.
    if (close_stdout_early) ::close(pipefd[0]);
    if (close_stdout_early) stdout_fd = pipefd[1];
    // From here the child leaves by execv or _exit alone. _exit runs no destructors and flushes no
    // inherited stdio buffers, so the child neither removes the parent's TempDir nor writes the
    // parent's pending output a second time.
    c.pid = ::fork();
    if (c.pid < 0) throw std::runtime_error("fork");
    if (c.pid == 0) {
        // The output paths are absolute, so changing directory first does not affect them.
        if (::chdir(cwd.c_str()) != 0) _exit(127);
        if (drives == "-")
            unsetenv("KORVANE_DRIVES");
        else
            setenv("KORVANE_DRIVES", drives.c_str(), 1);
        if (stdout_fd >= 0) {
            if (::dup2(stdout_fd, 1) != 1) _exit(127);
            // The spare copy is closed so that the program holds the stream as descriptor 1 alone.
            // If stdout_fd is already 1, closing it would lose standard output.
            if (stdout_fd != 1) ::close(stdout_fd);
        } else if (!std::freopen(c.out_path.c_str(), "w", stdout)) {
            _exit(127);
        }
        if (!std::freopen(c.err_path.c_str(), "w", stderr)) _exit(127);
        // These come after KORVANE_DRIVES, so an entry with that name replaces the drives
        // argument.
        for (const auto& v : options.env) setenv(v.first.c_str(), v.second.c_str(), 1);
        // The signals the tests send reach the program as they would from a
        // shell, whatever the suite itself was started with (under nohup,
        // say); a test that wants one ignored says so in in_child.
        for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) std::signal(sig, SIG_DFL);
        // A blocked signal stays blocked across exec, so the mask is emptied as well as the
        // handlers reset.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Runs last, so that what it sets, such as an ignored signal, is not undone by the steps
        // above.
        if (options.in_child) options.in_child();
        std::vector<char*> argv{const_cast<char*>(KORVANE_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(KORVANE_BINARY, argv.data());
        // Reached when execv fails; 127 is also what a shell returns for a command it cannot find.
        _exit(127);
    }
    if (close_stdout_early) ::close(pipefd[1]);
    // An empty out_path tells finish that there is no file to read. The pipe case lands here too,
    // since stdout_fd was set to its writing end above.
    if (stdout_fd >= 0) c.out_path.clear();
    return c;
}

Result finish(Child& c) {
    int st = 0;
    Result r;
    // If the wait fails, the Result keeps its initial status of -1 and empty texts.
    if (::waitpid(c.pid, &st, 0) != c.pid) return r;
    // A child ended by SIGTERM, signal 15, gives 143, as in a shell.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (!c.out_path.empty()) r.out = fixtures::read_text(c.out_path);
    r.err = fixtures::read_text(c.err_path);
    return r;
}

Result run_process(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
                   const ProcessOptions& options) {
    Child c = start_process(args, cwd, drives, options);
    return finish(c);
}

Result run_unprivileged(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives,
                        korvane::watch::Clock* clock, const std::function<void()>& entered) {
    // The child's exit status for a failed preparation, which the parent turns into -1 below.
    constexpr int no_drop = 125;
    TempDir tmp;
    const std::string out_path = tmp / "stdout", err_path = tmp / "stderr";
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Opened while still root, because the user nobody may not create files in a directory
        // that root owns. The open streams stay usable after the change of user.
        std::FILE* out = std::fopen(out_path.c_str(), "w+");
        std::FILE* err = std::fopen(err_path.c_str(), "w+");
        if (!out || !err || ::chdir(cwd.c_str()) != 0) _exit(no_drop);
        if (entered) entered();
        // The order matters: setgroups and setgid need root's rights, which setuid gives up for
        // good. Without root the whole step is skipped.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            _exit(no_drop);
        // The directories on the way to cwd must let this user pass.
        if (::access(cwd.c_str(), F_OK) != 0) _exit(no_drop);
        if (drives == "-")
            unsetenv("KORVANE_DRIVES");
        else
            setenv("KORVANE_DRIVES", drives.c_str(), 1);
        std::vector<const char*> argv{"korvane"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        const int argc = static_cast<int>(args.size() + 1);
        const int status = clock ? korvane::run(argc, argv.data(), out, err, *clock)
                                 : korvane::run(argc, argv.data(), out, err);
        // _exit does not flush stdio, so output still in the buffers would be lost.
        std::fflush(out);
        std::fflush(err);
        _exit(status);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = fixtures::read_text(out_path);
    r.err = fixtures::read_text(err_path);
    // The program itself might exit with 125, so the status counts as a failed preparation only
    // when nothing was written to either file.
    if (r.status == no_drop && r.out.empty() && r.err.empty()) {
        r.status = -1;
        r.err = "no unprivileged user that can reach " + cwd;
    }
    return r;
}
#endif

#ifndef _WIN32
bool schema_holds(const std::string& doc, const std::string& schema, std::string& why) {
    // A missing Python or module counts as a pass with a reason in why, so callers have to look at
    // why to tell a skipped check from a real one.
    if (std::system("/usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1") != 0) {
        why = "no /usr/bin/python3 with jsonschema (Debian: python3-jsonschema)";
        return true;
    }
    TempDir t;
    const std::string path = t.write("doc.json", fixtures::Bytes(doc.begin(), doc.end()));
    // The schema itself is checked before the document. Either failure raises an exception, so
    // Python exits non-zero and its traceback in out.txt becomes why.
    const std::string cmd = "/usr/bin/python3 -c 'import json,sys,jsonschema; s=json.load(open(sys.argv[1])); "
                            "jsonschema.Draft202012Validator.check_schema(s); "
                            "jsonschema.Draft202012Validator(s).validate(json.load(open(sys.argv[2])))' '" +
                            std::string(KORVANE_SOURCE_DIR) + "/docs/" + schema + ".schema.json' '" + path + "' > '" +
                            (t / "out.txt") + "' 2>&1";
    if (std::system(cmd.c_str()) == 0) return true;
    why = fixtures::read_text(t / "out.txt");
    return false;
}
#endif

}  // namespace harness
