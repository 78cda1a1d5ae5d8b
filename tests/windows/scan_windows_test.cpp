// The scan on Windows: a generated tree walked through the system's own
// directory listing, network control files compared by volume and file
// index, and the exposition file written in binary (LF line ends).
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"
#include "windows/win_support.h"

using namespace fixtures;
using harness::TempDir;
using wintest::dos;
using wintest::full_path;

namespace {

std::string dir_of(const TempDir& t, const std::string& rel) { return dos(full_path(t / rel)) + "\\"; }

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
    EXPECT_NE(r.out.find("\\net\\PDOXUSRS.NET: 1 user, named by 2 lock files\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  warning stale_locks: "), std::string::npos);
    EXPECT_EQ(r.out.find("net_files_differ"), std::string::npos);
    EXPECT_NE(r.out.find("  info net_file_unused: 1\r\n"), std::string::npos) << r.out;
    const std::string prom = read_text(t / "korvane.prom");
    EXPECT_EQ(prom.find('\r'), std::string::npos);
    EXPECT_NE(prom.find("korvane_findings{code=\"stale_locks\",severity=\"warning\"} 1\n"), std::string::npos);
    EXPECT_NE(prom.find("korvane_lock_files 3\n"), std::string::npos);
}

TEST(WindowsScan, RefusesAParadoxNameForTheExpositionFile) {
    TempDir t;
    const harness::Result r = wintest::run_exe({"--scan", "--prometheus=" + dos(t / "X.Y01"), dos(t.path())}, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("korvane: refusing to write "), std::string::npos) << r.err;
}

}  // namespace
