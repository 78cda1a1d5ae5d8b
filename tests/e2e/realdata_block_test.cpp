// Block-format lock files from real installations, each compared with its
// expected report under tests/golden/.  The files are copied first; drives
// and shares are mapped so that the net-file directories they name can be
// reached where the installation had its network control file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

using namespace fixtures;
using harness::Result;
using harness::TempDir;

namespace {

std::string golden(const std::string& name) {
    return read_text(std::string(KORVANE_SOURCE_DIR) + "/tests/golden/" + name);
}

// The first line where two reports differ, for the failure message.
std::string first_difference(const std::string& got, const std::string& want) {
    std::istringstream a(got), b(want);
    std::string la, lb;
    for (int line = 1;; ++line) {
        const bool ha = static_cast<bool>(std::getline(a, la)), hb = static_cast<bool>(std::getline(b, lb));
        if (!ha && !hb) return "no line differs (line ends?)";
        if (!ha || !hb || la != lb)
            return "line " + std::to_string(line) + ": got \"" + (ha ? la : "<end>") + "\", want \"" +
                   (hb ? lb : "<end>") + "\"";
    }
}

struct Site {
    const char* site;     // below the real data
    const char* copy_to;  // below the temporary directory
    std::string arg;      // the input spec, as typed
    std::vector<std::pair<std::string, std::string>> drives;  // drive or share -> directory below the copy
    const char* golden;
};

// Drive C is always the temporary directory.
std::string drive_map(const TempDir& t, const Site& s) {
    std::string m = "C=" + t.path();
    for (const auto& d : s.drives) m += ";" + d.first + "=" + (t / d.second);
    return m;
}

const std::vector<Site>& sites() {
    static const std::vector<Site> all = {
        // Its network file is older than the lock file: no session matches.
        {"site1", "site1", "P:\\", {{"P", "site1"}}, "site1_pdoxusrs.txt"},
        // Net-file directory \\SERVER\CASH\DATA\, with user names.
        {"site2", "cash/DATA", "\\\\SERVER\\CASH\\DATA", {{"\\\\SERVER\\CASH", "cash"}}, "site2_pdoxusrs.txt"},
        // 4 MB: the table list at block 2759, lock blocks up to block 4023.
        {"site3", "site3", "site3", {}, "site3_pdoxusrs.txt"},
        {"site4", "site4", "site4", {}, "site4_pdoxusrs.txt"},
        {"site5", "site5", "site5", {}, "site5_pdoxusrs.txt"},
        {"site5", "site5", "site5\\banco", {}, "site5_banco_pdoxusrs.txt"},
        {"site6", "site6", "site6", {{"Z", "site6"}}, "site6_pdoxusrs.txt"},
        {"site6", "site6", "site6\\Dados", {}, "site6_dados_pdoxusrs.txt"},
        // 1024 bytes, but its table list is block 1.
        {"site7", "site7", "site7", {}, "site7_pdoxusrs.txt"},
    };
    return all;
}

TEST(RealBlockFiles, EveryLockFileGivesItsExpectedReport) {
    KORVANE_NEEDS_REALDATA();
    for (const Site& s : sites()) {
        TempDir t;
        t.copy_realdata(s.site, s.copy_to);
        Result r = harness::run({"-q", s.arg}, t.path(), drive_map(t, s));
        const std::string want = golden(s.golden);
        // A report that ends with a message ends with status 2.
        const bool cut = want.size() > 0 && want.back() != '\n';
        EXPECT_EQ(r.status, cut ? 2 : 0) << s.golden;
        EXPECT_EQ(r.out, want) << s.golden << ": " << first_difference(r.out, want);
        EXPECT_TRUE(harness::only_notes_about_neighbours(r.err)) << s.golden << ": " << r.err;
    }
}

TEST(RealBlockFiles, ReportFileHoldsTheReportAndStandardOutputTheMessages) {
    KORVANE_NEEDS_REALDATA();
    {
        TempDir t;
        const Site& s = sites()[1];
        t.copy_realdata(s.site, s.copy_to);
        Result r = harness::run({"-q", s.arg, "report.txt"}, t.path(), drive_map(t, s));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_text(t / "report.txt"), golden(s.golden));
    }
    {
        TempDir t;
        t.copy_realdata("site7", "site7");
        Result r = harness::run({"site7", "report.txt"}, t.path(), "C=" + t.path());
        EXPECT_EQ(r.status, 2);
        // The one real lock file whose header counts more blocks than it holds.
        EXPECT_EQ(r.err, "korvane: C:\\PDOXUSRS.NET (" + t.path() + "/PDOXUSRS.NET): No such file or directory\n"
                         "korvane: the lock file is cut short: its header counts 5 blocks, the file holds 1\n");
        EXPECT_EQ(r.out, std::string(harness::banner) + "Unable to open netfile in directory C:\\\n" +
                             "Error: File read error in table block header.");
        // The report file says that it stops short of the lock file's end.
        EXPECT_EQ(read_text(t / "report.txt"), "\nOpened C:\\SITE7\\PDOXUSRS.LCK\nNetfile directory is = C:\\\n"
                                               "Error: File read error in table block header.\n");
    }
}

TEST(RealBlockFiles, SupersededBlocksCarryTheOutOfDateMark) {
    KORVANE_NEEDS_REALDATA();
    {
        // Site3's old table list at block 1, named in place of the current one.
        TempDir t;
        const std::string dir = t.copy_realdata("site3", "site3");
        Bytes f = read_file(dir + "/PDOXUSRS.LCK");
        ASSERT_EQ(f[1024 + 2], 0xFD);
        ASSERT_EQ(f[1024 + 3], 0xFF);
        put16(f, 242, 1);
        write_file(dir + "/PDOXUSRS.LCK", f);
        Result r = harness::run({"-q", "site3"}, t.path(), "C=" + t.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out,
                  "\nOpened C:\\SITE3\\PDOXUSRS.LCK\nNetfile directory is = C:\\TEMP\\\n"
                  "Unable to open netfile in directory C:\\TEMP\\\nError: Out of date table list.");
    }
    {
        // Site2's block 7, named as the lock block of its first table.
        TempDir t;
        const std::string dir = t.copy_realdata("site2", "cash/DATA");
        Bytes f = read_file(dir + "/PDOXUSRS.LCK");
        ASSERT_EQ(f[7 * 1024 + 2], 0xFD);
        ASSERT_EQ(f[7 * 1024 + 3], 0xFF);
        put16(f, 1024 + 6, 7);
        write_file(dir + "/PDOXUSRS.LCK", f);
        Result r = harness::run({"-q", "\\\\SERVER\\CASH\\DATA"}, t.path(),
                                "C=" + t.path() + ";\\\\SERVER\\CASH=" + (t / "cash"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out,
                  "\nOpened \\\\SERVER\\CASH\\DATA\\PDOXUSRS.LCK\nNetfile directory is = \\\\SERVER\\CASH\\DATA\\\n"
                  "Opened \\\\SERVER\\CASH\\DATA\\PDOXUSRS.NET\n  0 PARADOX                  \n"
                  "Error: Out of date table list.");
    }
}

}  // namespace
