// Group locks end to end: the key values of a group lock listed by field name
// and decoded value, with the names, types and sizes read from the header of
// the table's .DB file beside the lock file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/harness.h"

using namespace fixtures;
using harness::TempDir;

namespace {

namespace fs = std::filesystem;

const char* const preamble =
    "\nOpened C:\\DATA\\PDOXUSRS.LCK\n"
    "Netfile directory is = N:\\\n"
    "Opened N:\\PDOXUSRS.NET\n";

using harness::table_line;

// One field line: the label right-aligned in 27 columns, a space, the value.
std::string line(const std::string& name, const std::string& value) {
    std::string label = "[" + name + "]";
    if (label.size() < 27) label.insert(0, 27 - label.size(), ' ');
    return label + " " + value + "\n";
}

const std::string anne = "     Session =   3 User=ANNE Group Lock on the following fields:\n";
const std::string bob = "     Session =   7 User=BOB Group Lock on the following fields:\n";

Entry anne_lock(const Bytes& key, int key_length = -1) { return group_lock(3, 1, key, key_length); }

// A lock directory C:\DATA with its network control file on N:, users ANNE
// (session 3) and BOB (session 7).
struct Site {
    TempDir t;
    Site() { t.write("net/PDOXUSRS.NET", NetFile(4).user(1, "ANNE", 3).user(2, "BOB", 7).build()); }
    std::string drives() const { return "C=" + t.path() + ";N=" + t / "net"; }
    void table(const std::string& file, const Bytes& header) const { t.write("data/" + file, header); }
    harness::Result run(BlockLockFile lock, const std::vector<std::string>& switches = {}) const {
        t.write("data/PDOXUSRS.LCK", lock.net_dir("N:\\").build());
        std::vector<std::string> args{"-q"};
        args.insert(args.end(), switches.begin(), switches.end());
        args.push_back("data");
        return harness::run(args, t.path(), drives());
    }
    // The whole standard output of a run with one table.
    std::string listing(const std::string& table_name, const std::vector<Entry>& entries,
                        const std::vector<std::string>& switches = {}) const {
        const harness::Result r = run(BlockLockFile().table(table_name, block(entries)), switches);
        EXPECT_EQ(r.status, 0);
        return r.out;
    }
};

// A table header written at explicit positions: field descriptions at info,
// names from names on (no builder logic involved).
Bytes header_at(int version, unsigned field_count, std::size_t info, std::size_t names,
                const std::vector<Field>& fields, std::size_t length = 2048) {
    Bytes b(length, 0);
    put16(b, 2, static_cast<unsigned>(length));
    put16(b, 33, field_count);
    put8(b, 57, static_cast<unsigned>(version) & 0xFF);
    for (const Field& f : fields) {
        put8(b, info, f.type);
        put8(b, info + 1, f.size);
        info += 2;
        put_text(b, names, f.name);
        names += f.name.size() + 1;
    }
    b.resize(length);
    return b;
}

}  // namespace

TEST(GroupLock, ExampleListingAndSwitches) {
    Site s;
    s.table("CUSTOMER.DB", TableHeader(12).field("Cust No", 6, 8).field("Order Date", 2, 4).build());
    const Entry lock = anne_lock({0xC0, 0x59, 0, 0, 0, 0, 0, 0, 0x80, 0x0B, 0x1A, 0x55});
    const std::string listed = std::string(preamble) + "  0 CUSTOMER                 \n" +
                               "     Session =   3 User=ANNE Group Lock on the following fields:\n"
                               "                  [Cust No] 100\n"
                               "               [Order Date] 03/15/1993 \n"
                               "\n";
    EXPECT_EQ(s.listing("CUSTOMER", {lock}), listed);
    // -R leaves out table-type locks only; -T leaves the group lock out wholly.
    EXPECT_EQ(s.listing("CUSTOMER", {lock}, {"-r"}), listed);
    EXPECT_EQ(s.listing("CUSTOMER", {lock}, {"-t"}), std::string(preamble) + "  0 CUSTOMER                 \n");
}

TEST(GroupLock, KeyLengthZeroOrLessStillOpensTheTable) {
    Site s;
    const std::string head = std::string(preamble) + table_line(0, "ORDERS") + anne;
    // The entry holds a key's bytes all the same: a length word of 0 or
    // less (the word is signed: FFFB is -5) takes none of them.
    for (int key_length : {0, 0xFFFB}) {
        // Without the table file the listing says so ...
        EXPECT_EQ(s.listing("ORDERS", {anne_lock(key_short(7), key_length)}),
                  head + "     C:\\DATA\\ORDERS.DB not available so can't decode lock list:     \n")
            << key_length;
    }
    s.table("ORDERS.DB", TableHeader(12).field("Id", 3, 2).build());
    for (int key_length : {0, 0xFFFB})  // ... with it there are no field lines, only the closing empty line.
        EXPECT_EQ(s.listing("ORDERS", {anne_lock(key_short(7), key_length)}), head + "\n") << key_length;
}

TEST(GroupLock, BlankValuesOfEachType) {
    Site s;
    s.table("BLANKS.DB", TableHeader(12)
                             .field("Text", 1, 10)
                             .field("Date", 2, 4)
                             .field("Short", 3, 2)
                             .field("Number", 5, 8)
                             .field("Money", 6, 8)
                             .field("Bytes", 4, 4)
                             .build());
    EXPECT_EQ(s.listing("BLANKS", {anne_lock(Bytes(36, 0))}),
              std::string(preamble) + table_line(0, "BLANKS") + anne + line("Text", "") +
                  line("Date", "00/00/00 ") + line("Short", "0") + line("Number", "0") + line("Money", "0") +
                  line("Bytes", "     00 00 00 00 ") + "\n");
}

TEST(GroupLock, TextValuesAndTheOffsetsAfterThem) {
    Site s;
    s.table("NAMES.DB", TableHeader(12)
                            .field("Short Name", 1, 10)
                            .field("Full Ten", 1, 10)
                            .field("Long", 1, 200)
                            .field("After", 3, 2)
                            .build());
    std::string long_text;
    for (int i = 0; i < 200; ++i) long_text += static_cast<char>('A' + i % 26);
    const Bytes key = concat({key_text("SMITH", 10), key_text("ABCDEFGHIJ", 10), key_text(long_text, 200), key_short(-7)});
    EXPECT_EQ(s.listing("NAMES", {anne_lock(key)}),
              std::string(preamble) + table_line(0, "NAMES") + anne + line("Short Name", "SMITH") +
                  line("Full Ten", "ABCDEFGHIJ") + line("Long", long_text) + line("After", "-7") + "\n");
}

TEST(GroupLock, UndecodedTypesAreDumped) {
    Site s;
    s.table("RAW.DB", TableHeader(12)
                          .field("Four", 4, 4)
                          .field("Nine", 9, 4)
                          .field("Four Long", 4, 16)
                          .field("Nine Long", 9, 16)
                          .build());
    const Bytes sixteen{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0, 1, 2, 3, 0x7F, 0x80, 0xFE, 0xFF};
    const Bytes key = concat({{0xDE, 0xAD, 0xBE, 0xEF}, {0x00, 0x01, 0x02, 0x03}, sixteen, sixteen});
    // Fewer than 16 bytes stay on the field's line; 16 take a line of their
    // own, and the field's newline then leaves an empty line.
    const std::string dump16 = "     41 42 43 44 45 46 47 48   00 01 02 03 7F 80 FE FF     ABCDEFGH  ........\n";
    EXPECT_EQ(s.listing("RAW", {anne_lock(key)}),
              std::string(preamble) + table_line(0, "RAW") + anne + line("Four", "     DE AD BE EF ") +
                  line("Nine", "     00 01 02 03 ") + line("Four Long", dump16) + line("Nine Long", dump16) + "\n");
}

TEST(GroupLock, NumbersAndLongTexts) {
    Site s;
    const std::string name25 = "Twenty Five Characters Ok";
    const std::string name30 = "A Name Of Thirty Characters Xy";
    ASSERT_EQ(name25.size(), 25u);
    ASSERT_EQ(name30.size(), 30u);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* text;
    } numbers[] = {{1234.5, "1234.5"}, {1.0 / 3.0, "0.333333333333333"}, {-1.0, "-1"}, {100.0, "100"},
                   {nan, "nan"},       {-nan, "-nan"},                   {inf, "inf"}, {-inf, "-inf"},
                   {-1e43, "-10000000000000000139372116959414099130712064"}};
    TableHeader h(12);
    Bytes key;
    std::string want = std::string(preamble) + table_line(0, "NUMBERS") + anne;
    int i = 0;
    for (const auto& n : numbers) {
        const std::string name = "N" + std::to_string(i);
        h.field(name, i % 2 ? 6 : 5, 8);  // both number types decode alike
        key = concat({key, key_number(n.value)});
        want += line(name, n.text);
        ++i;
    }
    // A 25-character name fills the 27 columns exactly; a longer one is written whole.
    h.field(name25, 3, 2).field(name30, 3, 2);
    key = concat({key, key_short(1), key_short(2)});
    want += "[" + name25 + "] 1\n[" + name30 + "] 2\n\n";
    s.table("NUMBERS.DB", h.build());
    EXPECT_EQ(s.listing("NUMBERS", {anne_lock(key)}), want);
}

TEST(GroupLock, FieldPositionsFollowTheFileVersion) {
    const struct {
        int version;
        unsigned field_count;
        std::size_t info, names;
    } cases[] = {
        {3, 2, 88, 171 + 12},    {4, 2, 88, 171 + 12},     {0, 2, 120, 203 + 12},  {9, 2, 120, 203 + 12},
        {10, 2, 120, 203 + 12},  {11, 2, 120, 203 + 12},   {0x80, 2, 120, 203 + 12}, {0xFF, 2, 120, 203 + 12},
        {12, 2, 120, 385 + 12},  {127, 2, 120, 385 + 12},
        // The field count is a 16-bit word: 257 fields, not 1.
        {9, 257, 120, 203 + 6 * 257},
        // Only the key length ends the listing, not the field count.
        {12, 1, 120, 385 + 6},
    };
    const std::string want = std::string(preamble) + table_line(0, "POS") + anne + line("Alpha", "42") +
                             line("Beta Date", "03/15/1993 ") + "\n";
    for (const auto& c : cases) {
        Site s;
        s.table("POS.DB", header_at(c.version, c.field_count, c.info, c.names, {{"Alpha", 3, 2}, {"Beta Date", 2, 4}}));
        EXPECT_EQ(s.listing("POS", {anne_lock(concat({key_short(42), key_date(1993, 3, 15)}))}), want)
            << "version " << c.version << ", " << c.field_count << " fields";
    }
}

TEST(GroupLock, MissingTableFile) {
    Site s;
    const Bytes key20 = concat({key_text("PQRSTUVWXYZ", 12), key_number(1.0)});
    EXPECT_EQ(s.listing("GONE", {anne_lock(key_short(42)), anne_lock(key20)}),
              std::string(preamble) + table_line(0, "GONE") + anne +
                  "     C:\\DATA\\GONE.DB not available so can't decode lock list:     80 2A \n" + anne +
                  "     C:\\DATA\\GONE.DB not available so can't decode lock list:"
                  "     50 51 52 53 54 55 56 57   58 59 5A 00 BF F0 00 00     PQRSTUVW  XYZ.....\n" +
                  "     00 00 00 00 " + std::string(4 * 3, ' ') + "  " + std::string(8 * 3, ' ') + "    ....  \n"
                  "\n");
}

// Without the table the key is dumped as far as the lock block holds it:
// its length chooses the form of the dump, the bytes there its extent.
TEST(GroupLock, MissingTableFileWithAKeyLongerThanTheLockBlock) {
    const struct {
        int key_length;
        std::size_t present;  // key bytes up to the end of the block
    } cases[] = {{30000, 989}, {20, 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key_length);
        Site s;
        const unsigned size = static_cast<unsigned>(11 + c.present);
        std::vector<Entry> entries;
        if (24 + size < 1024) entries.push_back(spacer(3, 1, 1024 - 24 - size));
        entries.push_back(group_lock(3, 1, Bytes(c.present, 'A'), c.key_length, size));
        std::string dump;
        for (std::size_t at = 0; at < c.present; at += 16) {
            std::string cells, text;
            for (std::size_t i = 0; i < 16; ++i) {
                if (i == 8) cells += "  ", text += "  ";
                cells += at + i < c.present ? "41 " : "   ";
                if (at + i < c.present) text += 'A';
            }
            dump += "     " + cells + "    " + text + "\n";
        }
        const std::string spacer_line = entries.size() > 1 ? harness::lock_line(3, "ANNE", "Lock Spacer, size=976    ") : "";
        EXPECT_EQ(s.listing("LONGKEY", entries), std::string(preamble) + table_line(0, "LONGKEY") + spacer_line +
                                                   anne + "     C:\\DATA\\LONGKEY.DB not available so can't decode lock list:" +
                                                   dump + "\n");
    }
}

TEST(GroupLock, TwoLocksOfOneTableAreBothDecoded) {
    Site s;
    s.table("PAIR.DB", TableHeader(12).field("Code", 3, 2).field("When", 2, 4).build());
    EXPECT_EQ(s.listing("PAIR", {anne_lock(concat({key_short(1), key_date(2000, 12, 31)})),
                                 group_lock(7, 2, concat({key_short(2), key_date(1904, 1, 1)}))}),
              std::string(preamble) + table_line(0, "PAIR") + anne + line("Code", "1") +
                  line("When", "12/31/2000 ") + "\n" + bob + line("Code", "2") + line("When", "01/01/1904 ") + "\n");
}

TEST(GroupLock, TableNamesThatLeaveTheDirectoryAreNotOpened) {
    const std::vector<std::string> names{"SUB\\T", "SUB/T", "C:T", ".", ".."};
    for (const std::string& name : names) {
        Site s;
        // Every file such a name could reach holds a table, so that only the
        // refusal keeps it from being decoded.
        const Bytes header = TableHeader(12).field("Id", 3, 2).build();
        for (const char* f : {"SUB/T.DB", "SUB\\T.DB", "C:T.DB", "..DB", "...DB"}) s.table(f, header);
        EXPECT_EQ(s.listing(name, {anne_lock(key_short(42))}),
                  std::string(preamble) + table_line(0, name) + anne + "     C:\\DATA\\" + name +
                      ".DB not available so can't decode lock list:     80 2A \n")
            << name;
    }
}

TEST(GroupLock, ValueWidthsAndKeyEnds) {
    Site s;
    // A date field whose size is 2 still decodes 4 bytes: its own and the
    // next field's; the next field starts 2 bytes on.
    s.table("NARROW.DB", TableHeader(12).field("Day", 2, 2).field("Low", 3, 2).field("Amount", 6, 8).build());
    const Bytes day = key_date(1993, 3, 15);  // 80 0B 1A 55: "Low" holds 1A 55
    EXPECT_EQ(s.listing("NARROW", {anne_lock(concat({day, key_number(2.5)}), 11)}),
              std::string(preamble) + table_line(0, "NARROW") + anne + line("Day", "03/15/1993 ") +
                  line("Low", "-26027") + "\n");  // "Amount" would reach past the key's 11 bytes
    // A key of 3 bytes: the date's 4 bytes would reach past it.
    EXPECT_EQ(s.listing("NARROW", {anne_lock(concat({day}), 3)}),
              std::string(preamble) + table_line(0, "NARROW") + anne + "\n");
}

TEST(GroupLock, KeyBytesComeFromTheLockBlockNotTheEntry) {
    Site s;
    TableHeader h(12);
    h.field("Id", 3, 2);
    for (const char* name : {"R1", "R2", "R3", "R4"}) h.field(name, 1, 255);
    s.table("SPILL.DB", h.build());
    // An entry of 11 bytes whose key length says 2: the key bytes are the next
    // entry's size word (0B 00), read as a short.
    EXPECT_EQ(s.listing("SPILL", {group_lock(3, 1, {}, 2, 11), record_lock(3, 1, 9)}),
              std::string(preamble) + table_line(0, "SPILL") + anne + line("Id", "-29952") + "\n" +
                  "     Session =   3 User=ANNE Record Lock on record number 9\n");
    // A key length of 3000 in an entry that fills the 1024-byte block to its
    // end (989 key bytes): the fields that fit are listed, R4 (bytes 767 to
    // 1021) would leave the block and ends the lines.
    const std::string a(255, 'a'), b(255, 'b'), c(255, 'c');
    const Bytes key = concat({key_short(5), key_text(a + b + c + std::string(222, 'd'), 987)});
    EXPECT_EQ(s.listing("SPILL", {anne_lock(key, 3000)}),
              std::string(preamble) + table_line(0, "SPILL") + anne + line("Id", "5") + line("R1", a) +
                  line("R2", b) + line("R3", c) + "\n");
}

TEST(GroupLock, HeaderBytesActuallyRead) {
    // A header cut short ends the field lines where a description or a name
    // (with its terminator) is missing; an empty second name whose
    // terminator is the file's last byte is still a field.
    const Bytes named = header_at(12, 2, 120, 397, {{"Alpha", 3, 2}, {"Beta", 3, 2}});
    const Bytes empty_second = header_at(12, 2, 120, 397, {{"Alpha", 3, 2}, {"", 3, 2}});
    const struct {
        const Bytes& full;
        std::size_t length;
        std::string lines;
    } cases[] = {
        {named, 100, ""},                                   // no descriptions at all
        {named, 122, ""},                                   // the first description only, no names
        {named, 402, ""},                                   // "Alpha" without its terminator
        {named, 403, line("Alpha", "1")},                   // "Alpha" whole, "Beta" missing
        {named, 407, line("Alpha", "1")},                   // "Beta" without its terminator
        {named, 408, line("Alpha", "1") + line("Beta", "2")},
        {empty_second, 403, line("Alpha", "1")},            // the empty name's terminator missing
        {empty_second, 404, line("Alpha", "1") + line("", "2")},
    };
    for (const auto& c : cases) {
        Site s;
        s.table("CUT.DB", Bytes(c.full.begin(), c.full.begin() + static_cast<std::ptrdiff_t>(c.length)));
        EXPECT_EQ(s.listing("CUT", {anne_lock(concat({key_short(1), key_short(2)}))}),
                  std::string(preamble) + table_line(0, "CUT") + anne + c.lines + "\n")
            << c.length << (&c.full == &named ? " named" : " empty second name");
    }
}

// A header size word above 2000 asks for more than the first 2000 bytes;
// the fields are decoded from the bytes the file has, however many.
TEST(GroupLock, HeaderSizeWordAboveWhatTheFileHolds) {
    const std::vector<Field> fields{{"First", 3, 2}, {"Second", 3, 2}};
    const struct {
        unsigned field_count;  // 2: names at 397; 270: names at 2005
        std::size_t length;
        unsigned word;
        std::string lines;
    } cases[] = {
        {2, 2000, 2048, line("First", "10") + line("Second", "20")},
        {2, 1999, 2048, line("First", "10") + line("Second", "20")},
        {270, 2014, 4096, line("First", "10")},
        {270, 2018, 4096, line("First", "10") + line("Second", "20")},
        {270, 2018, 2000, ""},
    };
    for (const auto& c : cases) {
        Site s;
        Bytes header = header_at(12, c.field_count, 120, 385 + 6 * c.field_count, fields, 4096);
        header.resize(c.length);
        put16(header, 2, c.word);
        s.table("SIZED.DB", header);
        EXPECT_EQ(s.listing("SIZED", {anne_lock(concat({key_short(10), key_short(20)}))}),
                  std::string(preamble) + table_line(0, "SIZED") + anne + c.lines + "\n")
            << c.length << " bytes, header size " << c.word;
    }
}

TEST(GroupLock, HeaderSizeWordDecidesHowFarNamesAreRead) {
    // 300 fields put the names from 2185 on: read when the word at 2 says
    // the header is that long, not when it says 2000 or less.
    std::vector<Field> fields{{"First", 3, 2}, {"Second", 3, 2}};
    Bytes header = header_at(12, 300, 120, 385 + 6 * 300, fields, 4096);
    const std::string head = std::string(preamble) + table_line(0, "WIDE") + anne;
    const Bytes key = concat({key_short(10), key_short(20)});
    {
        Site s;
        s.table("WIDE.DB", header);
        EXPECT_EQ(s.listing("WIDE", {anne_lock(key)}), head + line("First", "10") + line("Second", "20") + "\n");
    }
    put16(header, 2, 2000);
    {
        Site s;
        s.table("WIDE.DB", header);
        EXPECT_EQ(s.listing("WIDE", {anne_lock(key)}), head + "\n");
    }
}

namespace {

// A real lock directory copied to C:\DATA, its lock file replaced by one
// built in the test.
struct RealSite : Site {
    explicit RealSite(const std::string& real) { t.copy_realdata(real, "data"); }
};

}  // namespace

TEST(GroupLockRealTables, CaseIgnoredVersion9And12Headers) {
    KORVANE_NEEDS_REALDATA();
    // BANK/DATA keeps Kart.db (version 12) and Valut.DB (version 9).
    RealSite s("site1/BANK/DATA");
    const Bytes kart = concat({{0x80, 0x00, 0x00, 0x2A}, key_text("AB1", 3), key_text("40817810", 13),
                               key_date(1993, 3, 15), key_text("Y", 1), key_number(12.5)});
    const Bytes valut =
        concat({key_date(2000, 2, 29), key_short(1), key_short(840), key_number(28.5), key_short(-1)});
    const harness::Result r =
        s.run(BlockLockFile().table("KART", block({anne_lock(kart)})).table("VALUT", block({anne_lock(valut)})));
    EXPECT_EQ(r.out, std::string(preamble) + table_line(0, "KART") + anne + line("AutoInc", "     80 00 00 2A ") +
                         line("NOM_KRT", "AB1") + line("SCH_DT", "40817810") + line("DAT_OPL", "03/15/1993 ") +
                         line("FL_PRIOR", "Y") + line("PROC_PEN", "12.5") + "\n" + table_line(1, "VALUT") + anne +
                         line("Date", "02/29/2000 ") + line("KodOwner", "1") + line("KodVa", "840") +
                         line("Kurs", "28.5") + line("Relation", "-1") + "\n");
    EXPECT_EQ(r.status, 0);
}

TEST(GroupLockRealTables, Version11Header) {
    KORVANE_NEEDS_REALDATA();
    RealSite s("site7");
    const Bytes key = concat({key_short(1), key_short(-2), key_short(300), key_short(0), key_short(32767), key_short(-32767)});
    EXPECT_EQ(s.listing("SENSORS", {anne_lock(key)}),
              std::string(preamble) + table_line(0, "SENSORS") + anne + line("Priority", "1") +
                  line("PollingPriority", "-2") + line("ShowOrder", "300") + line("MeaningfulOrder", "0") +
                  line("GID", "32767") + line("ID", "-32767") + "\n");
}

TEST(GroupLockRealTables, ShortNamesFindTheirLongNames) {
    KORVANE_NEEDS_REALDATA();
    // Dados keeps Clientes.DB, Desmembramento.DB, honorario.DB and
    // Relatorio.DB (all version 12); its lock file names them CLIENTES,
    // DESMEM~1, HONORA~1 and RELATO~1.
    RealSite s("site6/Dados");
    const harness::Result r = s.run(
        BlockLockFile()
            .table("CLIENTES", block({anne_lock(concat({key_number(1), key_text("MARIA SOUZA", 35),
                                                        key_text("12345678901", 11)}))}))
            .table("DESMEM~1", block({anne_lock(concat({key_number(2), key_text("FAZENDA BOA VISTA", 35),
                                                        key_number(12.75)}))}))
            .table("HONORA~1", block({anne_lock(concat({key_number(3), key_text("JOSE", 35),
                                                        key_date(2009, 12, 31)}))}))
            .table("RELATO~1", block({anne_lock(concat({{0x80, 0x00, 0x00, 0x07}, key_date(2011, 1, 1),
                                                        key_text("Registro", 100)}))})));
    EXPECT_EQ(r.out, std::string(preamble) + table_line(0, "CLIENTES") + anne + line("Cod", "1") +
                         line("Nome", "MARIA SOUZA") + line("CPF", "12345678901") + "\n" +
                         table_line(1, "DESMEM~1") + anne + line("Cod", "2") + line("Nome", "FAZENDA BOA VISTA") +
                         line("Area Rural", "12.75") + "\n" + table_line(2, "HONORA~1") + anne +
                         line("Cod", "3") + line("Nome", "JOSE") + line("Data", "12/31/2009 ") + "\n" +
                         table_line(3, "RELATO~1") + anne + line("N\xBA", "     80 00 00 07 ") +
                         line("Data", "01/01/2011 ") + line("A\xE7" "ao", "Registro") + "\n");

    // banco keeps DB_Cliente.DB (version 11), named DB_CLI~1.
    RealSite b("site5/banco");
    EXPECT_EQ(b.listing("DB_CLI~1", {anne_lock(concat({{0x80, 0x00, 0x01, 0x00}, key_text("ANA LIMA", 80),
                                                         key_text("F", 1)}))}),
              std::string(preamble) + table_line(0, "DB_CLI~1") + anne + line("Cli_codigo", "     80 00 01 00 ") +
                  line("Cli_nome", "ANA LIMA") + line("Cli_sexo", "F") + "\n");
}

TEST(GroupLockRealTables, HeaderLongerThan2000Bytes) {
    KORVANE_NEEDS_REALDATA();
    // ANIMFORM.DB: 128 fields, a 6144-byte header whose names run to byte
    // 2841.  Fields 0 to 66 take 4548 key bytes; PctPool's name begins at
    // byte 2011.
    const struct {
        const char* name;
        unsigned type, size;
    } fields[] = {
        {"AnimalName", 1, 20}, {"Feed Half Sat", 6, 8}, {"Feed Half Sat Reference", 1, 200},
        {"Max Consumpt", 6, 8}, {"Max Consumpt Reference", 1, 200}, {"Min Prey", 6, 8},
        {"Min Prey Reference", 1, 200}, {"Temp Resp Slope", 6, 8}, {"Temp Resp Reference", 1, 200},
        {"Opt Temp", 6, 8}, {"Opt Temp Reference", 1, 200}, {"Max Temp", 6, 8}, {"Max Temp Reference", 1, 200},
        {"Min Temp", 6, 8}, {"Min Temp Reference", 1, 200}, {"Endog Resp", 6, 8},
        {"Endog Resp Reference", 1, 200}, {"SDA KResp", 6, 8}, {"KResp Reference", 1, 200},
        {"Excr/Resp", 6, 8}, {"Excr/Resp Reference", 1, 200}, {"Gamete/Biomass", 6, 8},
        {"Gamete/Biomass Reference", 1, 200}, {"Gamete Mort", 6, 8}, {"Gamete Mort Reference", 1, 200},
        {"Mort Coeff", 6, 8}, {"Mort Coeff Reference", 1, 200}, {"Carr Capacity", 6, 8},
        {"Carr Capacity Reference", 1, 200}, {"Mean Weight", 6, 8}, {"Mean Weight Ref", 1, 200},
        {"FracLipid", 6, 8}, {"FracLipid Reference", 1, 200}, {"Toxicity Record", 1, 15}, {"Lifespan", 6, 8},
        {"Lifespan Reference", 1, 200}, {"Animal Type", 1, 15}, {"AveDrift", 6, 8},
        {"AveDrift Reference", 1, 200}, {"AutoSpawn", 9, 1}, {"SpawnDate1", 2, 4}, {"SpawnDate2", 2, 4},
        {"SpawnDate3", 2, 4}, {"SpawnDateReference", 1, 200}, {"SpawnUnlimited", 9, 1}, {"SpawnLimit", 3, 2},
        {"UseAllometric_C", 9, 1}, {"CA", 6, 8}, {"CB", 6, 8}, {"UseAllometric_R", 9, 1}, {"RA", 6, 8},
        {"RB", 6, 8}, {"UseSet1", 9, 1}, {"RQ", 6, 8}, {"RTO", 6, 8}, {"RTM", 6, 8}, {"RTL", 6, 8},
        {"RK1", 6, 8}, {"RK4", 6, 8}, {"ACT", 6, 8}, {"BACT", 6, 8}, {"FracInWaterCol", 6, 8},
        {"FracInWaterColReference", 1, 200}, {"GuildTaxa", 1, 15}, {"PctRiffle", 6, 8},
        {"PctRiffle Reference", 1, 200}, {"PctPool", 6, 8},
    };
    Bytes key;
    std::string want = std::string(preamble) + table_line(0, "ANIMFORM") + anne;
    for (const auto& f : fields) {
        const std::string name = f.name;
        if (name == "AnimalName") {
            key = concat({key, key_text("Brown Trout", f.size)});
            want += line(name, "Brown Trout");
        } else if (name == "SpawnDate1") {
            key = concat({key, key_date(1998, 5, 1)});
            want += line(name, "05/01/1998 ");
        } else if (name == "SpawnLimit") {
            key = concat({key, key_short(3)});
            want += line(name, "3");
        } else if (name == "PctPool") {
            key = concat({key, key_number(0.25)});
            want += line(name, "0.25");
        } else {  // blank
            key = concat({key, Bytes(f.size, 0)});
            const char* blank[] = {"", "", "00/00/00 ", "0", "", "", "0", "", "", "     00 "};
            want += line(name, blank[f.type]);
        }
    }
    ASSERT_EQ(key.size(), 4548u);
    RealSite s("site8");
    EXPECT_EQ(s.listing("ANIMFORM", {anne_lock(key)}), want + "\n");
}

TEST(GroupLockShortNames, WhichEntryAShortNameResolvesTo) {
    const Bytes literal = TableHeader(12).field("Literal", 3, 2).build();
    const Bytes longer = TableHeader(12).field("Long", 3, 2).build();
    const struct {
        std::vector<std::pair<const char*, bool>> files;  // name, holds the "Long" header
        const char* resolves;                             // the label decoded, or nullptr: not available
    } cases[] = {
        {{{"CustomerList.DB", true}}, "Long"},
        {{{"customerlist.db", true}}, "Long"},
        {{{"Cust Omer.DB", true}}, "Long"},                // a space needs a short name
        {{{"cust.omer.DB", true}}, "Long"},                // so does a dot before the extension
        {{{"Customers Old.DB", true}, {"CustomerList.DB", true}}, nullptr},  // two candidates
        {{{"CustomerList.PX", true}}, nullptr},            // another extension
        {{{"Custom.DB", true}}, nullptr},                  // needs no short name
        {{{"Orders Old.DB", true}}, nullptr},              // another base
        {{{"CUSTOM~1.DB", false}, {"CustomerList.DB", true}}, "Literal"},  // an exact match comes first
        {{{"custom~1.db", false}, {"CustomerList.DB", true}}, "Literal"},  // so does one without case
    };
    for (const auto& c : cases) {
        Site s;
        for (const auto& f : c.files) s.table(f.first, f.second ? longer : literal);
        const std::string head = std::string(preamble) + table_line(0, "CUSTOM~1") + anne;
        EXPECT_EQ(s.listing("CUSTOM~1", {anne_lock(key_short(9))}),
                  c.resolves ? head + line(c.resolves, "9") + "\n"
                             : head + "     C:\\DATA\\CUSTOM~1.DB not available so can't decode lock list:     80 09 \n")
            << c.files.front().first;
    }
}

TEST(GroupLockShortNames, OnlyATildeAndDigitsMakeAShortName) {
    const struct {
        const char* table;
        bool decoded;
    } cases[] = {{"PAYMEN~1", true}, {"PAYMEN~X", false}, {"PAYMEN~", false}, {"PAYMEN~1X", false}};
    for (const auto& c : cases) {
        Site s;
        s.table("PAYMENTS LONG.DB", TableHeader(12).field("Long", 3, 2).build());
        s.table("PAYMENTS.DB", TableHeader(12).field("Eight", 3, 2).build());
        const std::string head = std::string(preamble) + table_line(0, c.table) + anne;
        EXPECT_EQ(s.listing(c.table, {anne_lock(key_short(9))}),
                  c.decoded ? head + line("Long", "9") + "\n"
                            : head + "     C:\\DATA\\" + c.table + ".DB not available so can't decode lock list:     80 09 \n")
            << c.table;
    }
}

TEST(GroupLockShortNames, TablesOpenBesideTheLockFileFound) {
    TempDir t;
    const Bytes right = TableHeader(12).field("Right", 3, 2).build();
    const Bytes wrong = TableHeader(12).field("Wrong", 3, 2).build();
    const BlockLockFile lock =
        BlockLockFile().table("T", block({group_lock(3, 1, key_short(1))})).table("GONE", block({group_lock(3, 1, key_short(2))}));
    // A directory reached by its short name: the messages show the DOS path.
    t.write("Paradox Data/PDOXUSRS.LCK", lock.build());
    t.write("Paradox Data/T.DB", right);
    // Two directories that differ only in case: the table is read from the
    // one the lock file was found in, never from its sibling.
    t.write("data/PDOXUSRS.LCK", lock.build());
    t.write("data/T.DB", right);
    t.write("DATA/T.DB", wrong);
    for (const char* dir : {"PARADO~1", "data"}) {
        const std::string dos = dir == std::string("data") ? "DATA" : dir;
        const harness::Result r = harness::run({"-q", dir}, t.path(), "C=" + t.path());
        EXPECT_EQ(r.out, "\nOpened C:\\" + dos + "\\PDOXUSRS.LCK\n" +
                             "Netfile directory is = \n" + table_line(0, "T") +
                             "     Session =   3 User=Unknown Group Lock on the following fields:\n" +
                             line("Right", "1") + "\n" + table_line(1, "GONE") +
                             "     Session =   3 User=Unknown Group Lock on the following fields:\n" +
                             "     C:\\" + dos + "\\GONE.DB not available so can't decode lock list:     80 02 \n")
            << dir;
    }
}

#ifndef _WIN32
namespace {

// Runs argv as the unprivileged user nobody (through setpriv when we are
// root), from cwd; gives back standard output and the exit status.
harness::Result run_unprivileged(std::vector<std::string> argv, const std::string& cwd, const std::string& drives) {
    if (::geteuid() == 0)
        argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::dup2(out[1], 1);
        if (::chdir(cwd.c_str()) != 0) _exit(126);
        setenv("KORVANE_DRIVES", drives.c_str(), 1);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::close(out[1]);
    harness::Result r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace

TEST(GroupLock, TableFileThatCannotBeOpenedForWritingIsDecoded) {
    TempDir t;
    const BlockLockFile lock = BlockLockFile().table("RO", block({group_lock(3, 1, key_short(42))}));
    const std::string lock_file = t.write("data/PDOXUSRS.LCK", lock.build());
    const std::string table = t.write("data/RO.DB", TableHeader(12).field("Id", 3, 2).build());
    // The lock file may be written by the user, the table only read.
    fs::permissions(t.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(t / "data", fs::perms::all, fs::perm_options::add);
    fs::permissions(lock_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    const std::string drives = "C=" + t.path();
    const harness::Result probe = run_unprivileged({"test", "-w", lock_file, "-a", "-x", KORVANE_BINARY}, "/", drives);
    if (probe.status != 0)
        GTEST_SKIP() << "cannot run the program as an unprivileged user that reaches " << t.path()
                     << " (setpriv missing, or no permission): status " << probe.status;

    const std::string head = "\nOpened C:\\DATA\\PDOXUSRS.LCK\nNetfile directory is = \n" + table_line(0, "RO") +
                             "     Session =   3 User=Unknown Group Lock on the following fields:\n";
    // Writable or read-only, the table is decoded: it is only ever read.
    fs::permissions(table, fs::perms::all, fs::perm_options::add);
    harness::Result r = run_unprivileged({KORVANE_BINARY, "-q", "data"}, t.path(), drives);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head + line("Id", "42") + "\n");

    fs::permissions(table, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    r = run_unprivileged({KORVANE_BINARY, "-q", "data"}, t.path(), drives);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head + line("Id", "42") + "\n");
}

TEST(GroupLock, EveryLockDecodedUnderALowOpenFileLimit) {
    KORVANE_NOT_UNDER_VALGRIND();
    // Sixteen descriptors: the standard three, the lock file, and room for
    // a table file at a time, but not for one left open by each lock.
    Site s;
    s.table("MANY.DB", TableHeader(12).field("Id", 3, 2).build());
    std::vector<Entry> locks;
    std::string want = std::string(preamble) + table_line(0, "MANY");
    for (int i = 0; i < 24; ++i) {
        locks.push_back(anne_lock(key_short(i)));
        want += anne + line("Id", std::to_string(i)) + "\n";
    }
    s.t.write("data/PDOXUSRS.LCK", BlockLockFile().net_dir("N:\\").table("MANY", block(locks)).build());
    harness::ProcessOptions low;
    low.in_child = [] {
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        const rlimit limit{16, 16};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    };
    const harness::Result r = harness::run_process({"-q", "data"}, s.t.path(), s.drives(), low);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}
#endif

#ifdef __linux__
TEST(GroupLock, TableFileThatOpensButCannotBeRead) {
    // /proc/self/mem opens as a regular file, but reading its first bytes
    // (an address never mapped) fails.
    if (::access("/proc/self/mem", R_OK | W_OK) != 0) GTEST_SKIP() << "no /proc/self/mem to read from";
    Site s;
    s.t.mkdir("data");
    fs::create_symlink("/proc/self/mem", s.t / "data/BROKEN.DB");
    EXPECT_EQ(s.listing("BROKEN", {anne_lock(key_short(42)), record_lock(3, 1, 5)}),
              std::string(preamble) + table_line(0, "BROKEN") + anne + "BROKEN not available\n" +
                  "     Session =   3 User=ANNE Record Lock on record number 5\n");
}
#endif
