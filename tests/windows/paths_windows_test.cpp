// Names outside the ANSI code page on Windows: a path typed in any script
// opens and the "Opened" line shows it in UTF-8, as on Linux; the texts a
// lock file holds (table names, the net-file directory) are in the ANSI
// code page, and still find the files they name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/dos_text.h"
#include "support/harness.h"
#include "windows/win_support.h"

using namespace fixtures;
using harness::TempDir;
using harness::table_line;
using wintest::crlf;
using wintest::dos;
using wintest::full_path;

namespace {

// Greek letters and a character beyond the Basic Multilingual Plane: no
// ANSI code page holds them.
const std::string greek = u8"\u0394\u03bf\u03ba\u03b9\u03bc\u03ae-\U0001F4C1";

const Bytes long_key{0x80, 0, 0, 0x0C};
const std::string id_field = "                       [Id]      80 00 00 0C \n\n";

std::string group(const std::string& user) {
    return "     Session =   7 User=" + user + " Group Lock on the following fields:\n";
}

// The lock file, with a group lock decoded from the table file beside it.
struct GreekTree {
    TempDir t;
    std::string base = dos(full_path(t.path()));  // ASCII
    std::string dir = base + "\\" + greek;
    GreekTree() {
        wintest::make_directory(dir);
        wintest::write_file(dir + "\\PDOXUSRS.LCK",
                            BlockLockFile().net_dir("").table("ORDERS", block({group_lock(7, 2, long_key)})).build());
        wintest::write_file(dir + "\\ORDERS.DB", TableHeader(12).field("Id", 4, 4).build());
    }
    std::string report() const {
        return "\nOpened " + korvane::ascii_upper(dir) + "\\PDOXUSRS.LCK\n"
               "Netfile directory is = \n" + table_line(0, "ORDERS") + group("Unknown") + id_field;
    }
};

TEST(WindowsPaths, TypedPathsOutsideTheAnsiCodePage) {
    GreekTree g;
    const std::string missing = greek + u8"\\\u039b\u03b5\u03af\u03c0\u03b5\u03b9";
    struct Case {
        std::string cwd;
        std::vector<std::string> args;
        std::string out;
        int status;
        std::string err_begins = "";
    } cases[] = {
        {g.base, {"-q", greek}, g.report(), 0},
        {g.base, {"-q", greek + "\\pdoxusrs.lck"}, g.report(), 0},
        {g.base, {"-q", g.dir + "\\"}, g.report(), 0},
        // The current directory outside the ANSI code page.
        {g.dir, {"-q"}, g.report(), 0},
        {g.dir, {"-q", "..\\" + greek + "\\PDOXUSRS.LCK"}, g.report(), 0},
        {g.base, {"-q", missing}, "Error: unable to open inputfile " + missing + "\n" + harness::help, 1,
         "korvane: " + missing + ": "},
    };
    for (const Case& c : cases) {
        const harness::Result r = wintest::run_exe(c.args, c.cwd);
        const std::string what = c.args.back() + " from " + c.cwd;
        EXPECT_EQ(r.out, crlf(c.out)) << what;
        EXPECT_EQ(r.status, c.status) << what;
        if (c.err_begins.empty())
            EXPECT_EQ(r.err, "") << what;
        else
            EXPECT_EQ(r.err.substr(0, c.err_begins.size()), c.err_begins) << what << ": " << r.err;
    }

    // A report file named outside the ANSI code page.
    const std::string report_name = greek + u8"\\\u043e\u0442\u0447\u0451\u0442.txt";
    const harness::Result r = wintest::run_exe({"-q", greek, report_name}, g.base);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    const Bytes written = wintest::read_file(g.base + "\\" + report_name);
    EXPECT_EQ(std::string(written.begin(), written.end()), crlf(g.report()));
}

TEST(WindowsPaths, FileTextsInTheAnsiCodePageFindTheirFiles) {
    // What a Paradox on this system writes: the names in the ANSI code page.
    const std::string table = wintest::ansi(L"K\u00c4SE"), cut = wintest::ansi(L"K\u00c4SESORT"),
                      net_name = wintest::ansi(L"NETZ-\u00c4");
    if (table.empty() || cut.empty() || net_name.empty()) GTEST_SKIP() << "the ANSI code page has no \u00c4";
    ASSERT_EQ(table.size(), 4u);  // one byte for the letter
    TempDir t;
    const std::string base = dos(full_path(t.path()));
    const std::string net_dir = base + "\\" + net_name + "\\";
    wintest::make_directory(base + u8"\\NETZ-\u00c4");
    wintest::write_file(base + u8"\\NETZ-\u00c4\\PDOXUSRS.NET", NetFile(4).user(1, "ALICE", 7).build());
    t.mkdir("PDOX");
    wintest::write_file(base + u8"\\PDOX\\K\u00c4SE.DB", TableHeader(12).field("Id", 4, 4).build());
    // A name the table list cuts at eight characters.
    wintest::write_file(base + u8"\\PDOX\\K\u00c4SESORTEN.DB", TableHeader(12).field("Id", 4, 4).build());
    t.write("PDOX/PDOXUSRS.LCK", BlockLockFile()
                                     .net_dir(net_dir)
                                     .table(table, block({group_lock(7, 1, long_key)}))
                                     .table(cut, block({group_lock(7, 1, long_key)}))
                                     .build());
    // The report prints the lock file's own bytes.
    const std::string report = "\nOpened " + korvane::ascii_upper(base) + "\\PDOX\\PDOXUSRS.LCK\n"
                               "Netfile directory is = " + net_dir + "\n"
                               "Opened " + net_dir + "PDOXUSRS.NET\n" +
                               table_line(0, table) + group("ALICE") + id_field +
                               table_line(1, cut) + group("ALICE") + id_field;
    const harness::Result in_process = harness::run({"-q", "pdox"}, t.path());
    EXPECT_EQ(in_process.out, report);
    EXPECT_EQ(in_process.status, 0);
    EXPECT_EQ(in_process.err, "");
    const harness::Result exe = wintest::run_exe({"-q", "pdox"}, t.path());
    EXPECT_EQ(exe.out, crlf(report));
    EXPECT_EQ(exe.status, 0);
    EXPECT_EQ(exe.err, "");
}

}  // namespace
