// A named report file: the report lines of both lock-file layouts go into
// it, while the banner, the failures' messages and the help screen stay on
// standard output.  Each case compares the file's bytes and standard
// output's bytes separately.
#include <gtest/gtest.h>

#include "support/harness.h"

using namespace fixtures;
using harness::TempDir;

namespace {

// Kept as std::string so that the cases can join them to literals with +.
const std::string banner = harness::banner;
const std::string help = harness::help;

// The two outputs are separate members because an error message belongs in both, with different
// line ends.
struct Case {
    const char* what;
    Bytes lock;                      // data/PDOXUSRS.LCK
    std::vector<std::string> args;   // before "data" and the report's name
    std::string out;                 // standard output
    std::string report;              // the report file
    // 0 for a finished dump, 2 for an error after the header, 1 for a header that cannot be read
    // whole.
    int status;
};

// Runs every case with data/PDOXUSRS.LCK, a network control file for drive
// N: holding ALICE (slot 3, session 12), and the report file report.txt,
// which holds stale text beforehand so that emptying it shows.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        t.write("data/PDOXUSRS.LCK", c.lock);
        t.write("net/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
        // Longer than any report expected here, so a report written over it without emptying the
        // file would end in leftover x's.
        t.write("report.txt", Bytes(5000, 'x'));
        std::vector<std::string> args = c.args;
        // The input comes first and the report's name second, after the switches.
        args.push_back("data");
        args.push_back("report.txt");
        // N leads to the control file written above. M is left unmapped for the case whose control
        // file has to be missing.
        const harness::Result r = harness::run(args, t.path(), "C=" + t.path() + ";N=" + t / "net");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(read_text(t / "report.txt"), c.report);
        EXPECT_EQ(r.status, c.status);
        // Standard error need not be empty here, unlike in the record-format tests: notes about
        // neighbouring files are let through.
        EXPECT_TRUE(harness::only_notes_about_neighbours(r.err)) << r.err;
    }
}

const std::string opened = "\nOpened C:\\DATA\\PDOXUSRS.LCK\n";
const std::string n1 = "  1 PDOXUSRS                 \n";
const std::string n2 = "  2 PDOXUSRS                 \n";
const std::string n3 = "  3 PDOXUSRS                 \n";

}  // namespace

// The switches and the dump act as they do without a report file; what is checked is where each
// line goes.
TEST(ReportFile, RecordFormat) {
    const Record t28 = table_record(0x53, 12, "ALICE", "ORDERS");
    const Record r30 = record_record(0x67, 7, "BOB", 42);
    const Record f246 = family_record(0x77, 300, "CAROL", 5);
    const Bytes three = RecordLockFile().net_dir("N:\\PDOX\\").record(t28).record(r30).record(f246).build();
    const std::string dir = "Netfile directory is = N:\\PDOX\\\n";
    const std::string lt = "     Session =  12 User=ALICE      PWL on ORDERS\n";
    const std::string lr = "     Session =   7 User=BOB      WL on record 42\n";
    const std::string lf = "     Session = 300 User=CAROL      PFL on family 5\n";
    // 60 bytes are fewer than the 94 of the header, so the dump fails before the directory line
    // and the report holds just the opened line.
    Bytes short_header = three;
    short_header.resize(60);
    // An error among the records is written twice: to standard output without a newline and to the
    // report with one. The error of a short header goes to standard output alone, with the help
    // screen behind it. -q empties standard output and leaves the report unchanged.
    run_cases({
        {"three records", three, {}, banner, opened + dir + n1 + lt + n2 + lr + n3 + lf, 0},
        {"three records, -Q", three, {"-q"}, "", opened + dir + n1 + lt + n2 + lr + n3 + lf, 0},
        {"three records, -R", three, {"-R"}, banner, opened + dir + n1 + n2 + lr + n3, 0},
        {"three records, -T", three, {"-T"}, banner, opened + dir + n1 + lt + n2 + n3 + lf, 0},
        {"the warning",
         RecordLockFile().net_dir("a newer file format").record(r30).build(), {}, banner,
         opened + "Netfile directory is = a newer file format\nThis is a 4.0 lock denying access to 3.5!\n" + n1 + lr,
         0},
        {"other size", RecordLockFile().record(raw_record(300, 0x67, 4, "DAN")).build(), {"-R", "-T"}, banner,
         opened + "Netfile directory is = \n" + n1 + "     Session =   4 User=DAN      UNKNOWN lockblock type 12C\n", 0},
        {"file ends before the records length",
         RecordLockFile().net_dir("N:\\PDOX\\").records_length(40).record(r30).build(), {},
         banner + "Error: File read error in lock block.",
         opened + dir + n1 + lr + "Error: File read error in lock block.\n", 2},
        {"size word FFFF", RecordLockFile().net_dir("N:\\PDOX\\").record(t28).record({{0xFF, 0xFF}}).build(), {},
         banner + "Error: Not enough memory for lock list of size -1.",
         opened + dir + n1 + lt + "Error: Not enough memory for lock list of size -1.\n", 2},
        {"header shorter than 94 bytes", short_header, {}, banner + "Error: File read error in header." + help, opened,
         1},
    });
}

TEST(ReportFile, BlockFormat) {
    // Three entries in one block, a table lock between two record locks, so a switch has something
    // to drop and something to keep. Sessions 12 and 9 name slots 3 and 4 of the network control
    // file.
    const Bytes orders =
        BlockLockFile()
            .net_dir("N:\\")
            .table("ORDERS", block({record_lock(12, 3, 42), table_lock(12, 3, 0x67, "ORDS"), record_lock(9, 4, 7)}))
            .build();
    // Tables are numbered from 0, whereas the record format counts its records from 1. The line
    // saying that the control file was opened goes to the report too.
    const std::string walk = opened +
                             "Netfile directory is = N:\\\n"
                             "Opened N:\\PDOXUSRS.NET\n"
                             "  0 ORDERS                   \n";
    const std::string rec42 = "     Session =  12 User=ALICE Record Lock on record number 42\n";
    const std::string wl = "     Session =  12 User=ALICE WL on ORDS\n";
    // The control file has a user in slot 3 only, so slot 4 with session 9 finds no name and shows
    // Unknown.
    const std::string rec7 = "     Session =   9 User=Unknown Record Lock on record number 7\n";
    // 1000 bytes are less than the 1024-byte header block, so the failure comes before any table
    // is looked at.
    Bytes short_block = orders;
    short_block.resize(1000);
    // A lock that cannot be decoded does not stop the dump: kind 0x41 has its entry's bytes shown,
    // where 41 41 42 is the kind followed by the letters AB, and the status stays 0. A missing
    // control file also leaves status 0; its message skips the report and ALICE becomes Unknown.
    // Table list block 0 is an error instead, with its message in both places and status 2.
    run_cases({
        {"entries", orders, {}, banner, walk + rec42 + wl + rec7, 0},
        {"entries, -R", orders, {"-R"}, banner, walk + rec42 + rec7, 0},
        {"entries, -T, -Q", orders, {"-T", "-Q"}, "", walk + wl, 0},
        {"unknown table lock kind: hex dump in the report",
         BlockLockFile().net_dir("N:\\").table("ORDERS", block({table_lock(12, 3, 0x41, "AB")})).build(), {}, banner,
         walk + "     Session =  12 User=ALICE Unknown table lock 0C 00 05 0C 00 03 00 41 41 42 00 00 \n\n", 0},
        {"group lock of a table with no .DB file: the note stays in the report",
         BlockLockFile().net_dir("N:\\").table("ORDERS", block({group_lock(12, 3, {0x41, 0x42})})).build(), {},
         banner,
         walk +
             "     Session =  12 User=ALICE Group Lock on the following fields:\n"
             "     C:\\DATA\\ORDERS.DB not available so can't decode lock list:     41 42 \n",
         0},
        {"network control file missing: its message on standard output",
         BlockLockFile().net_dir("M:\\").table("ORDERS", block({record_lock(12, 3, 42)})).build(), {},
         banner + "Unable to open netfile in directory M:\\\n",
         opened + "Netfile directory is = M:\\\n  0 ORDERS                   \n" +
             "     Session =  12 User=Unknown Record Lock on record number 42\n",
         0},
        {"directory lock", BlockLockFile().dir_lock().build(), {}, banner, opened + "\nThis is a directory lock\n", 0},
        {"table list block 0", BlockLockFile().net_dir("N:\\").table_list_block(0).build(), {},
         banner + "Error: Table Block is 0, file appears corrupt!",
         opened + "Netfile directory is = N:\\\nOpened N:\\PDOXUSRS.NET\nError: Table Block is 0, file appears corrupt!\n", 2},
        {"header block shorter than 1024 bytes", short_block, {}, banner + "Error: File read error in header." + help,
         opened, 1},
    });
}
