// Start-up on Windows: every "/" argument a switch, the system's drives and
// per-drive current directories, the directory form, standard output and
// the report file as text streams (CR LF), a report file that is a file
// Korvane reads, and the lock file shared with a program that holds it.
#include <gtest/gtest.h>

#include <windows.h>

#include <direct.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/dos_text.h"
#include "platform/platform.h"
#include "support/harness.h"
#include "windows/win_support.h"

using namespace fixtures;
using harness::TempDir;
using wintest::crlf;
using wintest::shown;
using wintest::dos;
using wintest::full_path;

namespace {

const std::string zero_byte = "Error: Zero byte file, no information.";

// A path below t as the "Opened" line shows it.
std::string opened(const std::string& path) { return "\nOpened " + path + "\n"; }

// An empty lock file in the directory, plus the directories of the cases.
struct Dirs {
    TempDir t;
    Dirs() {
        t.write("PDOXUSRS.LCK", {});
        t.write("Sub/pdoxusrs.lck", {});
        t.write("OnlyOld/paradox.lck", {});
        t.mkdir("DirLck/PDOXUSRS.LCK");  // a directory, which never opens
        t.write("DirLck/PARADOX.LCK", {});
    }
};

TEST(WindowsStartup, SlashArgumentsAreSwitchesAndStreamsAreText) {
    Dirs d;
    const std::string lock = shown(d.t, "PDOXUSRS.LCK");
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
        std::string err = "";
    } cases[] = {
        {{"/?"}, harness::help, 1},
        {{"PDOXUSRS.LCK", "/?"}, harness::help, 1},
        {{"/q"}, opened(lock) + zero_byte, 2},
        // Longer "/" arguments are switches too: only their second character
        // counts, and one that selects nothing is said on standard error.
        {{"/quiet", "/Sub"}, opened(lock) + zero_byte, 2, "korvane: ignoring unknown switch /Sub\n"},
        {{"-q", "Sub", "/t"}, opened(shown(d.t, "SUB\\PDOXUSRS.LCK")) + zero_byte, 2},
        {{}, harness::banner + opened(lock) + zero_byte, 2},
    };
    for (const Case& c : cases) {
        const harness::Result r = wintest::run_exe(c.args, d.t.path());
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.out, crlf(c.out)) << what;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.err, crlf(c.err)) << what;
    }
}

TEST(WindowsStartup, LockFileResolutionOnTheSystemsDrives) {
    Dirs d;
    const std::string full = dos(full_path(d.t.path()));
    const char drive = full[0];
    const char unused = wintest::unused_drive();
    ASSERT_NE(unused, 0);
    const std::string none(1, unused);
    const std::string help_after = std::string(harness::help);
    struct Case {
        std::string cwd;  // below t
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {"", {"-q"}, opened(shown(d.t, "PDOXUSRS.LCK")) + zero_byte, 2},
        {"OnlyOld", {"-q"}, opened(shown(d.t, "ONLYOLD\\PARADOX.LCK")) + zero_byte, 2},
        {"", {"-q", "sub"}, opened(shown(d.t, "SUB\\PDOXUSRS.LCK")) + zero_byte, 2},
        {"", {"-q", "SUB\\"}, opened(shown(d.t, "SUB\\PDOXUSRS.LCK")) + zero_byte, 2},
        {"", {"-q", "sub/Pdoxusrs.Lck"}, opened(shown(d.t, "SUB\\PDOXUSRS.LCK")) + zero_byte, 2},
        {"Sub", {"-q", "..\\Sub\\.\\PDOXUSRS.LCK"}, opened(shown(d.t, "SUB\\PDOXUSRS.LCK")) + zero_byte, 2},
        {"", {"-q", "OnlyOld"}, opened(shown(d.t, "ONLYOLD\\PARADOX.LCK")) + zero_byte, 2},
        // A directory named like the lock file ends the search: the older
        // lock file beside it is never read instead.
        {"", {"-q", "DirLck"}, "Error: unable to open inputfile DirLck\n" + help_after, 1},
        // The current drive, bare: its current directory.
        {"", {"-q", std::string(1, static_cast<char>(drive | 0x20)) + ":"}, opened(shown(d.t, "PDOXUSRS.LCK")) + zero_byte, 2},
        // From the current drive's root, and absolute in lower case.
        {"Sub", {"-q", full.substr(2) + "\\OnlyOld"}, opened(shown(d.t, "ONLYOLD\\PARADOX.LCK")) + zero_byte, 2},
        {"OnlyOld", {"-q", full + "\\sub"}, opened(shown(d.t, "SUB\\PDOXUSRS.LCK")) + zero_byte, 2},
        // A drive that does not exist: its current directory cannot be read.
        {"", {"-q", none + ":"}, "Error: unable to open inputfile " + none + ":\n" + help_after, 1},
        {"", {"-q", none + ":\\PDOX"}, "Error: unable to open inputfile " + none + ":\\PDOX\n" + help_after, 1},
        // A device is not a file.
        {"", {"-q", "NUL"}, "Error: unable to open inputfile NUL\n" + help_after, 1},
        {"", {"-q", "Missing"}, "Error: unable to open inputfile Missing\n" + help_after, 1},
    };
    for (const Case& c : cases) {
        const harness::Result r = harness::run(c.args, c.cwd.empty() ? d.t.path() : d.t / c.cwd);
        EXPECT_EQ(r.out, c.out) << c.args.back() << " from " << c.cwd;
        EXPECT_EQ(r.status, c.status) << c.args.back() << " from " << c.cwd;
    }
    // The drive map of the Linux build means nothing here, and says nothing:
    // standard error gives only the system's reason for the drive.
    const harness::Result r = harness::run({"-q", none + ":"}, d.t.path(), none + "=" + d.t.path() + ";bad");
    EXPECT_EQ(r.out, "Error: unable to open inputfile " + none + ":\n" + help_after);
    const std::string reason_begins = "korvane: " + none + ":: ";
    EXPECT_EQ(r.err.substr(0, reason_begins.size()), reason_begins) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// Another drive's current directory, as the system keeps it (under Wine the
// temporary directory lies on C: and is also reachable through Z:).
TEST(WindowsStartup, AnotherDrivesCurrentDirectory) {
    Dirs d;
    const std::string z = wintest::wine_z_path(d.t.path());
    if (z.empty() || korvane::ascii_upper(z.substr(0, 2)) == korvane::ascii_upper(full_path(d.t.path()).substr(0, 2)))
        GTEST_SKIP() << "needs the directory on a second drive";
    ASSERT_TRUE(::SetEnvironmentVariableA("=Z:", z.c_str()));
    struct Case {
        std::string spec, out;
    } cases[] = {
        {"z:", opened(korvane::ascii_upper(z) + "\\PDOXUSRS.LCK") + zero_byte},
        {"Z:sub", opened(korvane::ascii_upper(z) + "\\SUB\\PDOXUSRS.LCK") + zero_byte},
        {"Z:pdoxusrs.lck", opened(korvane::ascii_upper(z) + "\\PDOXUSRS.LCK") + zero_byte},
    };
    for (const Case& c : cases) {
        const harness::Result r = harness::run({"-q", c.spec}, d.t.path());
        EXPECT_EQ(r.out, c.out) << c.spec;
        EXPECT_EQ(r.status, 2) << c.spec;
    }
    ::SetEnvironmentVariableA("=Z:", nullptr);
}

// A network share under Wine: a directory below $WINEPREFIX/dosdevices/unc/
// is the share \\SERVER\SHARE.  Removed with everything in it at the end.
struct WineShare {
    std::string root;  // as typed: \\korvanesrv\<share>
    std::string host;  // the same directory through Z:
    WineShare() {
        const char* prefix = std::getenv("WINEPREFIX");
        if (!prefix || prefix[0] != '/') return;
        const std::string share = "share" + std::to_string(::GetCurrentProcessId());
        host = "Z:" + dos(prefix) + "\\dosdevices\\unc\\korvanesrv\\" + share;
        std::error_code ec;
        std::filesystem::create_directories(host, ec);
        if (!ec) root = "\\\\korvanesrv\\" + share;
    }
    ~WineShare() {
        std::error_code ec;
        if (!host.empty()) std::filesystem::remove_all(host, ec);
    }
};

// With a network share path as the current directory there is no current
// drive letter: the share root stands in its place, in the "Opened" line and
// in the paths joined from it.
TEST(WindowsStartup, NetworkShareAsTheCurrentDirectory) {
    WineShare share;
    if (share.root.empty()) GTEST_SKIP() << "needs Wine's network shares ($WINEPREFIX/dosdevices/unc)";
    const std::string host = share.host;
    std::filesystem::create_directories(host + "\\Pdox");
    std::filesystem::create_directories(host + "\\Other");
    write_file(host + "\\Pdox\\PDOXUSRS.LCK",
               BlockLockFile().net_dir("").table("ARCHIVE", block({group_lock(3, 1, key_short(5))})).build());
    const std::string root = korvane::ascii_upper(share.root);
    const std::string report = "\nOpened " + root + "\\PDOX\\PDOXUSRS.LCK\n"
                               "Netfile directory is = \n"
                               "  0 ARCHIVE                  \n"
                               "     Session =   3 User=Unknown Group Lock on the following fields:\n"
                               "     " + root + "\\PDOX\\ARCHIVE.DB not available so can't decode lock list:     80 05 \n";
    struct Case {
        std::string cwd, spec, out;
    } cases[] = {
        {share.root + "\\Pdox", "", report},
        {share.root + "\\Other", "..\\pdox", report},
        {share.root + "\\Other", "\\Pdox\\", report},
        {share.root, "PDOX\\pdoxusrs.lck", report},
        {host, share.root + "/pdox", report},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-q"};
        if (!c.spec.empty()) args.push_back(c.spec);
        const harness::Result r = harness::run(args, c.cwd);
        EXPECT_EQ(r.out, c.out) << c.spec << " from " << c.cwd;
        EXPECT_EQ(r.status, 0) << c.spec << " from " << c.cwd;
    }
}

TEST(WindowsStartup, ReportFileIsNeverAFileKorvaneReads) {
    TempDir t;
    const Bytes lock = BlockLockFile().net_dir("").table("ORDERS").build();
    t.write("PDOXUSRS.LCK", lock);
    t.write("NET.TXT", {});
    // Another name of the lock file itself, whose extension says nothing.
    ASSERT_TRUE(::CreateHardLinkA((t / "alias.txt").c_str(), (t / "PDOXUSRS.LCK").c_str(), nullptr));
    for (const std::string& report : std::vector<std::string>{"alias.txt", "ALIAS.TXT", t.path() + "/alias.txt", "pdoxusrs.lck"}) {
        const harness::Result r = harness::run({"-q", "PDOXUSRS.LCK", report}, t.path());
        EXPECT_EQ(r.out, "Error: unable to open output file " + report + "\n" + harness::help) << report;
        EXPECT_EQ(r.status, 1) << report;
        EXPECT_EQ(read_file(t / "PDOXUSRS.LCK"), lock) << report;
    }
    // A file of another name is emptied and written.
    const harness::Result r = harness::run({"-q", "PDOXUSRS.LCK", "net.txt"}, t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_text(t / "NET.TXT"),
              crlf(opened(shown(t, "PDOXUSRS.LCK")) + "Netfile directory is = \n  0 ORDERS                   \n"));
}

// While another program holds the lock file for reading and writing, as
// Paradox does, it still opens; and Korvane's own handle denies the other
// program nothing and locks nothing.
TEST(WindowsStartup, LockFileSharedWithItsHolder) {
    TempDir t;
    t.write("PDOXUSRS.LCK", BlockLockFile().net_dir("").table("ORDERS").build());
    const std::string path = t / "PDOXUSRS.LCK";
    HANDLE holder = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const harness::Result r = harness::run({"-q"}, t.path());
    EXPECT_EQ(r.out, opened(shown(t, "PDOXUSRS.LCK")) + "Netfile directory is = \n  0 ORDERS                   \n");
    EXPECT_EQ(r.status, 0);
    ::CloseHandle(holder);

    korvane::platform::Host host;
    korvane::platform::host_init(host, stderr);
    std::string dir;
    const korvane::platform::FileHandle f = korvane::platform::open_dos(host, dos(path), &dir);
    ASSERT_NE(f, korvane::platform::no_file);
    EXPECT_EQ(korvane::ascii_upper(dir), korvane::ascii_upper(dos(full_path(t.path()))));
    HANDLE other = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(::LockFile(other, 0, 0, 1024, 0));
        ::UnlockFile(other, 0, 0, 1024, 0);
        ::CloseHandle(other);
    }
    // Neighbours are found whatever the case of their names.
    const korvane::platform::FileHandle beside = korvane::platform::open_beside(host, dir, "pdoxusrs.lck");
    EXPECT_NE(beside, korvane::platform::no_file);
    EXPECT_TRUE(korvane::platform::same_file(f, t / "pdoxusrs.lck"));
    EXPECT_FALSE(korvane::platform::same_file(f, t.path()));
    korvane::platform::close_file(beside);
    korvane::platform::close_file(f);
}

// The page's server is Linux-only: the Windows build says so and serves nothing.
TEST(WindowsStartup, ServeIsNotInThisBuild) {
    Dirs d;
    const std::vector<std::vector<std::string>> lines = {{"--serve"}, {"--serve=127.0.0.1:7495", "."}};
    for (const std::vector<std::string>& args : lines) {
        const harness::Result r = wintest::run_exe(args, d.t.path());
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, crlf("korvane: --serve is not in this build: the page's server needs libmicrohttpd, which "
                              "only the Linux build links (try --help)\n"))
            << args[0];
    }
}

}  // namespace
