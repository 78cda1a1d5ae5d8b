// Whole reports on Windows, one for each kind of lock file content: the block
// walk with user names from the network control file, group locks decoded
// from a table header, the record format, the hex dump, and the real files
// from real installations opened through a drive path and as a directory.
// Standard output and the report file are text streams: CR LF line ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/dos_text.h"
#include "support/harness.h"
#include "windows/win_support.h"

using namespace fixtures;
using harness::TempDir;
using wintest::crlf;
using wintest::dir_of;
using wintest::dos;
using wintest::full_path;

namespace {

// The absolute DOS form of a directory below t, with a closing backslash.
using harness::table_line;

TEST(WindowsReports, BlockWalkWithUserNamesIntoAReportFile) {
    TempDir t;
    // The network control file's directory as a user may type it: lower case.
    t.write("net/PDOXUSRS.NET", NetFile(4).user(1, "ALICE", 12).user(2, "BOB", 7).build());
    std::string lower_net = dir_of(t, "net");
    for (char& c : lower_net)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    t.write("data/PDOXUSRS.LCK",
            BlockLockFile()
                .net_dir(lower_net)
                // Record 0x0A0D1A0D is stored as 0D 1A 0D 0A: CR LF and the
                // end-of-file mark, which only a binary read passes unchanged.
                .table("CUSTOMER", block({record_lock(12, 1, 42), prevent_record_lock(7, 2, 0x0A0D1A0D),
                                          table_lock(7, 2, 0x53, "DB"), record_lock(31, 3, 108)}))
                .table("ORDERS", block({table_lock(12, 1, 0x77, "DIR")}))
                .build());
    const harness::Result r = wintest::run_exe({"data", "report.txt", "/R"}, t.path());
    EXPECT_EQ(r.out, crlf(harness::banner));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_text(t / "data/report.txt"), "");  // the report goes where it was named
    EXPECT_EQ(read_text(t / "report.txt"),
              crlf("\nOpened " + korvane::ascii_upper(dir_of(t, "data")) + "PDOXUSRS.LCK\n"
                   "Netfile directory is = " + lower_net + "\n"
                   "Opened " + lower_net + "PDOXUSRS.NET\n" +
                   table_line(0, "CUSTOMER") +
                   "     Session =  12 User=ALICE Record Lock on record number 42\n"
                   "     Session =   7 User=BOB Prevent Record Lock on record number 168630797\n"
                   "     Session =  31 User=Unknown Record Lock on record number 108\n" +
                   table_line(1, "ORDERS")));
}

TEST(WindowsReports, GroupLockFieldsFromATableHeaderOfAnyCase) {
    TempDir t;
    t.write("PDOX/Customer.db", TableHeader(12)
                                    .field("Name", 1, 12)
                                    .field("Since", 2, 4)
                                    .field("Line", 3, 2)
                                    .field("Amount", 6, 8)
                                    .field("Huge", 6, 8)
                                    .field("Odd", 6, 8)
                                    .build());
    const Bytes key = concat({key_text("Baker & Sons", 12), key_date(2024, 3, 15), key_short(-3), key_number(0.1),
                              key_number(-1e43), key_number(-std::numeric_limits<double>::infinity())});
    t.write("PDOX/PDOXUSRS.LCK", BlockLockFile()
                                     .net_dir("")
                                     .table("CUSTOMER", block({group_lock(7, 2, key)}))
                                     .table("ARCHIVE", block({group_lock(7, 2, key_short(5))}))
                                     .build());
    const std::string pdox = korvane::ascii_upper(dir_of(t, "PDOX"));
    const harness::Result r = harness::run({"-q", "pdox"}, t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nOpened " + pdox + "PDOXUSRS.LCK\n"
                     "Netfile directory is = \n" +
                         table_line(0, "CUSTOMER") +
                         "     Session =   7 User=Unknown Group Lock on the following fields:\n"
                         "                     [Name] Baker & Sons\n"
                         "                    [Since] 03/15/2024 \n"
                         "                     [Line] -3\n"
                         "                   [Amount] 0.1\n"
                         "                     [Huge] -10000000000000000139372116959414099130712064\n"
                         "                      [Odd] -inf\n"
                         "\n" +
                         table_line(1, "ARCHIVE") +
                         "     Session =   7 User=Unknown Group Lock on the following fields:\n"
                         "     " + pdox + "ARCHIVE.DB not available so can't decode lock list:     80 05 \n");
}

// The double-byte code pages through MultiByteToWideChar, with the texts
// the Linux tests get from glibc: a table header's code page (949) for its
// field names and alpha values, a character cut short by the end of its
// field; --codepage=932 for the lock file's table names.
TEST(WindowsReports, DoubleByteCodePagesInTheJsonReport) {
    TempDir t;
    Bytes header = TableHeader(12).field("\xC7\xD1", 1, 8).build();  // 한
    put16(header, 106, 949);
    t.write("PDOX/NAMES.DB", header);
    t.write("PDOX/PDOXUSRS.LCK",
            BlockLockFile()
                .net_dir("")
                .table("NAMES", block({group_lock(7, 2, key_text("\xB1\xDB\xC7", 8))}))  // 글, a lead byte
                .table("\x93\xFA\x96\x7B", block({record_lock(7, 2, 5)}))           // 日本
                .build());
    const harness::Result r = harness::run({"--json", "--codepage=932", "pdox"}, t.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"name\":\"\xED\x95\x9C\",\"name_hex\":\"C7D1\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"value\":\"\xEA\xB8\x80\xEF\xBF\xBD\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"name\":\"\xE6\x97\xA5\xE6\x9C\xAC\",\"name_hex\":\"93FA967B\""), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("\"notices\":[]"), r.out.find("\"notices\":")) << r.out;
}

// A table name the lock file cuts at eight characters finds the one table
// file that begins with it, through the system's own directory search;
// several are named on standard error, and none is opened.
TEST(WindowsReports, TableNamesCutAtEightCharacters) {
    TempDir t;
    t.write("PDOX/UserConfig.db", TableHeader(12).field("Id", 4, 4).build());
    t.write("PDOX/STANDARD1.DB", TableHeader(12).field("One", 4, 4).build());
    t.write("PDOX/standard2.db", TableHeader(12).field("Two", 4, 4).build());
    t.write("PDOX/STANDARD1.PX", Bytes(10, 0));
    const Bytes key{0x80, 0, 0, 0x0C};
    t.write("PDOX/PDOXUSRS.LCK", BlockLockFile()
                                     .net_dir("")
                                     .table("USERCONF", block({group_lock(7, 2, key)}))
                                     .table("STANDARD", block({group_lock(7, 2, key), group_lock(7, 2, key)}))
                                     .build());
    const std::string pdox = korvane::ascii_upper(dir_of(t, "PDOX"));
    const std::string group = "     Session =   7 User=Unknown Group Lock on the following fields:\n";
    const std::string standard_missing =
        "     " + pdox + "STANDARD.DB not available so can't decode lock list:     80 00 00 0C \n";
    const std::string several =
        "korvane: table STANDARD: several table files begin with its name: STANDARD1.DB, standard2.db\n";
    const harness::Result r = harness::run({"-q", "pdox"}, t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nOpened " + pdox + "PDOXUSRS.LCK\n"
                     "Netfile directory is = \n" +
                         table_line(0, "USERCONF") + group +
                         "                       [Id]      80 00 00 0C \n"
                         "\n" +
                         table_line(1, "STANDARD") + group + standard_missing + group + standard_missing);
    EXPECT_EQ(r.err, several);

    const harness::Result js = harness::run({"--json", "pdox"}, t.path());
    EXPECT_EQ(js.status, 0);
    EXPECT_NE(js.out.find("UserConfig.db\",\"host_path\":"), std::string::npos) << js.out;
    EXPECT_NE(js.out.find("\"name\":\"Id\",\"type\":4,\"type_name\":\"long\",\"size\":4,\"hex\":\"8000000C\",\"value\":12}"),
              std::string::npos)
        << js.out;
    EXPECT_NE(js.out.find("STANDARD.DB\",\"host_path\":null"), std::string::npos) << js.out;
    EXPECT_NE(js.err.find(several), std::string::npos) << js.err;
}

TEST(WindowsReports, RecordFormatLockFile) {
    TempDir t;
    t.write("PDOX/PARADOX.LCK", RecordLockFile()
                                    .net_dir("N:\\")
                                    .record(table_record(0x00, 12, "ALICE", "ORDERS"))
                                    .record(record_record(0x00, 7, "BOB", 42))
                                    .record(family_record(0x77, 31, "CAROL", 3))
                                    .build());
    const harness::Result r = harness::run({"-q", "Pdox\\Paradox.lck"}, t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nOpened " + korvane::ascii_upper(dir_of(t, "PDOX")) + "PARADOX.LCK\n"
                     "Netfile directory is = N:\\\n" +
                         table_line(1, "PARADOX") + "     Session =  12 User=ALICE      FL on ORDERS\n" +
                         table_line(2, "PARADOX") + "     Session =   7 User=BOB      FL on record 42\n" +
                         table_line(3, "PARADOX") + "     Session =  31 User=CAROL      PFL on family 3\n");
}

// A key longer than one dump line, where the table cannot be read: lines of
// 16 bytes with their text column, each ended CR LF in the report file.
TEST(WindowsReports, HexDumpLinesInTheReportFile) {
    TempDir t;
    Bytes key;
    for (int i = 0; i < 20; ++i) key.push_back(static_cast<std::uint8_t>(0x41 + i));
    key[3] = 0x0A;  // a newline byte in the text column stays a dot
    t.write("PDOXUSRS.LCK",
            BlockLockFile().net_dir("").table("LOST", block({group_lock(3, 1, key), table_lock(3, 1, 0x99, "DB")})).build());
    const harness::Result r = wintest::run_exe({"-q", "PDOXUSRS.LCK", "out.txt"}, t.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    const std::string dir = korvane::ascii_upper(dir_of(t, ""));
    EXPECT_EQ(read_text(t / "out.txt"),
              crlf("\nOpened " + dir + "PDOXUSRS.LCK\n"
                   "Netfile directory is = \n" +
                   table_line(0, "LOST") +
                   "     Session =   3 User=Unknown Group Lock on the following fields:\n"
                   "     " + dir + "LOST.DB not available so can't decode lock list:"
                   "     41 42 43 0A 45 46 47 48   49 4A 4B 4C 4D 4E 4F 50     ABC.EFGH  IJKLMNOP\n"
                   "     51 52 53 54                                           QRST  \n"
                   "\n"
                   "     Session =   3 User=Unknown Unknown table lock 0C 00 05 03 00 01 00 99 44 42 00 00 \n"
                   "\n"));
}

// The real files, copied: a block-format lock file reached through a drive
// path (through Z:, the host's "/", under Wine) and through the directory
// form, and a record-format one.
TEST(WindowsReports, RealFilesThroughADrivePathAndTheDirectoryForm) {
    KORVANE_NEEDS_REALDATA();
    TempDir t;
    const std::string site = t.copy_realdata("site1", "site1");
    std::string drive_path = wintest::wine_z_path(site);
    if (drive_path.empty()) drive_path = dos(full_path(site));
    const std::string body =
        "Netfile directory is = P:\\\n"
        "Unable to open netfile in directory P:\\\n"
        "  0 PARADOX                  \n"
        "     Session =  18 User=Unknown PFL on DIR\n"
        "  1 DEL1                     \n"
        "     Session =  18 User=Unknown Lock Spacer, size=232    \n"
        "  2 DEL2                     \n"
        "  3 DEL3                     \n"
        "     Session =  10 User=Unknown Lock Spacer, size=232    \n"
        "     Session =  10 User=Unknown FL on DB\n"
        "  4 DEL4                     \n"
        "     Session =  11 User=Unknown Lock Spacer, size=232    \n"
        "     Session =  11 User=Unknown FL on DB\n"
        "  5 DEL5                     \n"
        "     Session =  13 User=Unknown Lock Spacer, size=232    \n"
        "     Session =  13 User=Unknown FL on DB\n"
        "  6 DEL6                     \n"
        "  7 DEL7                     \n"
        "  8 DEL8                     \n"
        "  9 DEL9                     \n"
        " 10 STA.SPRP                 \n"
        " 11 STA.WSET                 \n"
        " 12 STA.CLIE                 \n";
    const std::string lock = korvane::ascii_upper(drive_path) + "\\PDOXUSRS.LCK";
    struct Case {
        std::string spec, out;
    } cases[] = {
        {drive_path + "\\PDOXUSRS.LCK", "\nOpened " + lock + "\n" + body},
        {drive_path, "\nOpened " + lock + "\n" + body},
        {drive_path + "\\", "\nOpened " + lock + "\n" + body},
        {drive_path + "\\paradox.lck", "\nOpened " + korvane::ascii_upper(drive_path) + "\\PARADOX.LCK\n"
                                       "Netfile directory is = a newer file format\n"
                                       "This is a 4.0 lock denying access to 3.5!\n"},
    };
    for (const Case& c : cases) {
        const harness::Result r = wintest::run_exe({"-q", c.spec}, t.path());
        EXPECT_EQ(r.out, crlf(c.out)) << c.spec;
        EXPECT_EQ(r.status, 0) << c.spec;
    }
}

}  // namespace
