// The scan on Windows: a generated tree walked through the system's own
// directory listing (names outside the ANSI code page too), network control
// files compared by volume and file index, and the exposition file written
// in binary (LF line ends).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"
#include "windows/win_support.h"

using namespace fixtures;
using harness::TempDir;
using wintest::crlf;
using wintest::dir_of;
using wintest::dos;
using wintest::full_path;

namespace {

TEST(WindowsScan, FindingsOfATree) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", NetFile(4).user(1, "ALICE", 100).build());
    t.write("other/pdoxusrs.net", NetFile(4).build());
    // Two spellings of one network control file, and a stale lock.
    t.write("a/PDOXUSRS.LCK",
            BlockLockFile().net_dir(dir_of(t, "net")).table("ORDERS", block({record_lock(9, 3, 8)})).build());
    std::string lower = dir_of(t, "a") + "..\\NET\\";
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    t.write("b/sub/pdoxusrs.lck", BlockLockFile().net_dir(lower).build());
    Bytes stub = RecordLockFile().first_byte(0x23).net_dir("a newer file format").build();
    stub.resize(110);
    t.write("b/PARADOX.LCK", stub);
    const harness::Result r =
        wintest::run_exe({"--scan", "--prometheus=" + dos(t / "korvane.prom"), dos(t.path())}, t.path());
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("3 lock files, 2 network control files, 1 lock, 1 stale lock\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\\net\\PDOXUSRS.NET: 1 user logged in, named by 2 lock files\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  warning stale_locks: "), std::string::npos);
    EXPECT_EQ(r.out.find("net_files_differ"), std::string::npos);
    EXPECT_NE(r.out.find("  info net_file_unused: 1 network control file that no lock file names\r\n"), std::string::npos)
        << r.out;
    const std::string prom = read_text(t / "korvane.prom");
    EXPECT_EQ(prom.find('\r'), std::string::npos);
    EXPECT_NE(prom.find("korvane_findings{code=\"stale_locks\",severity=\"warning\"} 1\n"), std::string::npos);
    EXPECT_NE(prom.find("korvane_lock_files 3\n"), std::string::npos);
    // The users by the network control file's directory, its backslashes escaped.
    const std::string users = "korvane_net_file_users{directory=\"";
    const std::size_t at = prom.find(users);
    ASSERT_NE(at, std::string::npos) << prom;
    const std::string line = prom.substr(at, prom.find('\n', at) - at);
    const std::string end = "\\\\net\"} 1";
    EXPECT_EQ(line.compare(line.size() - end.size(), end.size(), end), 0) << line;
    EXPECT_EQ(line.find("PDOXUSRS"), std::string::npos) << line;
}

// A directory outside the ANSI code page is listed and its lock file read;
// a net-file directory in the ANSI code page resolves.
TEST(WindowsScan, NamesOutsideTheAnsiCodePage) {
    const std::string net_name = wintest::ansi(L"NETZ-\u00c4");
    if (net_name.empty()) GTEST_SKIP() << "the ANSI code page has no \u00c4";
    TempDir t;
    const std::string base = dos(full_path(t.path()));
    const std::string greek = base + u8"\\\u0394\u03bf\u03ba\u03b9\u03bc\u03ae-\U0001F4C1";
    wintest::make_directory(base + u8"\\NETZ-\u00c4");
    wintest::write_file(base + u8"\\NETZ-\u00c4\\PDOXUSRS.NET", NetFile(4).user(1, "ALICE", 7).build());
    wintest::make_directory(greek);
    const std::string net_dir = base + "\\" + net_name + "\\";  // the lock file's bytes
    wintest::write_file(greek + "\\PDOXUSRS.LCK",
                        BlockLockFile()
                            .net_dir(net_dir)
                            .table("ORDERS", block({record_lock(7, 1, 8), record_lock(9, 3, 8)}))
                            .build());
    // Paths from the system in UTF-8, the net-file directory as the file has it.
    const std::string net = base + u8"\\NETZ-\u00c4\\PDOXUSRS.NET", lock = greek + "\\PDOXUSRS.LCK";
    const harness::Result r = wintest::run_exe({"--scan", base}, t.path());
    EXPECT_EQ(r.out, crlf("Scan of " + base + ": 3 directories, 1 lock file, 1 network control file, 2 locks, "
                          "1 stale lock\n\n"
                          "Network control files:\n"
                          "  " + net + ": 1 user logged in, named by 1 lock file\n"
                          "      slot 1 session 7 ALICE\n"
                          "Lock files holding locks or not read to their end:\n"
                          "  " + lock + ": block, net-file directory " + net_dir + " (" + net +
                          "), 2 locks on 1 table, 1 stale\n"
                          "      record_lock 2\n"
                          "      stale: ORDERS session 9 slot 3\n"
                          "Lock files without locks: 0\n\n"
                          "Findings: 0 errors, 1 warning, 2 info\n"
                          "  warning stale_locks: 1 lock is held by sessions that the network control file "
                          "does not hold: " + lock + ", " + net + "\n"
                          "  info locks_held: 1 lock file holds 2 locks\n"
                          "  info users_logged_in: 1 network control file lists 1 user logged in\n"
                          "Exit status 3\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 3);
}

TEST(WindowsScan, RefusesAParadoxNameForTheExpositionFile) {
    TempDir t;
    const harness::Result r = wintest::run_exe({"--scan", "--prometheus=" + dos(t / "X.Y01"), dos(t.path())}, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("korvane: refusing to write "), std::string::npos) << r.err;
}

}  // namespace

// --paths-from on Windows: a list saved with CR LF line ends, naming paths
// with blanks and outside the ANSI code page, read through the Unicode name
// of the list; a list that does not open ends the run with status 1.
TEST(WindowsScan, PathsFromAListWithCrLfLineEnds) {
    TempDir t;
    const std::string base = dos(full_path(t.path()));
    const std::string greek = base + u8"\\\u0394\u03bf\u03ba\u03b9\u03bc\u03ae share";
    wintest::make_directory(greek);
    wintest::make_directory(base + "\\my share");
    const std::string list = base + u8"\\\u039b\u03b9\u03c3\u03c4\u03b1.txt";
    const std::string bytes = "# the shares\r\n" + greek + "\r\n\r\n" + base + "\\my share";
    wintest::write_file(list, Bytes(bytes.begin(), bytes.end()));
    harness::Result r = wintest::run_exe({"--scan", "--paths-from=" + list}, t.path());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out.rfind(crlf("Scan of " + greek + ", " + base + "\\my share: 2 directories, "), 0), 0u) << r.out;
    r = wintest::run_exe({"--scan", "--paths-from=" + base + "\\missing.txt"}, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("korvane: cannot read the paths from " + base + "\\missing.txt: ", 0), 0u) << r.err;
}

namespace {

// --smb reads a Samba server's account: on Windows it ends with status 1
// and says so, whatever the outputs asked for.
TEST(WindowsScan, SmbIsNotAvailable) {
    TempDir t;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--scan", "--smb", dos(t.path())},
                                                 std::vector<std::string>{"--locks", "--smb=x.json", dos(t.path())}}) {
        const harness::Result r = wintest::run_exe(args, t.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("korvane: --smb is not available on Windows"), std::string::npos) << r.err;
    }
}

}  // namespace
