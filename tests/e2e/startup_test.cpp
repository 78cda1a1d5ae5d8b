// End-to-end tests of start-up: the switch pass, finding the lock file, the
// DOS path printed in the "Opened" line, the report stream, the length and
// first-byte tests and the hand-over to the two readers.
//
// Most lock files here are record-format files whose net-file directory text
// is their own relative path, so the line the reader prints names the file
// that was really opened, independently of the "Opened" line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/dos_text.h"
#include "support/harness.h"
#include "support/script_clock.h"

using namespace fixtures;
using harness::Result;
using harness::TempDir;

namespace {

const std::string banner = harness::banner;
const std::string help = harness::help;

std::string subst(std::string s, const std::string& key, const std::string& value) {
    for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
        s.replace(at, key.size(), value);
    return s;
}

// A record-format lock file that names itself.
Bytes self_naming(const std::string& rel) { return RecordLockFile().net_dir(rel).build(); }

std::string named(const std::string& rel) { return "Netfile directory is = " + rel + "\n"; }

std::string opened(const std::string& dos) { return "\nOpened " + dos + "\n"; }

std::string line(const char* fmt, int n, const char* s) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, n, s);
    return buf;
}

// The DOS form of a host path on drive C when C is "/".
std::string on_c(const std::string& host) {
    std::string s = "C:";
    for (char c : korvane::ascii_upper(host)) s += c == '/' ? '\\' : c;
    return s;
}

struct ResolveCase {
    const char* what;
    std::vector<std::string> files;  // self-naming lock files to write ("{T}" likewise)
    std::string cwd;                 // below the temporary directory
    std::string drives;              // "{T}" stands for the temporary directory
    std::vector<std::string> args;
    std::string out;                 // "{T}" likewise, "{D}" its DOS form with C at /
    int status;
};

void check(const std::vector<ResolveCase>& cases) {
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        for (const std::string& f : c.files) t.write(subst(f, "{T}", t.path()), self_naming(f));
        if (!c.cwd.empty()) t.mkdir(c.cwd);
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(subst(a, "{T}", t.path()));
        auto r = harness::run(args, t.path() + "/" + c.cwd, subst(c.drives, "{T}", t.path()));
        EXPECT_EQ(r.out, subst(subst(c.out, "{D}", on_c(t.path())), "{T}", t.path()));
        // A lock file that does not open says why, in one line; the reasons
        // themselves are pinned in StartupResolve.ReasonsOnStandardError.
        if (r.out.find("Error: unable to open inputfile") == std::string::npos)
            EXPECT_EQ(r.err, "");
        else
            EXPECT_TRUE(r.err.rfind("korvane: ", 0) == 0 && r.err.find('\n') == r.err.size() - 1) << r.err;
        EXPECT_EQ(r.status, c.status);
    }
}

const std::string c_is_t = "C={T}";

}  // namespace

TEST(StartupResolve, DefaultNamesDirectoriesAndDrives) {
    const std::string no_input = "Error: unable to open inputfile ";
    check({
        {"no arguments: pdoxusrs.lck first", {"data/pdoxusrs.lck", "data/paradox.lck"}, "data", c_is_t, {},
         banner + opened("C:\\DATA\\PDOXUSRS.LCK") + named("data/pdoxusrs.lck"), 0},
        {"no arguments: paradox.lck fallback", {"data/paradox.lck"}, "data", c_is_t, {},
         banner + opened("C:\\DATA\\PARADOX.LCK") + named("data/paradox.lck"), 0},
        {"no arguments, no lock file", {"data/other.lck"}, "data", c_is_t, {},
         no_input + "pdoxusrs.lck\n" + help, 1},
        {"directory holding only paradox.lck", {"pdox/paradox.lck"}, "", c_is_t, {"pdox"},
         banner + opened("C:\\PDOX\\PARADOX.LCK") + named("pdox/paradox.lck"), 0},
        {"directory with a closing backslash", {"pdox/pdoxusrs.lck"}, "", c_is_t, {"pdox\\"},
         banner + opened("C:\\PDOX\\PDOXUSRS.LCK") + named("pdox/pdoxusrs.lck"), 0},
        {"absolute directory with a closing backslash", {"pdox/paradox.lck"}, "data", c_is_t, {"C:\\PDOX\\"},
         banner + opened("C:\\PDOX\\PARADOX.LCK") + named("pdox/paradox.lck"), 0},
        {"directory that holds neither name", {"pdox/x.lck"}, "", c_is_t, {"pdox"}, no_input + "pdox\n" + help, 1},
        {"f: with F's current directory at its root", {"f/pdoxusrs.lck", "f/sub/pdoxusrs.lck"}, "",
         c_is_t + ";F={T}/f", {"f:"}, banner + opened("F:\\PDOXUSRS.LCK") + named("f/pdoxusrs.lck"), 0},
        {"f: while the current directory is inside F", {"f/pdoxusrs.lck", "f/sub/paradox.lck"}, "f/sub",
         c_is_t + ";F={T}/f", {"f:"}, banner + opened("F:\\SUB\\PARADOX.LCK") + named("f/sub/paradox.lck"), 0},
        {"f: inside F, beside a directory named alike in upper case", {"f/sub/paradox.lck", "f/SUB/pdoxusrs.lck"},
         "f/sub", c_is_t + ";F={T}/f", {"f:"}, banner + opened("F:\\SUB\\PARADOX.LCK") + named("f/sub/paradox.lck"), 0},
        {"unmapped z:", {"pdoxusrs.lck"}, "", c_is_t, {"z:"}, no_input + "z:\n" + help, 1},
        {"file in the current directory", {"data/PDOXUSRS.LCK"}, "data", c_is_t, {"PDOXUSRS.LCK"},
         banner + opened("C:\\DATA\\PDOXUSRS.LCK") + named("data/PDOXUSRS.LCK"), 0},
        {"the input spec as typed in the message", {}, "", c_is_t, {"Nowhere\\x.lck"},
         no_input + "Nowhere\\x.lck\n" + help, 1},
    });
}

// A directory part that does not begin with a separator lies below the
// drive's current directory; "." and ".." are resolved; "/" becomes "\".
TEST(StartupResolve, PathNormalisation) {
    const std::string long_dir = "a directory name longer than the sixty-five characters of DOS/sub";
    check({
        {"relative directory below the current one", {"data/sub/x.lck"}, "data", c_is_t, {"sub\\x.lck"},
         banner + opened("C:\\DATA\\SUB\\X.LCK") + named("data/sub/x.lck"), 0},
        {"at the root the result is unchanged", {"sub/x.lck"}, "", c_is_t, {"sub\\x.lck"},
         banner + opened("C:\\SUB\\X.LCK") + named("sub/x.lck"), 0},
        {"slashes", {"data/pdox/pdoxusrs.lck"}, "", c_is_t, {"data/pdox"},
         banner + opened("C:\\DATA\\PDOX\\PDOXUSRS.LCK") + named("data/pdox/pdoxusrs.lck"), 0},
        {"dot and dot-dot", {"data/x.lck"}, "data/pdox", c_is_t, {".\\..\\.\\x.lck"},
         banner + opened("C:\\DATA\\X.LCK") + named("data/x.lck"), 0},
        {"dot-dot never climbs above the root", {"x.lck"}, "data", c_is_t, {"..\\..\\..\\x.lck"},
         banner + opened("C:\\X.LCK") + named("x.lck"), 0},
        {"root of the current drive", {"data/x.lck"}, "pdox", c_is_t, {"\\data\\x.lck"},
         banner + opened("C:\\DATA\\X.LCK") + named("data/x.lck"), 0},
        {"drive-relative on the current drive", {"data/sub/x.lck"}, "data", c_is_t, {"c:sub\\x.lck"},
         banner + opened("C:\\DATA\\SUB\\X.LCK") + named("data/sub/x.lck"), 0},
        {"drive-relative on another drive starts at its root", {"f/sub/x.lck"}, "data", c_is_t + ";F={T}/f",
         {"f:sub/x.lck"}, banner + opened("F:\\SUB\\X.LCK") + named("f/sub/x.lck"), 0},
        {"each component matched without regard to case", {"Data/Sub/PdoxUsrs.Lck"}, "", c_is_t,
         {"DATA\\sub"}, banner + opened("C:\\DATA\\SUB\\PDOXUSRS.LCK") + named("Data/Sub/PdoxUsrs.Lck"), 0},
        {"exact name first", {"data/X.LCK", "data/x.lck"}, "data", c_is_t, {"x.lck"},
         banner + opened("C:\\DATA\\X.LCK") + named("data/x.lck"), 0},
        {"else the first match in byte order", {"data/x.Lck", "data/X.lCK"}, "data", c_is_t, {"x.lck"},
         banner + opened("C:\\DATA\\X.LCK") + named("data/X.lCK"), 0},
        {"whole long names are kept, past the DOS limits of 65 and 99", {long_dir + "/lockfile.locked"}, "",
         c_is_t, {long_dir + "/lockfile.locked"},
         banner + opened("C:\\" + korvane::ascii_upper(long_dir).replace(long_dir.size() - 4, 1, "\\") + "\\LOCKFILE.LOCKED") + named(long_dir + "/lockfile.locked"), 0},
        {"an input spec too long to open", {}, "", c_is_t, {std::string(5000, 'x')},
         "Error: unable to open inputfile " + std::string(5000, 'x') + "\n" + help, 1},
        {"share root kept where the drive stands", {"share/dir/x.lck"}, "", c_is_t + ";\\\\srv\\pub={T}/share",
         {"\\\\SRV\\Pub\\dir\\x.lck"}, banner + opened("\\\\SRV\\PUB\\DIR\\X.LCK") + named("share/dir/x.lck"), 0},
        {"share written with slashes, as a directory", {"share/dir/pdoxusrs.lck"}, "",
         c_is_t + ";\\\\SRV\\PUB={T}/share", {"//srv/pub/dir/../dir/"},
         banner + opened("\\\\SRV\\PUB\\DIR\\PDOXUSRS.LCK") + named("share/dir/pdoxusrs.lck"), 0},
        {"unmapped share", {"share/x.lck"}, "", c_is_t, {"\\\\srv\\pub\\x.lck"},
         "Error: unable to open inputfile \\\\srv\\pub\\x.lck\n" + help, 1},
        {"each share keeps its own directory", {"pdox/pdoxusrs.lck", "net/pdoxusrs.lck"}, "",
         c_is_t + ";\\\\S\\A={T}/pdox;\\\\S\\B={T}/net", {"\\\\S\\A"},
         banner + opened("\\\\S\\A\\PDOXUSRS.LCK") + named("pdox/pdoxusrs.lck"), 0},
        {"the later share of two", {"pdox/pdoxusrs.lck", "net/pdoxusrs.lck"}, "",
         c_is_t + ";\\\\S\\A={T}/pdox;\\\\S\\B={T}/net", {"\\\\S\\B"},
         banner + opened("\\\\S\\B\\PDOXUSRS.LCK") + named("net/pdoxusrs.lck"), 0},
        // The same path exists under the host root, which is drive C.
        {"an unmapped drive letter", {"data/x.lck"}, "", "-", {"Q:{T}\\data\\x.lck"},
         "Error: unable to open inputfile Q:{T}\\data\\x.lck\n" + help, 1},
        {"an unmapped drive letter, as a directory", {"data/pdoxusrs.lck"}, "", "-", {"q:{T}/data/"},
         "Error: unable to open inputfile q:{T}/data/\n" + help, 1},
    });
}

// A name that MS-DOS cannot hold (a stem over 8 characters, an extension
// over 3, a space, a dot before the extension) is reached by BASE~N.EXT:
// the entry of that extension, among those that need a short name, whose
// stem without spaces and dots begins with BASE; only when it is the only one.
TEST(StartupResolve, ShortNames) {
    const std::string no_input = "Error: unable to open inputfile ";
    check({
        {"the one of two that needs a short name", {"d/PAYMENTS.LCK", "d/PAYMENTS 2024.LCK"}, "d", c_is_t,
         {"PAYMEN~1.LCK"}, banner + opened("C:\\D\\PAYMEN~1.LCK") + named("d/PAYMENTS 2024.LCK"), 0},
        {"a stem of nine characters", {"d/PAYMENTSX.LCK"}, "d", c_is_t, {"paymen~1.lck"},
         banner + opened("C:\\D\\PAYMEN~1.LCK") + named("d/PAYMENTSX.LCK"), 0},
        {"a stem of eight needs none", {"d/PAYMENTS.LCK"}, "d", c_is_t, {"PAYMEN~1.LCK"},
         no_input + "PAYMEN~1.LCK\n" + help, 1},
        {"a long extension", {"d/ABC.HTML"}, "d", c_is_t, {"ABC~1.HTML"},
         banner + opened("C:\\D\\ABC~1.HTML") + named("d/ABC.HTML"), 0},
        {"a space", {"d/PAY 24.LCK"}, "d", c_is_t, {"PAY24~1.LCK"},
         banner + opened("C:\\D\\PAY24~1.LCK") + named("d/PAY 24.LCK"), 0},
        {"a dot before the extension", {"d/pa.y.lck"}, "d", c_is_t, {"PAY~1.LCK"},
         banner + opened("C:\\D\\PAY~1.LCK") + named("d/pa.y.lck"), 0},
        {"no extension", {"d/PAYMENTS 2024"}, "d", c_is_t, {"PAYMEN~1"},
         banner + opened("C:\\D\\PAYMEN~1") + named("d/PAYMENTS 2024"), 0},
        {"another extension", {"d/PAYMENTS 2024.LCK"}, "d", c_is_t, {"PAYMEN~1.DB"},
         no_input + "PAYMEN~1.DB\n" + help, 1},
        {"a letter after the tilde", {"d/PAYMENTS LONG.LCK"}, "d", c_is_t, {"PAYMEN~X.LCK"},
         no_input + "PAYMEN~X.LCK\n" + help, 1},
        {"a digit, then a letter", {"d/PAYMENTS LONG.LCK"}, "d", c_is_t, {"PAYMEN~1X.LCK"},
         no_input + "PAYMEN~1X.LCK\n" + help, 1},
        {"nothing after the tilde", {"d/PAYMENTS LONG.LCK"}, "d", c_is_t, {"PAYMEN~.LCK"},
         no_input + "PAYMEN~.LCK\n" + help, 1},
        {"nothing before the tilde", {"d/PAYMENTS LONG.LCK"}, "d", c_is_t, {"~1.LCK"},
         no_input + "~1.LCK\n" + help, 1},
    });
}

// lock_name is the opened file's name, whole; the readers print it.
TEST(StartupResolve, LockNameOfTheOpenedFile) {
    struct Case {
        const char* file;
        const char* arg;
        const char* path;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"pdox/paradox.lck", "pdox", "C:\\PDOX\\PARADOX.LCK", "PARADOX"},
        {"pdox/averyverylongname.lock", "pdox/averyverylongname.lock", "C:\\PDOX\\AVERYVERYLONGNAME.LOCK",
         "AVERYVERYLONGNAME"},
        {"pdox/no_extension", "pdox/no_extension", "C:\\PDOX\\NO_EXTENSION", "NO_EXTENSION"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir t;
        t.write(c.file, RecordLockFile().record(record_record(0x67, 6, "BOB", 42)).build());
        auto r = harness::run({"-q", c.arg}, t.path(), "C=" + t.path());
        EXPECT_EQ(r.out, opened(c.path) + named("") + line("%3d %-25s\n", 1, c.name) +
                             "     Session =   6 User=BOB      WL on record 42\n");
        EXPECT_EQ(r.status, 0);
    }
}

// A table's .DB file is named from lock_drive and lock_dir and looked for
// beside the lock file that was opened: below the current directory for a
// relative input, on the share for a share path.
TEST(StartupResolve, TablePathsFollowTheLockFile) {
    const Bytes lock = BlockLockFile().table("ORDERS", block({group_lock(3, 1, key_short(42))})).build();
    const Bytes table = TableHeader().field("Id", 3, 2).build();
    const std::string head = named("") + line("%3d %-25s\n", 0, "ORDERS") +
                             "     Session =   3 User=Unknown Group Lock on the following fields:\n";
    struct Case {
        const char* dir;  // of the lock file
        bool with_table;
        const char* cwd;
        const char* arg;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"data/sub", false, "data", "sub",
         opened("C:\\DATA\\SUB\\PDOXUSRS.LCK") + head +
             "     C:\\DATA\\SUB\\ORDERS.DB not available so can't decode lock list:     80 2A \n"},
        {"data/sub", true, "data", "sub",
         opened("C:\\DATA\\SUB\\PDOXUSRS.LCK") + head + "                       [Id] 42\n\n"},
        {"share/dir", false, "", "\\\\srv\\pub\\dir",
         opened("\\\\SRV\\PUB\\DIR\\PDOXUSRS.LCK") + head +
             "     \\\\SRV\\PUB\\DIR\\ORDERS.DB not available so can't decode lock list:     80 2A \n"},
        {"share/dir", true, "", "\\\\srv\\pub\\dir",
         opened("\\\\SRV\\PUB\\DIR\\PDOXUSRS.LCK") + head + "                       [Id] 42\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.arg) + (c.with_table ? " with its table" : ""));
        TempDir t;
        t.write(std::string(c.dir) + "/PDOXUSRS.LCK", lock);
        // Where the table would be if the directory were taken from the root
        // or the share were drive C: a decoy that must not be read.
        t.write("sub/ORDERS.DB", TableHeader().field("Wrong", 3, 2).build());
        t.write("dir/ORDERS.DB", TableHeader().field("Wrong", 3, 2).build());
        if (c.with_table) t.write(std::string(c.dir) + "/ORDERS.DB", table);
        t.mkdir(c.cwd);
        auto r = harness::run({"-q", c.arg}, t / c.cwd, "C=" + t.path() + ";\\\\SRV\\PUB=" + t / "share");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 0);
    }
}

// On Linux an argument of more than two characters that begins with "/" is a
// host path; "/?", "/Q" and a lone "/" stay switches.
TEST(StartupResolve, HostPaths) {
    check({
        {"host path with C at /", {"data/pdoxusrs.lck"}, "", "-", {"{T}/data"},
         banner + opened("{D}\\DATA\\PDOXUSRS.LCK") + named("data/pdoxusrs.lck"), 0},
        {"host path to a file on a mapped C", {"data/x.lck"}, "data", c_is_t, {"{T}/data/x.lck"},
         banner + opened("C:\\DATA\\X.LCK") + named("data/x.lck"), 0},
        {"longest mapped prefix wins", {"data/pdox/paradox.lck"}, "", c_is_t + ";F={T}/data", {"{T}/data/pdox/"},
         banner + opened("F:\\PDOX\\PARADOX.LCK") + named("data/pdox/paradox.lck"), 0},
        {"no drive covers it", {"data/pdoxusrs.lck", "other/x.lck"}, "", "C={T}/other", {"{T}/data"},
         "Error: unable to open inputfile {T}/data\n" + help, 1},
        {"a device does not open", {}, "", "-", {"/dev/null"}, "Error: unable to open inputfile /dev/null\n" + help,
         1},
        {"/Q stays a switch", {"data/pdoxusrs.lck"}, "data", c_is_t, {"/Q"},
         opened("C:\\DATA\\PDOXUSRS.LCK") + named("data/pdoxusrs.lck"), 0},
        {"/? stays a switch", {"data/pdoxusrs.lck"}, "data", c_is_t, {"{T}/data", "/?"}, help, 1},
        {"lone / stays a switch", {"data/pdoxusrs.lck"}, "data", c_is_t, {"/"},
         banner + opened("C:\\DATA\\PDOXUSRS.LCK") + named("data/pdoxusrs.lck"), 0},
        // Below C's directory lies a copy of the path: it is not the one named.
        {"no drive covers it, though C holds the same path", {"data/pdoxusrs.lck", "other{T}/data/pdoxusrs.lck"},
         "", "C={T}/other", {"{T}/data"}, "Error: unable to open inputfile {T}/data\n" + help, 1},
        {"no drive covers the file, though C holds the same path", {"data/x.lck", "other{T}/data/x.lck"}, "",
         "C={T}/other", {"{T}/data/x.lck"}, "Error: unable to open inputfile {T}/data/x.lck\n" + help, 1},
        {"drive A, the longest prefix", {"dir/PDOXUSRS.LCK"}, "", "A={T}/dir", {"{T}/dir/PDOXUSRS.LCK"},
         banner + opened("A:\\PDOXUSRS.LCK") + named("dir/PDOXUSRS.LCK"), 0},
        {"drive Z, the longest prefix", {"dir/PDOXUSRS.LCK"}, "", "Z={T}/dir", {"{T}/dir/PDOXUSRS.LCK"},
         banner + opened("Z:\\PDOXUSRS.LCK") + named("dir/PDOXUSRS.LCK"), 0},
        {"current directory on drive A", {"dir/sub/PDOXUSRS.LCK"}, "dir/sub", "A={T}/dir", {"PDOXUSRS.LCK"},
         banner + opened("A:\\SUB\\PDOXUSRS.LCK") + named("dir/sub/PDOXUSRS.LCK"), 0},
        {"current directory on drive Z", {"dir/sub/PDOXUSRS.LCK"}, "dir/sub", "Z={T}/dir", {"PDOXUSRS.LCK"},
         banner + opened("Z:\\SUB\\PDOXUSRS.LCK") + named("dir/sub/PDOXUSRS.LCK"), 0},
    });
}

TEST(StartupResolve, SymlinkedLockFileKeepsItsName) {
    TempDir t;
    t.write("real/target.lck", self_naming("real/target.lck"));
    t.mkdir("data");
    ASSERT_EQ(::symlink((t / "real/target.lck").c_str(), (t / "data/PDOXUSRS.LCK").c_str()), 0);
    ASSERT_EQ(::symlink((t / "data").c_str(), (t / "link").c_str()), 0);
    for (const char* name : {"PDOXUSRS.LCK", "pdoxusrs.lck"}) {
        SCOPED_TRACE(name);
        auto r = harness::run({"-q", t / "link/" + name}, t.path(), "C=" + t.path());
        EXPECT_EQ(r.out, opened("C:\\DATA\\PDOXUSRS.LCK") + named("real/target.lck"));
        EXPECT_EQ(r.status, 0);
    }
}

// The next name is tried only when the one before is not there at all, in
// every form of the input (a directory, a drive, no argument) and in every
// mode: a directory, a FIFO or a file that may not be read, named like the
// lock file, ends the search with its reason, and the older lock file beside
// it is never read instead.  An argument that is a directory is looked in.
// A file that may not be read is tried as a user whom permissions bind (as
// root, the user nobody).
TEST(StartupResolve, ALockFileThatExistsButDoesNotOpenEndsTheSearch) {
    struct Blocker {
        const char* what;
        std::function<void(const TempDir&)> make;  // makes d/PDOXUSRS.LCK
        std::string reason;
    };
    const std::vector<Blocker> blockers = {
        {"directory", [](const TempDir& t) { t.mkdir("d/PDOXUSRS.LCK"); }, "it is a directory"},
        {"FIFO", [](const TempDir& t) { ASSERT_EQ(::mkfifo((t / "d/PDOXUSRS.LCK").c_str(), 0644), 0); },
         "it is not a regular file"},
        {"unreadable file",
         [](const TempDir& t) {
             t.write("d/PDOXUSRS.LCK", self_naming("d/PDOXUSRS.LCK"));
             ASSERT_EQ(::chmod((t / "d/PDOXUSRS.LCK").c_str(), 0), 0);
         },
         "Permission denied"},
    };
    struct Form {
        const char* what;
        std::vector<std::string> args;
        std::string cwd;
        std::string spec;   // as the error line names it
        std::string tried;  // the name that did not open, as standard error names it
    };
    const std::vector<Form> forms = {
        {"directory argument", {"d"}, "", "d", "d\\pdoxusrs.lck"},
        {"drive argument", {"T:"}, "", "T:", "T:\\pdoxusrs.lck"},
        {"no argument", {}, "d", "pdoxusrs.lck", "pdoxusrs.lck"},
        {"the lock file named", {"d\\pdoxusrs.lck"}, "", "d\\pdoxusrs.lck", "d\\pdoxusrs.lck"},
    };
    std::string skipped;  // why the cells of a file that may not be read did not run
    for (const Blocker& b : blockers) {
        for (const Form& f : forms) {
            SCOPED_TRACE(std::string(b.what) + ", " + f.what);
            TempDir t;
            ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
            t.mkdir("d");
            b.make(t);
            t.write("d/PARADOX.LCK", self_naming("d/PARADOX.LCK"));
            const std::string drives = "C=" + t.path() + ";T=" + t / "d";
            // Named whole, a directory is an argument to look in.
            const bool looked_in = f.tried == f.spec && !f.args.empty() && b.reason == "it is a directory";
            const std::string reason =
                looked_in ? "korvane: " + f.spec + ": neither PDOXUSRS.LCK nor PARADOX.LCK is in the directory\n"
                          : "korvane: " + f.tried + " (" + t / "d/PDOXUSRS.LCK" + "): " + b.reason + "\n";
            const std::string no_input = "Error: unable to open inputfile " + f.spec;

            // A file that may not be read is one only to a user whom
            // permissions bind; the other cells run in this process.
            const bool as_user = b.reason == "Permission denied";
            if (as_user && harness::under_valgrind()) {
                skipped = "not under valgrind, a child with ids of its own";
                continue;
            }
            auto run = [&](const std::vector<std::string>& a, korvane::watch::Clock* clock) {
                if (as_user) return harness::run_unprivileged(a, t / f.cwd, drives, clock);
                return clock ? harness::run(a, t / f.cwd, drives, *clock) : harness::run(a, t / f.cwd, drives);
            };
            std::vector<std::string> args = f.args;
            args.insert(args.begin(), "-q");
            const Result r = run(args, nullptr);
            if (r.status == -1) {
                skipped = r.err;
                continue;
            }
            EXPECT_EQ(r.out, no_input + "\n" + help);
            EXPECT_EQ(r.err, reason);
            EXPECT_EQ(r.status, 1);

            args.insert(args.begin(), "--json");
            const Result j = run(args, nullptr);
            const nlohmann::json doc = nlohmann::json::parse(j.out);
            EXPECT_FALSE(doc.contains("lock_file")) << j.out;
            EXPECT_EQ(doc["complete"], false);
            EXPECT_EQ(doc["error"]["message"], no_input);
            EXPECT_EQ(j.err, reason + "korvane: " + no_input + "\n");
            EXPECT_EQ(j.status, 1);

            args[0] = "--watch";
            harness::ScriptClock clock;
            const Result w = run(args, &clock);
            EXPECT_EQ(w.out.rfind(no_input + "\n", 0), 0u) << w.out;
            EXPECT_EQ(w.out.find("PARADOX"), std::string::npos) << w.out;
            EXPECT_EQ(w.err.rfind(reason, 0), 0u) << w.err;
            EXPECT_EQ(w.status, 0);
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "the cells of a file that may not be read: " << skipped;
}

#ifdef KORVANE_READ_ERROR_SHIM
// A lock file whose open is refused with EPERM (as a security module
// refuses it) is there, as one that may not be read is: the search ends
// with the system's reason, and the older lock file beside it is not read.
TEST(StartupResolve, ALockFileRefusedWithEpermEndsTheSearch) {
    TempDir t;
    t.write("d/PDOXUSRS.LCK", self_naming("d/PDOXUSRS.LCK"));
    t.write("d/PARADOX.LCK", self_naming("d/PARADOX.LCK"));
    harness::ProcessOptions o;
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env = {{"LD_PRELOAD", KORVANE_READ_ERROR_SHIM},
             {"KORVANE_EPERM_FILE", t / "d/PDOXUSRS.LCK"},
             {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0"}};
    const Result r = harness::run_process({"-q", "d"}, t.path(), "C=" + t.path(), o);
    EXPECT_EQ(r.out, "Error: unable to open inputfile d\n" + std::string(help));
    EXPECT_EQ(r.err, "korvane: d\\pdoxusrs.lck (" + (t / "d/PDOXUSRS.LCK") + "): Operation not permitted\n");
    EXPECT_EQ(r.status, 1);
}
#endif

// A directory that may not be read may hold the lock file all the same:
// the search ends there, saying so, not that neither name is in it.  (As
// root, the runs are the user nobody's.)
TEST(StartupResolve, DirectoryThatMayNotBeReadEndsTheSearch) {
    KORVANE_NOT_UNDER_VALGRIND();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string cwd;
        mode_t mode;      // of d, which holds PDOXUSRS.LCK
        std::string err;  // "{T}" for the temporary directory
    };
    const std::string denied = "unable to read the directory {T}/d: Permission denied\n";
    const std::vector<Case> cases = {
        {"directory argument", {"d"}, "", 0, "korvane: d\\pdoxusrs.lck ({T}/d/pdoxusrs.lck): " + denied},
        {"drive argument", {"T:"}, "", 0, "korvane: T:\\pdoxusrs.lck ({T}/d/pdoxusrs.lck): " + denied},
        {"no argument", {}, "d", 0, "korvane: pdoxusrs.lck ({T}/d/pdoxusrs.lck): " + denied},
        {"searchable, not listable", {"d"}, "", 0311, "korvane: d\\pdoxusrs.lck ({T}/d/pdoxusrs.lck): " + denied},
        {"listable, not searchable", {"d"}, "", 0444,
         "korvane: d\\pdoxusrs.lck ({T}/d/PDOXUSRS.LCK): Permission denied\n"},
        {"a directory on the way", {"d\\sub\\x.lck"}, "", 0,
         "korvane: d\\sub\\x.lck ({T}/d/sub/x.lck): " + denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
        t.write("d/PDOXUSRS.LCK", self_naming("d/PDOXUSRS.LCK"));
        t.write("d/PARADOX.LCK", self_naming("d/PARADOX.LCK"));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-q");
        const std::string d = t / "d";
        const mode_t mode = c.mode;
        // Once the child is in its current directory, which may be d.
        const auto shut = [d, mode] { ::chmod(d.c_str(), mode); };
        const Result r = harness::run_unprivileged(args, t / c.cwd, "C=" + t.path() + ";T=" + d, nullptr, shut);
        ::chmod(d.c_str(), 0755);
        if (r.status == -1) GTEST_SKIP() << r.err;
        const std::string spec = c.args.empty() ? "pdoxusrs.lck" : c.args[0];
        EXPECT_EQ(r.out, "Error: unable to open inputfile " + spec + "\n" + help);
        EXPECT_EQ(r.err, subst(c.err, "{T}", t.path()));
        EXPECT_EQ(r.status, 1);
    }
}

// Why a lock file did not open, once, on standard error: the path as the
// command line gave it, the host path it led to, and the system's reason
// or ours.
TEST(StartupResolve, ReasonsOnStandardError) {
    TempDir t;
    t.mkdir("empty");
    t.write("d/PAYMENTS 2024.LCK", self_naming("d/PAYMENTS 2024.LCK"));
    t.write("d/PAYMENTS 2025.LCK", self_naming("d/PAYMENTS 2025.LCK"));
    t.write("noread/PDOXUSRS.LCK", self_naming("noread/PDOXUSRS.LCK"));
    struct Case {
        std::vector<std::string> args;
        std::string cwd;
        std::string drives;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"nothere"}, "", "C={T}", "korvane: nothere ({T}/nothere): No such file or directory\n"},
        {{"empty"}, "", "C={T}", "korvane: empty: neither PDOXUSRS.LCK nor PARADOX.LCK is in the directory\n"},
        {{}, "empty", "C={T}", "korvane: neither PDOXUSRS.LCK nor PARADOX.LCK is in the current directory\n"},
        {{"Q:\\DATA"}, "", "C={T}", "korvane: Q:\\DATA: drive Q: is not in KORVANE_DRIVES\n"},
        {{"\\\\SRV\\PUB"}, "", "C={T}", "korvane: \\\\SRV\\PUB: \\\\SRV\\PUB is not in KORVANE_DRIVES\n"},
        {{"d\\PAYMEN~1.LCK"}, "", "C={T}",
         "korvane: d\\PAYMEN~1.LCK ({T}/d/PAYMEN~1.LCK): the short name PAYMEN~1.LCK fits PAYMENTS 2024.LCK, "
         "PAYMENTS 2025.LCK\n"},
        {{"{T}/empty"}, "", "C={T}/d", "korvane: {T}/empty: no drive of KORVANE_DRIVES covers this host path\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args{"-q"};
        for (const std::string& a : c.args) args.push_back(subst(a, "{T}", t.path()));
        auto r = harness::run(args, t / c.cwd, subst(c.drives, "{T}", t.path()));
        EXPECT_EQ(r.err, subst(c.err, "{T}", t.path()));
        EXPECT_EQ(r.status, 1);
    }
}

namespace {

// A record-format file holding one table lock and one record lock, to see
// the -R and -T switches at work.
struct TwoLocks {
    TempDir t;
    TwoLocks() {
        t.write("data/pdoxusrs.lck", RecordLockFile()
                                         .net_dir("N:\\")
                                         .record(table_record(0x77, 5, "ANN", "ORDERS"))
                                         .record(record_record(0x67, 6, "BOB", 42))
                                         .build());
    }
    static std::string start() { return opened("C:\\DATA\\PDOXUSRS.LCK") + named("N:\\"); }
    static std::string head(int n) { return line("%3d %-25s\n", n, "PDOXUSRS"); }
    static std::string table_lock() { return "     Session =   5 User=ANN      PFL on ORDERS\n"; }
    static std::string record_lock() { return "     Session =   6 User=BOB      WL on record 42\n"; }
};

}  // namespace

// Switches count wherever they stand, by their second character only.
TEST(StartupSwitches, AnywhereOnTheLine) {
    TwoLocks f;
    using L = TwoLocks;
    const std::string all = L::start() + L::head(1) + L::table_lock() + L::head(2) + L::record_lock();
    const std::string records = L::start() + L::head(1) + L::head(2) + L::record_lock();
    const std::string tables = L::start() + L::head(1) + L::table_lock() + L::head(2);
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {{"data"}, banner + all, 0},
        {{"-q", "data"}, all, 0},
        {{"data", "-Q"}, all, 0},
        {{"-quiet", "data"}, all, 0},
        {{"-r", "data"}, banner + records, 0},
        {{"data", "-T"}, banner + tables, 0},
        {{"-R", "data", "-t"}, banner + L::start() + L::head(1) + L::head(2), 0},
        {{"-tr", "data"}, banner + tables, 0},
        {{"-X", "-", "data", "/", "-x"}, banner + all, 0},
        {{"data", "-?"}, help, 1},
        {{"-?", "no such file"}, help, 1},
        {{"-q", "-h?", "data"}, all, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = harness::run(c.args, f.t.path(), "C=" + f.t.path());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
    }
}

// Long options, the lone "--" that ends the switches, and unknown switches,
// which are said on standard error and then ignored.
TEST(StartupSwitches, LongOptionsAndTheEndOfTheSwitches) {
    TwoLocks f;
    using L = TwoLocks;
    const std::string all = L::start() + L::head(1) + L::table_lock() + L::head(2) + L::record_lock();
    f.t.write("-data/pdoxusrs.lck", RecordLockFile().net_dir("N:\\").build());
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    const std::vector<Case> cases = {
        {{"--help"}, help, "", 0},
        {{"data", "report.txt", "--help"}, help, "", 0},
        {{"--json", "--help"}, help, "", 0},
        {{"--version"}, "korvane " KORVANE_VERSION "\n", "", 0},
        {{"--frobnicate", "data", "report.txt"}, "", "korvane: unknown option --frobnicate (try --help)\n", 1},
        {{"--codepage=999", "data"}, "", "korvane: unknown code page 999 (try --help)\n", 1},
        {{"--codepage=", "data"}, "", "korvane: unknown code page  (try --help)\n", 1},
        {{"-q", "--", "-data"}, opened("C:\\-DATA\\PDOXUSRS.LCK") + named("N:\\"), "", 0},
        {{"-X", "-q", "data", "-x7", "-"}, all, "korvane: ignoring unknown switch -X\nkorvane: ignoring unknown switch -x7\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = harness::run(c.args, f.t.path(), "C=" + f.t.path());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        // Neither help nor a usage error opens or creates anything.
        EXPECT_FALSE(std::filesystem::exists(f.t / "report.txt"));
    }
    // After "--" even "-?" is a file: here the report file.
    auto r = harness::run({"-q", "data", "--", "-?"}, f.t.path(), "C=" + f.t.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fixtures::read_text(f.t / "-?"), all);
}

// A report takes an input and a report file: arguments after them are said
// on standard error and ignored, and the run ends as it would without them.
TEST(StartupSwitches, ArgumentsAfterTheReportFile) {
    TwoLocks f;
    using L = TwoLocks;
    const std::string all = L::start() + L::head(1) + L::table_lock() + L::head(2) + L::record_lock();
    const std::string extra = "korvane: ignoring argument extra after the report file out.txt\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        std::string report;  // what out.txt holds ("-": not there)
        int status;
    };
    const std::vector<Case> cases = {
        {{"-q", "data", "out.txt", "extra"}, "", extra, all, 0},
        {{"-q", "data", "out.txt", "extra", "-t", "more"}, "",
         extra + "korvane: ignoring argument more after the report file out.txt\n",
         L::start() + L::head(1) + L::table_lock() + L::head(2), 0},
        {{"-q", "nothere", "out.txt", "extra"}, "Error: unable to open inputfile nothere\n" + help,
         extra + "korvane: nothere (" + f.t / "nothere" + "): No such file or directory\n", "-", 1},
        {{"--json", "data", "out.txt", "extra"}, "", extra, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::filesystem::remove(f.t / "out.txt");
        auto r = harness::run(c.args, f.t.path(), "C=" + f.t.path());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        if (c.report == "-")
            EXPECT_FALSE(std::filesystem::exists(f.t / "out.txt"));
        else if (!c.report.empty())
            EXPECT_EQ(read_text(f.t / "out.txt"), c.report);
        else
            EXPECT_EQ(nlohmann::json::parse(read_text(f.t / "out.txt"))["complete"], true);
    }
}

TEST(StartupReport, BannerAndMessagesOnStandardOutput) {
    TwoLocks f;
    const TempDir& t = f.t;
    const std::string drives = "C=" + t.path();
    {
        auto r = harness::run({"data", "out.txt"}, t.path(), drives);
        EXPECT_EQ(r.out, banner);
        EXPECT_EQ(read_text(t / "out.txt"),
                  TwoLocks::start() + TwoLocks::head(1) + TwoLocks::table_lock() + TwoLocks::head(2) +
                      TwoLocks::record_lock());
        EXPECT_EQ(r.status, 0);
    }
    {
        // Switches between and after the file arguments; a third file argument is ignored.
        t.write("out.txt", {'o', 'l', 'd'});
        auto r = harness::run({"data", "-q", "out.txt", "extra.txt", "-r"}, t.path(), drives);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_text(t / "out.txt"), TwoLocks::start() + TwoLocks::head(1) + TwoLocks::head(2) +
                                                TwoLocks::record_lock());
        EXPECT_FALSE(std::filesystem::exists(t / "extra.txt"));
        EXPECT_EQ(r.status, 0);
    }
    {
        // The report file's name is matched as an input's is: an existing
        // file whose name differs only in case is the one written, and no
        // second file is created beside it.
        t.write("report.txt", {'k', 'e', 'e', 'p'});
        auto r = harness::run({"-q", "data", "Report.TXT", "-t"}, t.path(), drives);
        EXPECT_EQ(read_text(t / "report.txt"), TwoLocks::start() + TwoLocks::head(1) + TwoLocks::table_lock() +
                                                   TwoLocks::head(2));
        EXPECT_FALSE(std::filesystem::exists(t / "Report.TXT"));
        EXPECT_EQ(r.status, 0);
    }
    {
        t.write("bad.lck", {0x41, 0x00});
        auto r = harness::run({"bad.lck", "bad.txt"}, t.path(), drives);
        EXPECT_EQ(r.out, banner + "Error: Unknown byte one, 41.");
        EXPECT_EQ(read_text(t / "bad.txt"), opened("C:\\BAD.LCK") + "Error: Unknown byte one, 41.\n");
        EXPECT_EQ(r.status, 2);
    }
}

// The report file is opened only after the lock file, and never on "-?".
TEST(StartupReport, NotCreatedWhenTheRunEndsEarly) {
    TwoLocks f;
    const TempDir& t = f.t;
    t.write("kept.txt", {'k', 'e', 'p', 't'});
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"data", "new.txt", "-?"}, help},
        {{"/?", "data", "new.txt"}, help},
        {{"missing", "new.txt"}, "Error: unable to open inputfile missing\n" + help},
        {{"missing", "kept.txt"}, "Error: unable to open inputfile missing\n" + help},
        {{"data", "kept.txt", "-?"}, help},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = harness::run(c.args, t.path(), "C=" + t.path());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(std::filesystem::exists(t / "new.txt"));
        EXPECT_EQ(read_text(t / "kept.txt"), "kept");
    }
}

// A report file argument that names the lock file, or an existing file of a
// kind Korvane reads, is refused and left as it is.
TEST(StartupReport, NeverOverwritesWhatKorvaneReads) {
    TempDir t;
    const Bytes lock = self_naming("data/PDOXUSRS.LCK");
    t.write("data/PDOXUSRS.LCK", lock);
    ASSERT_EQ(::link((t / "data/PDOXUSRS.LCK").c_str(), (t / "data/hardlink.txt").c_str()), 0);
    // Names that are an extension alone, with or without a directory, and
    // a name with two dots.
    const std::vector<const char*> others{"data/PDOXUSRS.NET", "data/Orders.db", "data/old.Lck", "data/.LCK",
                                          ".DB", "data/old.tables.Net"};
    for (const char* other : others) t.write(other, {'k', 'e', 'e', 'p'});
    for (const char* name : {"data/PDOXUSRS.LCK", "data/hardlink.txt", "data/PDOXUSRS.NET", "data/Orders.db",
                             "data/old.Lck", "data/.LCK", ".DB", "data/old.tables.Net", "data"}) {
        SCOPED_TRACE(name);
        auto r = harness::run({"-q", "data\\PDOXUSRS.LCK", name}, t.path(), "C=" + t.path());
        EXPECT_EQ(r.out, std::string("Error: unable to open output file ") + name + "\n" + help);
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(read_file(t / "data/PDOXUSRS.LCK"), lock);
    for (const char* other : others) EXPECT_EQ(read_text(t / other), "keep") << other;
    // Nor is a new file of those kinds created.
    auto r = harness::run({"-q", "data", "data/new.lck"}, t.path(), "C=" + t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(t / "data/new.lck"));
}

namespace {

// Validates a report document against docs/report.schema.json; false, with
// the reason, without a validator.

}  // namespace

// A lock file whose name the extension rule lets through, named as its own
// report file under every form that reaches it: the report file does not
// open, as a file that cannot be written does not (the message, a blank
// line and the help screen, status 1; with --json the document that says
// so); the file keeps its bytes and nothing is made beside it.
TEST(StartupReport, TheLockFileAsItsOwnReportFile) {
    const struct {
        const char* what;
        std::vector<std::string> args;  // the lock file, the report file
    } cases[] = {
        {"the same name", {"LOCKS.TXT", "LOCKS.TXT"}},
        {"its case twin", {"LOCKS.TXT", "locks.txt"}},
        {"./ before it", {"LOCKS.TXT", "./LOCKS.TXT"}},
        {"a symbolic link to it", {"LOCKS.TXT", "link.txt"}},
        {"both through the drive map", {"T:\\LOCKS.TXT", "T:\\LOCKS.TXT"}},
        {"the report file through the drive map, in the other case", {"LOCKS.TXT", "t:\\locks.txt"}},
        {"a lock file named -Q after --", {"--", "-Q", "-Q"}},
    };
    for (const bool json : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (json ? ", --json" : ""));
            TempDir t;
            t.write("LOCKS.TXT", {'#'});
            t.write("-Q", {'#'});
            ASSERT_EQ(::symlink("LOCKS.TXT", (t / "link.txt").c_str()), 0);
            struct stat before {};
            ASSERT_EQ(::stat((t / "LOCKS.TXT").c_str(), &before), 0);
            std::vector<std::string> args = c.args;
            if (json) args.insert(args.begin(), "--json");
            const std::string name = args.back();
            const Result r = harness::run(args, t.path(), "T=" + t.path());
            EXPECT_EQ(r.status, 1);
            const std::string message = "Error: unable to open output file " + name;
            if (json) {
                const nlohmann::json doc = nlohmann::json::parse(r.out);
                EXPECT_EQ(doc.at("status"), 1);
                EXPECT_EQ(doc.at("complete"), false);
                EXPECT_EQ(doc.at("error"), (nlohmann::json{{"message", message}, {"status", 1}}));
                std::string why;
                EXPECT_TRUE(harness::schema_holds(r.out, "report", why)) << why;
                EXPECT_EQ(r.err, "korvane: " + message + "\n");
            } else {
                EXPECT_EQ(r.out, message + "\n" + help);
                EXPECT_EQ(r.err, "");
            }
            struct stat after {};
            ASSERT_EQ(::stat((t / "LOCKS.TXT").c_str(), &after), 0);
            EXPECT_EQ(read_text(t / "LOCKS.TXT"), "#");
            EXPECT_EQ(read_text(t / "-Q"), "#");
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(t.path())) names.push_back(e.path().filename());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"-Q", "LOCKS.TXT", "link.txt"}));
        }
    }
}

namespace {

Bytes sized(std::uint8_t first, std::size_t n) {
    Bytes b(n, 0);
    if (n) b[0] = first;
    if (n >= 16) put_text(b, 12, "N:\\");
    return b;
}

}  // namespace

// The length and the first byte choose the reader; each reader shows itself
// by the first line it prints.
TEST(StartupDispatch, LengthAndFirstByte) {
    const std::string record_reader = named("N:\\");
    const std::string block_short = "Error: File read error in header." + help;
    Bytes block = sized('#', 1024);
    put_text(block, 12, "");  // record-format net-file text: none
    const std::string block_reader = named("") + "Error: Table Block is 0, file appears corrupt!";
    struct Case {
        const char* what;
        Bytes bytes;
        std::string after;  // what follows the "Opened" line
        int status;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "Error: Zero byte file, no information.", 2},
        {"one byte #", sized('#', 1), block_short, 1},
        {"109 bytes #", sized('#', 109), block_short, 1},
        {"110 bytes #", sized('#', 110), record_reader, 0},
        {"111 bytes #", sized('#', 111), block_short, 1},
        {"1024 bytes #", block, block_reader, 2},
        {"one byte 0", sized(0, 1), "Error: File read error in header." + help, 1},
        {"1024 bytes 0", sized(0, 1024), record_reader, 0},
        {"first byte 41", sized(0x41, 200), "Error: Unknown byte one, 41.", 2},
        {"first byte 07", sized(0x07, 200), "Error: Unknown byte one, 07.", 2},
        {"first byte C8", sized(0xC8, 1), "Error: Unknown byte one, C8.", 2},
        {"first byte FF", sized(0xFF, 110), "Error: Unknown byte one, FF.", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        t.write("X.LCK", c.bytes);
        auto r = harness::run({"x.lck"}, t.path(), "C=" + t.path());
        EXPECT_EQ(r.out, banner + opened("C:\\X.LCK") + c.after);
        EXPECT_EQ(r.status, c.status);
        auto q = harness::run({"-q", "x.lck"}, t.path(), "C=" + t.path());
        EXPECT_EQ(q.out, opened("C:\\X.LCK") + c.after);
        EXPECT_EQ(q.status, c.status);
    }
}

// The length is a signed 32-bit count: 2 GiB and more cannot be told.
TEST(StartupDispatch, LengthOfTwoGibibytes) {
    TempDir t;
    for (std::uintmax_t n : {std::uintmax_t{1} << 31, (std::uintmax_t{1} << 31) - 1}) {
        SCOPED_TRACE(n);
        t.write("X.LCK", {0x41});
        std::error_code ec;
        std::filesystem::resize_file(t / "X.LCK", n, ec);  // sparse
        if (ec) GTEST_SKIP() << "no sparse file of " << n << " bytes here: " << ec.message();
        auto r = harness::run({"-q", "X.LCK"}, t.path(), "C=" + t.path());
        EXPECT_EQ(r.out, opened("C:\\X.LCK") +
                             (n >> 31 ? "Error: Can't read file length." : "Error: Unknown byte one, 41."));
        EXPECT_EQ(r.status, 2);
    }
}

TEST(StartupWriteFailure, ReportFileOnAFullDisk) {
    TwoLocks f;
    auto r = harness::run({"data", "/dev/full"}, f.t.path(), "C=" + f.t.path());
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.err, "korvane: error writing report file /dev/full: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

namespace {

// More report than one buffer holds, so that writes fail during the run and
// not only when the stream is flushed at its end.
std::string write_big_lock_file(const TempDir& t) {
    RecordLockFile big;
    big.net_dir("N:\\");
    for (int i = 0; i < 400; ++i) big.record(record_record(0x67, i, "USER", i));
    return t.write("X.LCK", big.build());
}

}  // namespace

TEST(StartupWriteFailure, ReportLargerThanTheBuffer) {
    TempDir t;
    write_big_lock_file(t);
    auto r = harness::run({"-q", "X.LCK", "/dev/full"}, t.path(), "C=" + t.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvane: error writing report file /dev/full: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

// A stream that cannot be written is said once, on standard error, in
// both reports, for the report file and for standard output, whether the
// write fails during the run or at its end.
TEST(StartupWriteFailure, SaidOnce) {
    TwoLocks f;
    write_big_lock_file(f.t);
    struct Case {
        std::vector<std::string> args;
        bool stdout_full;  // standard output is /dev/full
        std::string err;
    };
    const std::string report_full = "korvane: error writing report file /dev/full: No space left on device\n";
    const std::string out_full = "korvane: error writing standard output: No space left on device\n";
    const std::vector<Case> cases = {
        {{"-q", "data", "/dev/full"}, false, report_full},
        {{"-q", "X.LCK", "/dev/full"}, false, report_full},
        {{"--json", "data", "/dev/full"}, false, report_full},
        {{"--json", "X.LCK", "/dev/full"}, false, report_full},
        {{"data"}, true, out_full},
        {{"X.LCK"}, true, out_full},
        {{"--json", "data"}, true, out_full},
        {{"--json", "X.LCK"}, true, out_full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        harness::ProcessOptions options;
        if (c.stdout_full)
            options.in_child = [] {
                const int full = ::open("/dev/full", O_WRONLY);
                if (full < 0 || ::dup2(full, 1) != 1) _exit(126);
            };
        const Result r = harness::run_process(c.args, f.t.path(), "C=" + f.t.path(), options);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
}

// As "korvane ... | head -1": the reader has gone, the run ends quietly
// and the process ends as the signal of a closed pipe ends it.
TEST(StartupWriteFailure, StandardOutputAClosedPipeEndsQuietly) {
    TwoLocks f;
    write_big_lock_file(f.t);
    const std::vector<std::vector<std::string>> lines = {{"data"}, {"X.LCK"}, {"--json", "X.LCK"}};
    for (const std::vector<std::string>& args : lines) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto r = harness::run_process(args, f.t.path(), "C=" + f.t.path(), true);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 128 + SIGPIPE);
    }
}

// Standard output a pipe in non-blocking mode, whose reader begins only once
// the pipe is full: the run waits until it can write, and its output is the
// one a blocking stream gets, byte for byte.
TEST(StartupProcess, NonBlockingStandardOutputIsWaitedFor) {
    TempDir t;
    RecordLockFile big;
    big.net_dir("N:\\");
    for (int i = 0; i < 4000; ++i) big.record(record_record(0x67, i % 100, "USER", i));
    t.write("X.LCK", big.build());
    const std::string drives = "C=" + t.path();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"X.LCK"}, {"--json", "X.LCK"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Result blocking = harness::run(args, t.path(), drives);
        ASSERT_GT(blocking.out.size(), 4u * 64 * 1024);
        int pipefd[2];
        ASSERT_EQ(::pipe(pipefd), 0);
        ASSERT_EQ(::fcntl(pipefd[1], F_SETFL, ::fcntl(pipefd[1], F_GETFL) | O_NONBLOCK), 0);
        harness::ProcessOptions options;
        options.in_child = [&] { ::close(pipefd[0]); };
        harness::Child child = harness::start_process(args, t.path(), drives, options, pipefd[1]);
        ::close(pipefd[1]);
        // Until the pipe is full, or the run has ended without filling it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0);
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() % (64 * 1024) < sizeof buf) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(pipefd[0]);
        const Result r = harness::finish(child);
        EXPECT_EQ(r.err, blocking.err);
        EXPECT_TRUE(out == blocking.out) << out.size() << " bytes, not " << blocking.out.size();
        EXPECT_EQ(r.status, blocking.status);
    }
}

TEST(StartupProcess, ExitStatusThroughMain) {
    TwoLocks f;
    auto ok = harness::run_process({"-q", "data"}, f.t.path(), "C=" + f.t.path());
    EXPECT_EQ(ok.out, TwoLocks::start() + TwoLocks::head(1) + TwoLocks::table_lock() + TwoLocks::head(2) +
                          TwoLocks::record_lock());
    EXPECT_EQ(ok.status, 0);
    auto help_run = harness::run_process({"-?"}, f.t.path(), "C=" + f.t.path());
    EXPECT_EQ(help_run.out, help);
    EXPECT_EQ(help_run.status, 1);
}

// Runs in one process share nothing: drive map, switches, what was read of
// a directory, the report stream.
TEST(StartupRepeat, RunsLeaveNoStateBehind) {
    TempDir t;
    t.write("f/pdoxusrs.lck", self_naming("f/pdoxusrs.lck"));
    const std::string mapped = "C=" + t.path() + ";F=" + t / "f";
    const auto first = harness::run({"-q", "f:", "out.txt"}, t.path(), mapped);
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(read_text(t / "out.txt"), opened("F:\\PDOXUSRS.LCK") + named("f/pdoxusrs.lck"));
    EXPECT_EQ(first.status, 0);

    const auto unmapped = harness::run({"f:"}, t.path(), "C=" + t.path() + ";bogus");
    EXPECT_EQ(unmapped.out, "Error: unable to open inputfile f:\n" + help);
    EXPECT_EQ(unmapped.err, "korvane: ignoring KORVANE_DRIVES entry \"bogus\"\n"
                            "korvane: f:: drive F: is not in KORVANE_DRIVES\n");
    EXPECT_EQ(unmapped.status, 1);

    const auto missing = harness::run({"f:sub"}, t.path(), mapped);
    EXPECT_EQ(missing.status, 1);
    t.write("f/SUB/paradox.lck", self_naming("f/SUB/paradox.lck"));
    const auto found = harness::run({"f:sub"}, t.path(), mapped);
    EXPECT_EQ(found.out, banner + opened("F:\\SUB\\PARADOX.LCK") + named("f/SUB/paradox.lck"));
    EXPECT_EQ(found.err, "");
    EXPECT_EQ(found.status, 0);

    const auto again = harness::run({"-q", "f:", "out.txt"}, t.path(), mapped);
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(read_text(t / "out.txt"), opened("F:\\PDOXUSRS.LCK") + named("f/pdoxusrs.lck"));
    EXPECT_EQ(again.status, 0);
}

// Real lock files, copied: a 110-byte PARADOX.LCK and a block-format
// PDOXUSRS.LCK, each reached through a host path and through a mapped drive.
TEST(StartupRealData, HostPathAndMappedDrive) {
    KORVANE_NEEDS_REALDATA();
    TempDir t;
    t.copy_realdata("site7", "site7");
    t.copy_realdata("site5/banco", "banco");
    const std::string paradox_lck = named("a newer file format") + "This is a 4.0 lock denying access to 3.5!\n";
    const std::string banco = named("C:\\") + "Unable to open netfile in directory C:\\\n" +
                              line("%3d %-25s\n", 0, "PARADOX") +
                              "     Session =   9 User=Unknown PFL on DIR\n"
                              "     Session =  11 User=Unknown PFL on DIR\n" +
                              line("%3d %-25s\n", 1, "DB_CLI~1") +
                              "     Session =   9 User=Unknown PFL on DB\n"
                              "     Session =  11 User=Unknown PFL on DB\n";
    struct Case {
        std::vector<std::string> args;
        std::string drives;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{t / "site7/PARADOX.LCK"}, "-", opened(on_c(t / "site7/PARADOX.LCK")) + paradox_lck},
        {{"p:paradox.lck"}, "C=" + t.path() + ";P=" + t / "site7", opened("P:\\PARADOX.LCK") + paradox_lck},
        {{t / "banco"}, "C=" + t.path(), opened("C:\\BANCO\\PDOXUSRS.LCK") + banco},
        {{"b:"}, "C=" + t.path() + ";b=" + t / "banco", opened("B:\\PDOXUSRS.LCK") + banco},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = harness::run({"-q", c.args[0]}, t.path(), c.drives);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(harness::only_notes_about_neighbours(r.err)) << r.err;
        EXPECT_EQ(r.status, 0);
    }
}
