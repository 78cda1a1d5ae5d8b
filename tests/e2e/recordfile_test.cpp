// Record-format lock files, end to end: the header's directory line and
// warning, every lock record's numbered line and detail line under the -R
// and -T switches, the failures, and the real PARADOX.LCK files.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "support/harness.h"

using namespace fixtures;
using harness::TempDir;

namespace {

// The input is typed as "data" and drive C is mapped to the temporary directory, so the path comes
// out in capitals as C:\DATA. The line begins with an empty one.
const std::string opened = "\nOpened C:\\DATA\\PDOXUSRS.LCK\n";
const std::string dir_line = "Netfile directory is = N:\\PDOX\\\n";
const std::string warning = "This is a 4.0 lock denying access to 3.5!\n";
// Neither error text ends with a newline: on standard output it is the last thing printed, or the
// help screen follows it directly.
const std::string header_error = "Error: File read error in header.";
const std::string block_error = "Error: File read error in lock block.";

// The numbered line of the n-th record of PDOXUSRS.LCK.
const std::string n1 = "  1 PDOXUSRS                 \n";
// The number counts the records read, so a record whose detail line is suppressed by -R or -T
// still takes its number.
const std::string n2 = "  2 PDOXUSRS                 \n";
const std::string n3 = "  3 PDOXUSRS                 \n";
const std::string n4 = "  4 PDOXUSRS                 \n";
const std::string n5 = "  5 PDOXUSRS                 \n";
const std::string n6 = "  6 PDOXUSRS                 \n";
const std::string n7 = "  7 PDOXUSRS                 \n";

// Returns a fresh builder by value, so cases can chain further calls without sharing state. Cases
// that leave out records_length expect the records they add to be covered by the length in the
// header.
RecordLockFile lock_file() { return RecordLockFile().net_dir("N:\\PDOX\\"); }

// Takes its bytes by value, so the caller's copy keeps its length. n must not exceed the size,
// since resize would then append zeros instead of cutting.
Bytes cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// One run of the program. The members are filled by position in the tables below, so their order
// matters.
struct Case {
    const char* what;
    Bytes file;
    std::vector<std::string> switches;
    std::string out;  // everything after the "Opened" line
    // 0 when the dump reaches its end, 2 when an error stops it among the records. A header that
    // is too short ends with 1 and has its own test, because the help screen follows it.
    int status;
};

// Runs each case on data/PDOXUSRS.LCK with -q and compares the whole output.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Names the case in a failure message, as the checks below are shared by the whole table.
        SCOPED_TRACE(c.what);
        // Made anew for each case, so no lock file is left over from the one before.
        TempDir t;
        t.write("data/PDOXUSRS.LCK", c.file);
        std::vector<std::string> args{"-q"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        args.push_back("data");
        // Drive N is not mapped although most headers name N:\PDOX\. This layout needs no network
        // control file: the user names stand in the records, and the empty standard error checked
        // below shows that none is missed.
        const harness::Result r = harness::run(args, t.path(), "C=" + t.path());
        EXPECT_EQ(r.out, opened + c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace

// The directory text starts at byte 12 of the 94-byte header. Records are read only when the
// header's records length is above 0, and the warning needs both the exact text "a newer file
// format" and a word of 0.
TEST(RecordFile, HeaderDirectoryAndWarning) {
    Bytes full_dir = lock_file().build();
    // 12 + 82 = 94, so the text fills the header to its last byte and leaves no room for a NUL.
    // The name must then end at the header's end.
    const std::string dir82(82, 'D');
    put_text(full_dir, 12, dir82);
    Bytes nul_inside = lock_file().build();
    put_text(nul_inside, 12, std::string("N:\\\0JUNK", 8));
    // The first two cases do hold a record, so a length of 0 or -1 must win over the bytes that
    // follow. Words 0x0100 and 0x0001 set one byte each, which shows that both bytes of the word
    // have to be 0 for the warning.
    run_cases({
        {"records length 0", lock_file().records_length(0).record(record_record(0x67, 1, "A", 1)).build(), {},
         dir_line, 0},
        {"records length -1", lock_file().records_length(-1).record(record_record(0x67, 1, "A", 1)).build(), {},
         dir_line, 0},
        {"records length INT32_MIN", lock_file().records_length(INT32_MIN).build(), {}, dir_line, 0},
        {"directory text up to the header's end", full_dir, {}, "Netfile directory is = " + dir82 + "\n", 0},
        {"directory text ends at its first NUL", nul_inside, {}, "Netfile directory is = N:\\\n", 0},
        {"newer format, word 0", RecordLockFile().net_dir("a newer file format").build(), {},
         "Netfile directory is = a newer file format\n" + warning, 0},
        {"newer format, word 0100", RecordLockFile().net_dir("a newer file format").newer_word(0x0100).build(), {},
         "Netfile directory is = a newer file format\n", 0},
        {"newer format, word 0001", RecordLockFile().net_dir("a newer file format").newer_word(1).build(), {},
         "Netfile directory is = a newer file format\n", 0},
        {"other letter case", RecordLockFile().net_dir("A Newer File Format").build(), {},
         "Netfile directory is = A Newer File Format\n", 0},
        {"longer text", RecordLockFile().net_dir("a newer file formats").build(), {},
         "Netfile directory is = a newer file formats\n", 0},
        {"shorter text", RecordLockFile().net_dir("a newer file forma").build(), {},
         "Netfile directory is = a newer file forma\n", 0},
        {"the warning does not stop the dump",
         RecordLockFile().net_dir("a newer file format").record(record_record(0x67, 2, "BOB", 9)).build(), {},
         "Netfile directory is = a newer file format\n" + warning + n1 +
             "     Session =   2 User=BOB      WL on record 9\n",
         0},
    });
}

// The size selects what a switch hides: 28 bytes is a table lock, 30 a record lock, 246 a family
// lock. -R leaves the record locks' details and -T those of the table and family locks, so both
// together leave just the numbered lines.
TEST(RecordFile, SwitchesSuppressByRecordSize) {
    const Bytes three = lock_file()
                            .record(table_record(0x53, 12, "ALICE", "ORDERS"))
                            .record(record_record(0x67, 7, "BOB", 42))
                            .record(family_record(0x77, 300, "CAROL", 5))
                            .build();
    // The session is set to the right in four columns, hence two blanks before 12, three before 7
    // and one before 300.
    const std::string t = "     Session =  12 User=ALICE      PWL on ORDERS\n";
    const std::string r = "     Session =   7 User=BOB      WL on record 42\n";
    const std::string f = "     Session = 300 User=CAROL      PFL on family 5\n";
    // The switches are given in both letter cases, as either must be taken.
    run_cases({
        {"no switch", three, {}, dir_line + n1 + t + n2 + r + n3 + f, 0},
        {"-R", three, {"-R"}, dir_line + n1 + n2 + r + n3, 0},
        {"-T", three, {"-t"}, dir_line + n1 + t + n2 + n3 + f, 0},
        {"-R -T", three, {"-r", "-T"}, dir_line + n1 + n2 + n3, 0},
    });
}

// The kind byte gives the lock's name; a value outside the five known codes is named as unknown
// and the dump goes on with status 0. Both 0x01 and 0xFF are tried, next to the lowest code and at
// the top of the byte's range.
TEST(RecordFile, KindNamesAndNumbers) {
    const Bytes kinds = lock_file()
                            .record(table_record(0x00, 1, "U", "T0"))
                            .record(table_record(0x43, 1, "U", "T43"))
                            .record(table_record(0x53, 1, "U", "T53"))
                            .record(table_record(0x67, 1, "U", "T67"))
                            .record(table_record(0x77, 1, "U", "T77"))
                            .record(table_record(0x01, 1, "U", "T01"))
                            .record(table_record(0xFF, 1, "U", "TFF"))
                            .build();
    // Sessions are signed 16-bit and record numbers signed 32-bit, so both ends of each range are
    // used. Four columns are a minimum for the session: -32768 and 32767 are printed whole, right
    // after the equals sign.
    const Bytes numbers = lock_file()
                              .record(record_record(0x67, -1, "X", -1))
                              .record(record_record(0x67, -32768, "X", INT32_MIN))
                              .record(record_record(0x43, 32767, "X", INT32_MAX))
                              .record(family_record(0x77, 0, "X", -1))
                              .record(family_record(0x00, 9999, "X", 32767))
                              .build();
    run_cases({
        {"kind codes", kinds, {},
         dir_line + n1 + "     Session =   1 User=U      FL on T0\n" + n2 +
             "     Session =   1 User=U      PFL & PWL on T43\n" + n3 + "     Session =   1 User=U      PWL on T53\n" +
             n4 + "     Session =   1 User=U      WL on T67\n" + n5 + "     Session =   1 User=U      PFL on T77\n" +
             n6 + "     Session =   1 User=U      UNKNOWN LOCK TYPE on T01\n" + n7 +
             "     Session =   1 User=U      UNKNOWN LOCK TYPE on TFF\n",
         0},
        {"signed numbers", numbers, {},
         dir_line + n1 + "     Session =  -1 User=X      WL on record -1\n" + n2 +
             "     Session =-32768 User=X      WL on record -2147483648\n" + n3 +
             "     Session =32767 User=X      PFL & PWL on record 2147483647\n" + n4 +
             "     Session =   0 User=X      PFL on family -1\n" + n5 +
             "     Session =9999 User=X      FL on family 32767\n",
         0},
    });
}

// Each size misses 28, 30 and 246, and 29 and 247 miss by one. Such a record is reported by its
// size whatever its kind byte says, and neither switch hides it.
TEST(RecordFile, OtherSizesAreNeverSuppressed) {
    const Bytes sizes = lock_file()
                            .record(raw_record(32, 0x67, 4, "DAN"))
                            .record(raw_record(300, 0x67, 4, "DAN"))
                            .record(raw_record(29, 0x53, 4, "DAN"))
                            .record(raw_record(247, 0x77, 4, "DAN"))
                            .record(raw_record(32767, 0x00, 4, "DAN"))
                            .build();
    // The size follows in capital hexadecimal digits: 32 gives 20, 300 gives 12C and 32767, the
    // largest signed 16-bit size, gives 7FFF.
    const std::string p = "     Session =   4 User=DAN      UNKNOWN lockblock type ";
    const std::string all = dir_line + n1 + p + "20\n" + n2 + p + "12C\n" + n3 + p + "1D\n" + n4 + p + "F7\n" + n5 +
                            p + "7FFF\n";
    run_cases({
        {"no switch", sizes, {}, all, 0},
        {"-R -T", sizes, {"-R", "-T"}, all, 0},
    });
}

// The size is checked and the whole record read before its numbered line is printed. A failing
// record therefore leaves no number behind, while the lines of the good ones before it stay.
TEST(RecordFile, FailuresEndTheDump) {
    Bytes size0{0x00, 0x00, 0x00, 0x67};
    // The low byte comes first, so this is 0x8000, read as a signed word: -32768. A size of 0 or
    // below ends the dump with status 2.
    Bytes size8000{0x00, 0x80};
    Bytes sizeFFFF{0xFF, 0xFF};
    const Record good = record_record(0x67, 7, "BOB", 42);
    const std::string good_line = "     Session =   7 User=BOB      WL on record 42\n";
    // With a length of 40 and a first record of 30, the total 30 is still below 40, so a second
    // size word is looked for. The cut at 94 + 30 + 1 leaves one byte of that word; the cut at 94
    // + 29 takes the record's last byte.
    run_cases({
        {"size word 0", lock_file().records_length(30).record({size0}).build(), {},
         dir_line + "Error: Not enough memory for lock list of size 0.", 2},
        {"size word 8000", lock_file().records_length(30).record({size8000}).record(good).build(), {},
         dir_line + "Error: Not enough memory for lock list of size -32768.", 2},
        {"size word FFFF after a good record", lock_file().records_length(60).record(good).record({sizeFFFF}).build(),
         {}, dir_line + n1 + good_line + "Error: Not enough memory for lock list of size -1.", 2},
        {"94-byte file announcing records", lock_file().records_length(30).build(), {}, dir_line + block_error, 2},
        {"records length 40, first record 30, no second", lock_file().records_length(40).record(good).build(), {},
         dir_line + n1 + good_line + block_error, 2},
        {"file ends inside the size word",
         cut(lock_file().records_length(40).record(good).record(good).build(), 94 + 30 + 1), {},
         dir_line + n1 + good_line + block_error, 2},
        {"file ends inside the record", cut(lock_file().records_length(30).record(good).build(), 94 + 29), {},
         dir_line + block_error, 2},
    });
}

// Reading goes on while the sizes read so far add up to less than the records length, which need
// not fall on a record's end. For length 40 the totals are 30, then 58, and the dump stops; for
// length 59 a total of 58 is one short, so a third record is read.
TEST(RecordFile, RecordsLengthIsReachedOrPassed) {
    const Record r30 = record_record(0x67, 7, "BOB", 42);
    const Record r28 = table_record(0x53, 12, "ALICE", "ORDERS");
    const std::string l30 = "     Session =   7 User=BOB      WL on record 42\n";
    const std::string l28 = "     Session =  12 User=ALICE      PWL on ORDERS\n";
    run_cases({
        {"length 40: 30 then 28, the third is not read",
         lock_file().records_length(40).record(r30).record(r28).record(r30).build(), {},
         dir_line + n1 + l30 + n2 + l28, 0},
        {"length 1: one record", lock_file().records_length(1).record(r30).record(r28).build(), {}, dir_line + n1 + l30,
         0},
        {"length 58 exactly", lock_file().records_length(58).record(r30).record(r28).record(r30).build(), {},
         dir_line + n1 + l30 + n2 + l28, 0},
        {"length 59: the third is read", lock_file().records_length(59).record(r30).record(r28).record(r30).build(),
         {}, dir_line + n1 + l30 + n2 + l28 + n3 + l30, 0},
    });
}

// A record shorter than 22 bytes is shown as one of an unknown size; the
// prefix takes what the record holds, the rest of its fields counting as 0,
// and nothing past the record's end is read.
TEST(RecordFile, RecordsShorterThanTheirPrefix) {
    // A good record behind each short one shows that reading resumes right at the short record's
    // end. The lengths given are the two sizes added, as 5 + 30 = 35.
    const Record next = record_record(0x67, 7, "BOB", 42);
    const std::string next_line = "     Session =   7 User=BOB      WL on record 42\n";
    // Size 1: the next record's size word begins at the first one's second byte.
    Bytes one_then_256{0x01, 0x00, 0x01, 0x00, 0x53, 0x05, 0x00};
    // The second record starts at byte 1 and its user name 6 bytes into it, so the name goes to
    // byte 7.
    put_text(one_then_256, 7, "EVE");
    // The zeros fill the second record to its 256 bytes; with fewer it would end as a read error.
    one_then_256.resize(1 + 256, 0);
    // In the 22-byte prefix the session is at bytes 4 and 5 and the user name at 6 to 21. Size 5
    // thus holds just the low byte of 0x1234, 0x34 or 52; size 10 holds the full 4660 and four
    // letters; size 21 lacks the sixteenth letter.
    run_cases({
        {"size 2", lock_file().records_length(32).record(raw_record(2, 0x67, 0x1234, "ABCDEFGH")).record(next).build(),
         {}, dir_line + n1 + "     Session =   0 User=      UNKNOWN lockblock type 02\n" + n2 + next_line, 0},
        {"size 5: low byte of the session",
         lock_file().records_length(35).record(raw_record(5, 0x67, 0x1234, "ABCDEFGH")).record(next).build(), {},
         dir_line + n1 + "     Session =  52 User=      UNKNOWN lockblock type 05\n" + n2 + next_line, 0},
        {"size 10: four bytes of the name",
         lock_file().records_length(40).record(raw_record(10, 0x67, 0x1234, "ABCDEFGH")).record(next).build(), {},
         dir_line + n1 + "     Session =4660 User=ABCD      UNKNOWN lockblock type 0A\n" + n2 + next_line, 0},
        {"size 21, -R -T",
         lock_file().records_length(51).record(raw_record(21, 0x67, 3, "ABCDEFGHIJKLMNOP")).record(next).build(),
         {"-R", "-T"}, dir_line + n1 + "     Session =   3 User=ABCDEFGHIJKLMNO      UNKNOWN lockblock type 15\n" + n2,
         0},
        {"size 22", lock_file().records_length(22).record(raw_record(22, 0x67, 3, "ABCDEFGHIJKLMNOP")).build(), {},
         dir_line + n1 + "     Session =   3 User=ABCDEFGHIJKLMNOP      UNKNOWN lockblock type 16\n", 0},
        {"size 1, then a record of 256", lock_file().records_length(257).record({one_then_256}).build(), {},
         dir_line + n1 + "     Session =   0 User=      UNKNOWN lockblock type 01\n" + n2 +
             "     Session =   5 User=EVE      UNKNOWN lockblock type 100\n",
         0},
    });
}

// Names without a NUL inside their fields are cut at the field's end.
TEST(RecordFile, NamesEndWithTheirFields) {
    // The user name runs into the table name; the table name into the next record.
    Record full = table_record(0x53, 12, "ABCDEFGHIJKLMNOP", "ORDERS");
    // The records length of 28 ends before this record, so it is never dumped. Its first byte,
    // 0x1E from the size 30, stands right behind ORDERS and would show in a name read too far.
    Record after = raw_record(30, 0x67, 0x4141, "ZZZZZZZZZZZZZZZZ");
    std::fill(after.bytes.begin() + 22, after.bytes.end(), 'Z');
    // The counts of 5 keep the bytes behind each NUL, so that a name shown past its NUL would be
    // noticed.
    Record nul_inside = table_record(0x53, 12, std::string("AB\0CD", 5), std::string("XY\0ZW", 5));
    run_cases({
        {"16-byte user name, 6-byte table name", lock_file().records_length(28).record(full).record(after).build(), {},
         dir_line + n1 + "     Session =  12 User=ABCDEFGHIJKLMNOP      PWL on ORDERS\n", 0},
        {"names end at a NUL", lock_file().record(nul_inside).build(), {},
         dir_line + n1 + "     Session =  12 User=AB      PWL on XY\n", 0},
    });
}

// The lengths are a single byte, the last one before the directory text, and one byte short of a
// whole header. Unlike an error among the records, this one prints the help screen and gives
// status 1.
TEST(RecordFile, HeaderShorterThan94Bytes) {
    for (std::size_t len : {std::size_t{1}, std::size_t{12}, std::size_t{93}}) {
        SCOPED_TRACE(len);
        TempDir t;
        t.write("data/PDOXUSRS.LCK", cut(lock_file().build(), len));
        const harness::Result quiet = harness::run({"-q", "data"}, t.path(), "C=" + t.path());
        // -q drops the banner but not the help screen.
        EXPECT_EQ(quiet.out, opened + header_error + harness::help);
        EXPECT_EQ(quiet.status, 1);
        const harness::Result loud = harness::run({"data"}, t.path(), "C=" + t.path());
        EXPECT_EQ(loud.out, harness::banner + opened + header_error + harness::help);
        EXPECT_EQ(loud.status, 1);
    }
}

// A first byte of 0 chooses this layout whatever the file's length; a first
// byte of '#' only at exactly 110 bytes.
TEST(RecordFile, WhichFilesAreRecordFormat) {
    // 1024 bytes of which all but the header are '#': neither the length nor those bytes may turn
    // the choice away from the first byte.
    Bytes block_sized = lock_file().records_length(0).build();
    block_sized.resize(1024, 0x23);
    Bytes large = lock_file().record(record_record(0x67, 7, "BOB", 42)).build();
    // The padding lies past the records length. Were it read, its size word 0xEEEE would be
    // negative and end the dump with an error.
    large.resize(4096, 0xEE);
    run_cases({
        {"byte 0, 1024 bytes", block_sized, {}, dir_line, 0},
        {"byte 0, 4096 bytes, trailing bytes past the records", large, {},
         dir_line + n1 + "     Session =   7 User=BOB      WL on record 42\n", 0},
    });

    TempDir t;
    // The record is appended after build, so its length of 16 is set by hand. 94 + 16 makes the
    // 110 bytes that '#' needs.
    Bytes hash110 = RecordLockFile().first_byte('#').net_dir("a newer file format").records_length(16).build();
    Bytes rec16 = raw_record(16, 0x67, 3, "CAROL").bytes;
    hash110.insert(hash110.end(), rec16.begin(), rec16.end());
    ASSERT_EQ(hash110.size(), 110u);
    // run_cases writes PDOXUSRS.LCK, so this file is written here. Its own name must appear in the
    // opened line and in the numbered line.
    t.write("data/PARADOX.LCK", hash110);
    const harness::Result r = harness::run({"-q", "data"}, t.path(), "C=" + t.path());
    EXPECT_EQ(r.out,
              "\nOpened C:\\DATA\\PARADOX.LCK\n"
              "Netfile directory is = a newer file format\n" +
                  warning +
                  "  1 PARADOX                  \n"
                  "     Session =   3 User=CAROL      UNKNOWN lockblock type 10\n");
    EXPECT_EQ(r.status, 0);
}

// Every PARADOX.LCK of the real installations: a 110-byte file beginning
// with '#', the newer-format text with a word of 0 and no records.
TEST(RecordFile, RealParadoxLckFiles) {
    KORVANE_NEEDS_REALDATA();
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(harness::realdata("")))
        if (e.is_regular_file() && e.path().filename() == "PARADOX.LCK") found.push_back(e.path());
    // Directory iteration has no fixed order; sorting makes the runs repeatable.
    std::sort(found.begin(), found.end());
    // Without the count, a search that found too few files would pass unnoticed.
    ASSERT_EQ(found.size(), 9u);
    for (const fs::path& p : found) {
        const std::string site = fs::relative(p.parent_path(), harness::realdata("")).generic_string();
        SCOPED_TRACE(site);
        TempDir t;
        // Each site is copied to the same name, so one expected text serves for them all.
        const std::string copy = t.copy_realdata(site, "data");
        ASSERT_EQ(read_file(copy + "/PARADOX.LCK").size(), 110u);
        // The input names the file itself, not its directory, so the choice of a lock file there
        // plays no part.
        const harness::Result r = harness::run({"-q", "data\\PARADOX.LCK"}, t.path(), "C=" + t.path());
        EXPECT_EQ(r.out,
                  "\nOpened C:\\DATA\\PARADOX.LCK\n"
                  "Netfile directory is = a newer file format\n"
                  "This is a 4.0 lock denying access to 3.5!\n");
        EXPECT_EQ(r.status, 0);
    }
}
