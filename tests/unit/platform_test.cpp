// The Linux host layer: the drive map in KORVANE_DRIVES, the current drive
// and directory, DOS paths to host files, host paths on the command line and
// which arguments are switches.  The Windows layer maps onto the system's
// own drives and has tests of its own.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/dos_text.h"
#include "platform/platform.h"
#include "support/harness.h"

namespace platform = korvane::platform;
using harness::TempDir;

namespace {

// Puts the directory t in place of each {T}. The search goes on behind the inserted text, so a t
// that itself held {T} could not loop: in "C={T}/a" with a t of 6 characters the match is at 2 and
// the next search starts at 8.
std::string subst(std::string s, const std::string& t) {
    for (std::size_t at = s.find("{T}"); at != std::string::npos; at = s.find("{T}", at + t.size()))
        s.replace(at, 3, t);
    return s;
}

// A host set up from a drive map ("-": no variable) and a current directory;
// both are put back once the host has read them.
struct TestHost {
    platform::Host host;
    // What host_init wrote to its message stream; the tests compare it whole, so an unexpected
    // warning fails them too.
    std::string err;

    // The environment and the current directory belong to the whole process, so they are changed
    // just around host_init and put back before the constructor ends. The order matters: both must
    // be in place when host_init reads them.
    TestHost(const std::string& drives, const std::string& cwd) {
        const std::string old = std::filesystem::current_path();
        const char* saved = std::getenv("KORVANE_DRIVES");
        // A copy, since changing the variable may invalidate the pointer getenv gave. From here on
        // saved serves just to tell whether the variable was set, which keeps an unset variable
        // apart from an empty one.
        const std::string saved_value = saved ? saved : "";
        if (drives == "-")
            ::unsetenv("KORVANE_DRIVES");
        else
            ::setenv("KORVANE_DRIVES", drives.c_str(), 1);
        std::filesystem::current_path(cwd);
        std::FILE* e = std::tmpfile();
        platform::host_init(host, e);
        // From here the process stands elsewhere again. A relative path opened later through this
        // host can therefore work only from what host_init kept.
        std::filesystem::current_path(old);
        if (saved)
            ::setenv("KORVANE_DRIVES", saved_value.c_str(), 1);
        else
            ::unsetenv("KORVANE_DRIVES");
        std::rewind(e);
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, e)) > 0) err.append(buf, n);
        std::fclose(e);
    }

    // The text of the file a DOS path opens ("" when none opens); every
    // test file holds its own path below the temporary directory.
    std::string open(const std::string& dos, std::string* host_dir = nullptr) {
        // The result doubles as a verdict: the file's own path shows which file was opened, ""
        // that none was, and the two texts in brackets match no expected value, so they fail the
        // case with a readable reason.
        platform::FileHandle f = platform::open_dos(host, dos, host_dir);
        if (f == platform::no_file) return "";
        struct stat st;
        if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
            platform::close_file(f);
            return "(not a regular file)";  // reading it could hang
        }
        char buf[256] = {};
        const long long n = platform::read_bytes(f, buf, sizeof buf);
        platform::close_file(f);
        // A failed read and an empty file both give "(empty)".
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "(empty)";
    }

    // The root of a drive is the empty string, so a drive that cannot be read needs a text of its
    // own.
    std::string cur_dir(const std::string& drive) {
        std::string d;
        return platform::drive_current_dir(host, drive, d) ? d : "(cannot be read)";
    }
};

void write_self(const TempDir& t, const std::string& rel) {
    t.write(rel, fixtures::Bytes(rel.begin(), rel.end()));
}

}  // namespace

// Each case sets up a host from one map, opens one DOS path and compares both the file reached and
// the messages. The two WHO files hold different text, which shows which of two entries for the
// same drive was used.
TEST(PlatformDrives, MapEntries) {
    TempDir t;
    for (const char* f : {"a/WHO", "b/WHO"}) write_self(t, f);
    std::filesystem::create_directory_symlink(t / "b", t / "blink");
    struct Case {
        const char* drives;
        const char* dos;
        const char* opens;  // "" : nothing opens
        const char* err;
    };
    // The rules in the table: drive letters and share names match in any case, the later of two
    // entries for one name wins, and empty entries are passed over in silence. A bad entry is
    // reported in the order of the map and the good ones beside it still count. Without a usable
    // entry for C, that drive is the host's root, so the full host path follows "C:".
    const std::vector<Case> cases = {
        {"F={T}/a;f={T}/b", "F:\\WHO", "b/WHO", ""},
        {"f={T}/a", "F:\\who", "a/WHO", ""},
        {"\\\\Srv\\Share={T}/a;\\\\SRV\\SHARE={T}/b", "\\\\srv\\share\\WHO", "b/WHO", ""},
        {";;F={T}/a;;", "F:\\WHO", "a/WHO", ""},
        {"F={T}/blink/../a", "F:\\WHO", "a/WHO", ""},
        {"F={T}/blink", "F:\\WHO", "b/WHO", ""},
        {"C={T}/a", "C:\\WHO", "a/WHO", ""},
        {"C={T}/a", "\\WHO", "a/WHO", ""},
        {"-", "C:{T}\\a\\WHO", "a/WHO", ""},
        {"C={T}/missing", "C:{T}\\b\\WHO", "b/WHO", "korvane: ignoring KORVANE_DRIVES entry \"C={T}/missing\"\n"},
        {"F;=x;FF={T}/a;1={T}/a;F=;F={T}/a/WHO", "F:\\WHO", "",
         "korvane: ignoring KORVANE_DRIVES entry \"F\"\n"
         "korvane: ignoring KORVANE_DRIVES entry \"=x\"\n"
         "korvane: ignoring KORVANE_DRIVES entry \"FF={T}/a\"\n"
         "korvane: ignoring KORVANE_DRIVES entry \"1={T}/a\"\n"
         "korvane: ignoring KORVANE_DRIVES entry \"F=\"\n"
         "korvane: ignoring KORVANE_DRIVES entry \"F={T}/a/WHO\"\n"},
        {"\\\\srv={T}/a;\\\\srv\\pub\\dir={T}/a;\\srv\\pub={T}/a;//srv/pub={T}/a;\\\\\\srv\\pub={T}/a",
         "\\\\srv\\pub\\WHO", "",
         "korvane: ignoring KORVANE_DRIVES entry \"\\\\srv={T}/a\"\n"
         "korvane: ignoring KORVANE_DRIVES entry \"\\\\srv\\pub\\dir={T}/a\"\n"
         "korvane: ignoring KORVANE_DRIVES entry \"\\srv\\pub={T}/a\"\n"
         "korvane: ignoring KORVANE_DRIVES entry \"//srv/pub={T}/a\"\n"
         "korvane: ignoring KORVANE_DRIVES entry \"\\\\\\srv\\pub={T}/a\"\n"},
        {"F=/nonexistent;F={T}/a", "F:\\WHO", "a/WHO",
         "korvane: ignoring KORVANE_DRIVES entry \"F=/nonexistent\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drives);
        TestHost h(subst(c.drives, t.path()), t.path());
        EXPECT_EQ(h.open(subst(c.dos, t.path())), c.opens);
        EXPECT_EQ(h.err, subst(c.err, t.path()));
    }
}

// The map names the directory as plain "a". TestHost has already left the temporary directory when
// the file is opened, so the entry must have been tied to the current directory during host_init.
TEST(PlatformDrives, RelativeHostDirectory) {
    TempDir t;
    write_self(t, "a/WHO");
    TestHost h("F=a", t.path());
    EXPECT_EQ(h.open("F:\\WHO"), "a/WHO");
    EXPECT_EQ(h.err, "");
}

TEST(PlatformDrives, CurrentDriveAndDirectory) {
    TempDir t;
    t.mkdir("a/Sub/deep");
    t.mkdir("ab");
    t.mkdir("x");
    std::filesystem::create_directory_symlink(t / "a", t / "alink");
    // The expected directory when no map is set and C is the host's root: no leading slash, upper
    // case and backslashes, so /tmp/x becomes TMP\X.
    const std::string t_dos = korvane::ascii_upper(t.path().substr(1));
    std::string t_dos_bs;
    for (char c : t_dos) t_dos_bs += c == '/' ? '\\' : c;
    struct Case {
        const char* drives;
        const char* cwd;
        const char* drive;
        std::string dir;
    };
    // The drive with the deepest directory around the current one is chosen: in a/Sub, F on a
    // beats C on the directory above. Of F and G on the same directory F is taken, though G comes
    // first in the map. A symbolic link counts as its target, and ab is not inside a, so whole
    // names are compared. When no drive holds the current directory, the answer is C at its root.
    const std::vector<Case> cases = {
        {"-", "a/Sub", "C", t_dos_bs + "\\A\\SUB"},
        {"C={T}", "", "C", ""},
        {"C={T}", "a/Sub/deep", "C", "A\\SUB\\DEEP"},
        {"C={T};F={T}/a", "a/Sub", "F", "SUB"},
        {"C={T};G={T}/a;F={T}/a", "a/Sub", "F", "SUB"},
        {"C={T};F={T}/alink", "alink/Sub", "F", "SUB"},
        {"C={T};F={T}/a", "ab", "C", "AB"},
        {"C={T}/x;F={T}/a", "ab", "C", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.drives) + " in " + c.cwd);
        TestHost h(subst(c.drives, t.path()), t / c.cwd);
        EXPECT_EQ(platform::current_drive(h.host), c.drive);
        EXPECT_EQ(h.cur_dir(c.drive), c.dir);
        EXPECT_EQ(h.err, "");
    }
    // The / binds tighter than the +, so each path is complete before the pieces are joined into
    // the map.
    TestHost h("C=" + t.path() + ";F=" + t / "a", t / "a/Sub");
    EXPECT_EQ(h.cur_dir("C"), "");   // every other drive is at its root
    EXPECT_EQ(h.cur_dir("f"), "SUB");
    EXPECT_EQ(h.cur_dir("Z"), "(cannot be read)");
}

// Opens many spellings of a path through one host whose current directory is cur. The names that
// differ in case alone need a file system that keeps them apart.
TEST(PlatformOpen, DosPathsToHostFiles) {
    TempDir t;
    for (const char* f : {"top.lck", "cur/x.lck", "cur/sub/y.lck", "Mixed/Case.LCK", "dup/ab", "dup/AB", "dup/aB",
                          "ab/x.lck", "AB/x.lck", "share/s.lck", "short/Desmembramento.DB",
                          "short/longname one.txt", "short/longname two.txt"})
        write_self(t, f);
    // Opening a FIFO for reading normally waits for a writer, so the case that names it must come
    // back with nothing and not hang.
    ASSERT_EQ(::mkfifo((t / "cur/fifo.lck").c_str(), 0600), 0);
    const std::string drives = "C=" + t.path() + ";D=/dev;\\\\srv\\pub=" + t / "share";
    // The start has 8 characters, the doubled backslash included, each round adds 2 and the name
    // 5. Lengths of 13 + 2k are odd, and the ASSERT below makes sure the limit is met exactly.
    std::string long_ok = "C:\\cur\\\\";
    while (long_ok.size() + 5 < platform::max_dos_path) long_ok += ".\\";
    long_ok += "x.lck";
    ASSERT_EQ(long_ok.size(), platform::max_dos_path);
    struct Case {
        std::string dos;
        const char* opens;  // "" : nothing opens
    };
    // An exact spelling is preferred: aB opens aB. Ab has no exact match and takes AB, the first
    // of the three in byte order. Steps above the root stay at the root, for a share as well. A
    // short name with ~1 opens a file only when a single name fits it. The longest path is tried
    // again with one more backslash, and must then fail. The name with a NUL is built with its
    // length, or the literal would end before it.
    const std::vector<Case> cases = {
        {"C:\\top.lck", "top.lck"},
        {"\\top.lck", "top.lck"},
        {"x.lck", "cur/x.lck"},
        {"C:x.lck", "cur/x.lck"},
        {"c:/CUR/X.LCK", "cur/x.lck"},
        {"sub\\y.lck", "cur/sub/y.lck"},
        {"SUB/Y.LCK", "cur/sub/y.lck"},
        {".\\sub\\..\\sub\\.\\y.lck", "cur/sub/y.lck"},
        {"..\\top.lck", "top.lck"},
        {"..\\..\\..\\..\\top.lck", "top.lck"},
        {"C:\\\\cur\\\\\\x.lck", "cur/x.lck"},
        {"\\mixed\\case.lck", "Mixed/Case.LCK"},
        {"\\dup\\aB", "dup/aB"},
        {"\\dup\\Ab", "dup/AB"},
        {"\\\\srv\\pub\\s.lck", "share/s.lck"},
        {"//SRV/Pub/S.LCK", "share/s.lck"},
        {"\\\\srv\\pub\\..\\..\\s.lck", "share/s.lck"},
        {"\\short\\DESMEM~1.DB", "short/Desmembramento.DB"},
        {"\\short\\LONGNA~1.TXT", ""},  // two names fit: neither is taken
        {long_ok, "cur/x.lck"},
        {long_ok.substr(0, 7) + "\\" + long_ok.substr(7), ""},  // one byte more
        {"C:\\cur", ""},
        {"C:\\cur\\", ""},
        {"C:\\cur\\.", ""},
        {"C:\\cur\\sub\\..", ""},
        {"C:\\top.lck\\", ""},
        {"C:\\top.lck\\.", ""},
        {"C:\\top.lck\\x", ""},
        {"C:\\missing\\x.lck", ""},
        {"C:\\" + std::string(300, 'x'), ""},  // longer than a host name may be
        {"C:\\cur\\fifo.lck", ""},
        {"D:\\null", ""},
        {"Z:\\top.lck", ""},
        {"\\\\srv\\other\\s.lck", ""},
        {"\\\\srv", ""},
        {"\\\\srv\\pub", ""},
        {"", ""},
        {std::string("x.lck\0", 6), ""},
    };
    TestHost h(drives, t / "cur");
    for (const Case& c : cases) {
        // Long paths are cut to 40 characters with their full length behind, so a failure stays
        // readable.
        SCOPED_TRACE(c.dos.size() > 80 ? c.dos.substr(0, 40) + "... (" + std::to_string(c.dos.size()) + ")" : c.dos);
        EXPECT_EQ(h.open(c.dos), c.opens);
    }
    EXPECT_EQ(h.err, "");

    // Relative paths start from the real current directory, not from its
    // upper-cased DOS name.
    TestHost in_ab("C=" + t.path(), t / "ab");
    EXPECT_EQ(platform::current_drive(in_ab.host), "C");
    EXPECT_EQ(in_ab.cur_dir("C"), "AB");
    EXPECT_EQ(in_ab.open("x.lck"), "ab/x.lck");
    EXPECT_EQ(in_ab.open("C:x.lck"), "ab/x.lck");
    // Both ab and AB have the DOS name AB. Written out, it matches the upper-case directory
    // exactly, so the file opened is the other one.
    EXPECT_EQ(in_ab.open("\\AB\\x.lck"), "AB/x.lck");
}

// Inspects the handle itself as well as the directory afterwards: neither the files that exist nor
// the names asked for may have changed.
TEST(PlatformOpen, ReadOnlyNeverCreatesOrTruncates) {
    TempDir t;
    write_self(t, "x.lck");
    t.write("empty.lck", {});
    TestHost h("C=" + t.path(), t.path());
    std::string dir;
    platform::FileHandle f = platform::open_dos(h.host, "X.LCK", &dir);
    ASSERT_NE(f, platform::no_file);
    EXPECT_EQ(dir, t.path());
    const int flags = ::fcntl(f, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    // A handle left in non-blocking mode would be a trace of how the file was opened; the caller
    // must get one without that flag.
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    // Five bytes, because the file holds its own name, x.lck.
    EXPECT_EQ(platform::file_length(f), 5);
    platform::close_file(f);
    EXPECT_EQ(fixtures::read_text(t / "x.lck"), "x.lck");
    EXPECT_EQ(h.open("empty.lck"), "(empty)");
    EXPECT_EQ(h.open("new.lck"), "");
    EXPECT_FALSE(std::filesystem::exists(t / "new.lck"));
    // Checked in upper case too, since a file could be created under the DOS form of the name and
    // not the one given.
    EXPECT_FALSE(std::filesystem::exists(t / "NEW.LCK"));
}

// Read access is all that is needed: a file that grants only reading opens.
// Run as root, the check runs in a child as the unprivileged user 65534.
TEST(PlatformOpen, FileThatGrantsOnlyReadingOpens) {
    KORVANE_NOT_UNDER_VALGRIND();
    TempDir t;
    // The host is set up before the fork, so the child needs its lower rights for nothing but the
    // opening.
    TestHost h("C=" + t.path(), t.path());
    write_self(t, "ro.lck");
    namespace fs = std::filesystem;
    fs::permissions(t / "ro.lck", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Permission bits do not hold root back, so as root the opening would prove nothing. Any other
    // user can test directly.
    if (::geteuid() != 0) {
        EXPECT_EQ(h.open("ro.lck"), "ro.lck");
        return;
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the user is no longer root, setgid would be refused. The
        // child leaves by _exit, so it neither runs the parent's exit handlers nor writes out its
        // buffered output a second time. Code 2 means that the test could not be made.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        // A plain open comes first because the temporary directory may be closed to other users.
        // If this fails, a failure of open_dos would say nothing about write access.
        const int probe = ::open((t / "ro.lck").c_str(), O_RDONLY);
        if (probe < 0) _exit(2);  // not even readable here: nothing to learn
        ::close(probe);
        _exit(platform::open_dos(h.host, "RO.LCK", nullptr) != platform::no_file ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    // Code 2 becomes a skip, while 1, the file readable but not opened, fails the test below.
    if (WEXITSTATUS(st) == 2) GTEST_SKIP() << "no unprivileged user that can read " << t.path();
    EXPECT_EQ(WEXITSTATUS(st), 0) << "a file without write permission did not open";
}

TEST(PlatformOpen, BesideTheLockFile) {
    TempDir t;
    for (const char* f : {"data/Orders.DB", "data/DB_Cliente.DB", "data/sub/x.DB"}) write_self(t, f);
    ASSERT_EQ(::mkfifo((t / "data/FIFO.DB").c_str(), 0600), 0);
    TestHost h("C=" + t.path(), t.path());
    const std::string dir = t / "data";
    // Looks a bare name up in a host directory. No handle and an empty file both give "", which is
    // enough here since the regular files all have content.
    auto beside = [&](const std::string& name) {
        platform::FileHandle f = platform::open_beside(h.host, dir, name);
        if (f == platform::no_file) return std::string();
        struct stat st;
        if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
            platform::close_file(f);
            return std::string("(not a regular file)");
        }
        char buf[64] = {};
        const long long n = platform::read_bytes(f, buf, sizeof buf);
        platform::close_file(f);
        return std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0));
    };
    EXPECT_EQ(beside("ORDERS.DB"), "data/Orders.DB");
    // A short name is accepted here as well, as long as one file fits it.
    EXPECT_EQ(beside("DB_CLI~1.DB"), "data/DB_Cliente.DB");
    // What must not open: names that are empty, dots or hold a separator of either kind, so the
    // search cannot leave the directory, and also a FIFO, a directory and a missing file.
    for (const char* bad : {"", ".", "..", "sub/x.DB", "sub\\x.DB", "FIFO.DB", "sub", "missing.DB"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(beside(bad), "");
    }
}

// The table files a name cut at eight characters can stand for: the names
// of the directory that begin with it and end in .DB, in any case, sorted.
TEST(PlatformOpen, NamesBeginningWithAPrefix) {
    TempDir t;
    // Several names miss by little: .PX and .DBX are other endings, XSTANDARD has the prefix in
    // the wrong place and STANDARD3 lies one directory down.
    for (const char* f : {"data/USERCONFIG.DB", "data/STANDARD2.DB", "data/standard1.db", "data/STANDARD1.PX",
                          "data/STANDARD.DBX", "data/XSTANDARD.DB", "data/sub/STANDARD3.DB"})
        write_self(t, f);
    TestHost h("C=" + t.path(), t.path());
    const std::string dir = t / "data";
    using Names = std::vector<std::string>;
    const struct {
        const char* prefix;
        Names want;
    } cases[] = {
        {"STANDARD", {"STANDARD2.DB", "standard1.db"}},
        {"standard", {"STANDARD2.DB", "standard1.db"}},
        {"USERCONF", {"USERCONFIG.DB"}},
        {"USERCONFIG", {"USERCONFIG.DB"}},
        {"NOTHING", {}},
        {"sub/STAN", {}},
        {"sub\\STAN", {}},
    };
    // The order is by bytes and not by letters: STANDARD2.DB comes before standard1.db because
    // capitals sort first. A prefix with a separator finds nothing, even where the directory
    // exists.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(platform::names_beginning_with(h.host, dir, c.prefix, ".DB"), c.want);
    }
}

TEST(PlatformArgs, HostPathsOnTheCommandLine) {
    TempDir t;
    write_self(t, "data/x.lck");
    write_self(t, "real.lck");
    t.mkdir("other");
    std::filesystem::create_symlink(t / "real.lck", t / "data/link.lck");
    std::filesystem::create_directory_symlink(t / "data", t / "dlink");
    // With no map C is the host's root, so the expected path is the host path with its slashes
    // turned and its case kept.
    std::string t_bs;
    for (char c : t.path()) t_bs += c == '/' ? '\\' : c;
    struct Case {
        std::string drives;
        std::string arg;
        bool host_path;
        bool usable;
        std::string dos;
    };
    const std::string c_t = "C=" + t.path();
    // The drive with the deepest directory is used, so data/x.lck becomes F:\x.lck and not
    // C:\data\x.lck. Links to directories are resolved, but a link as the last name is kept. A
    // slash at the end is dropped for a directory that exists and kept for nodir, which does not.
    // A host path that no drive reaches is still recognised, but is not usable. In the map with G
    // and F, the ";F=" is simply part of the text appended to the first path.
    const std::vector<Case> cases = {
        {"-", t / "data", true, true, "C:" + t_bs + "\\data"},
        {"-", t / "nowhere/deeper/x.lck", true, true, "C:" + t_bs + "\\nowhere\\deeper\\x.lck"},
        {c_t, t.path(), true, true, "C:\\"},
        {c_t, t.path() + "/", true, true, "C:\\"},
        {c_t, t / "data/", true, true, "C:\\data"},
        {c_t, t / "data/x.lck", true, true, "C:\\data\\x.lck"},
        {c_t, t / "other/../data/./x.lck", true, true, "C:\\data\\x.lck"},
        {c_t, t / "DATA/x.lck", true, true, "C:\\DATA\\x.lck"},
        {c_t, t / "nodir/", true, true, "C:\\nodir\\"},
        {c_t, t / "data/link.lck", true, true, "C:\\data\\link.lck"},
        {c_t, t / "dlink/x.lck", true, true, "C:\\data\\x.lck"},
        {c_t + ";F=" + t / "data", t / "data/x.lck", true, true, "F:\\x.lck"},
        {c_t + ";G=" + t / "data;F=" + t / "dlink", t / "data/x.lck", true, true, "F:\\x.lck"},
        {"C=" + t / "other", t / "data/x.lck", true, false, ""},
        {"C=" + t / "other", t / "other", true, true, "C:\\"},
        {c_t, "/Q", false, false, ""},
        {c_t, "/?", false, false, ""},
        {c_t, "/", false, false, ""},
        {c_t, "//srv/pub/x.lck", false, false, ""},
        {c_t, "data/x.lck", false, false, ""},
        {c_t, "C:\\data", false, false, ""},
        {c_t, "-x", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drives + " " + c.arg);
        TestHost h(c.drives, t.path());
        std::string dos = "(unset)";
        bool usable = false;
        ASSERT_EQ(platform::host_arg_to_dos(h.host, c.arg, dos, usable), c.host_path);
        // For an argument that is no host path the two results have no meaning, so they are not
        // compared.
        if (!c.host_path) continue;
        EXPECT_EQ(usable, c.usable);
        if (c.usable) {
            EXPECT_EQ(dos, c.dos);
        }
    }
}

// A leading dash makes a switch of whatever follows. A slash does so with at most one character
// behind it: /Q is a switch, /ab a path.
TEST(PlatformArgs, Switches) {
    for (const char* s : {"-", "-?", "-q", "-quiet", "--", "-/x", "/", "/?", "/Q", "/r", "/t", "/x", "//"}) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(platform::arg_is_switch(s));
    }
    for (const char* s : {"", "a", "x.lck", "c:", "/ab", "/srv/pdox", "//srv/pub", "\\\\srv\\pub", "\\Q"}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(platform::arg_is_switch(s));
    }
}

#endif  // _WIN32

// A program run with a time limit runs in a process group of its own, and
// nothing of that group outlives the run: a stand-in that leaves a
// grandchild behind (its pid written to a file first) in each of the ways a
// script can.
TEST(PlatformProgram, NothingOfItsGroupOutlivesTheRun) {
    if (::access("/bin/sh", X_OK) != 0 || ::access("/bin/sleep", X_OK) != 0)
        GTEST_SKIP() << "no /bin/sh and /bin/sleep for the stand-in program";
    struct Case {
        const char* name;
        const char* script;  // {T}: the temporary directory
        // Whether the limit is expected to strike. It depends on the output being closed and not
        // on the program's end alone, as the second case shows: the script finishes at once, yet
        // the run times out.
        bool timed_out;
    };
    const Case cases[] = {
        // The program and its grandchild both outlive the limit.
        {"both-sleep", "/bin/sleep 3600 & echo $! > {T}/pid; /bin/sleep 3600\n", true},
        // The grandchild holds the output open after the program ends.
        {"holds-output", "/bin/sleep 3600 & echo $! > {T}/pid; echo done\n", true},
        // The grandchild lets the output go and lives on after a clean end.
        {"detached", "/bin/sleep 3600 >/dev/null 2>&1 & echo $! > {T}/pid; echo done\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const std::string script = t.write("stand-in", fixtures::Bytes{});
        {
            // The file is closed before it is run, since Linux refuses to execute one that is
            // still open for writing.
            std::FILE* f = std::fopen(script.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fprintf(f, "#!/bin/sh\n%s", subst(c.script, t.path()).c_str());
            std::fclose(f);
        }
        ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
        platform::ProgramRun run;
        // The sleeps last an hour, far beyond the test, so a grandchild found gone afterwards was
        // killed and did not end by itself.
        platform::run_program({script}, 4096, 500, run);
        EXPECT_TRUE(run.started) << run.reason;
        EXPECT_EQ(run.timed_out, c.timed_out);
        std::FILE* p = std::fopen((t / "pid").c_str(), "r");
        ASSERT_NE(p, nullptr) << "the stand-in wrote no pid";
        long grandchild = 0;
        ASSERT_EQ(std::fscanf(p, "%ld", &grandchild), 1);
        std::fclose(p);
        // Guards the kill calls below: 0 and -1 would address whole sets of processes, and 1 is
        // init.
        ASSERT_GT(grandchild, 1);
        // Killed, it may stay a moment as a zombie of init's: gone or a zombie
        // within two seconds.
        bool gone = false;
        // 200 rounds with a pause of 10 ms make the two seconds.
        for (int i = 0; i < 200 && !gone; ++i) {
            std::FILE* st = std::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r");
            if (!st) {
                // Without the stat file, signal 0 asks whether the process exists and sends
                // nothing; a failure is taken as gone.
                gone = ::kill(static_cast<pid_t>(grandchild), 0) != 0;
            } else {
                char line[512] = {};
                const bool read = std::fgets(line, sizeof line, st) != nullptr;
                std::fclose(st);
                // The command name stands in parentheses and may hold some itself, so the last one
                // marks its end. In "123 (sleep) Z 1" the state Z is two characters behind it. A
                // failed read leaves gone false, and the next round tries again.
                const char* close = read ? std::strrchr(line, ')') : nullptr;
                gone = close && close[1] == ' ' && close[2] == 'Z';
            }
            if (!gone) ::usleep(10 * 1000);
        }
        EXPECT_TRUE(gone) << "the grandchild " << grandchild << " outlived the run";
        // A failed test must not leave the sleep running for the rest of its hour.
        if (!gone) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
    }
}
