// Group locks over real tables: the stored key values of real records (read
// from the tables' data blocks by a small reader of this file's own) put
// into a group lock, and the values the JSON report gives them checked
// against values read once by hand from the same records.  Then tables
// whose names the lock file cuts at eight characters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/harness.h"

using namespace fixtures;
using harness::TempDir;
using nlohmann::json;

namespace {

// Skipped, saying so, where the host's converter lacks the code page.
#define KORVANE_NEEDS_HOST_CODEPAGE(cp) \
    if (!korvane::platform::host_codepages()->converts(cp)) \
        GTEST_SKIP() << "the host's converter has no code page " << (cp)

// ---- A reader of a table's records -----------------------------------------
//
// Header: record size (16-bit at 0), header size (16-bit at 2), block size
// in KiB (byte 5), record count (32-bit at 6), first data block (16-bit at
// 14), field count (16-bit at 33), format version (byte 57); the fields'
// type and size bytes from 120 on (versions 5 and up).  Data block n
// (counted from 1) lies at header size + (n - 1) * block size: its next
// block (16-bit at 0), then at 4 the offset of its last record (signed
// 16-bit; negative when the block is empty), the records from 6 on.
struct RealTable {
    Bytes file;
    std::vector<std::pair<unsigned, unsigned>> fields;  // type, size
    std::vector<Bytes> records;
    std::uint32_t record_count = 0;
};

unsigned le16(const Bytes& b, std::size_t at) { return b.at(at) | (static_cast<unsigned>(b.at(at + 1)) << 8); }

RealTable read_table(const std::string& path) {
    RealTable t;
    t.file = read_file(path);
    const Bytes& b = t.file;
    const unsigned record_size = le16(b, 0), header_size = le16(b, 2), block_size = b.at(5) * 1024u;
    t.record_count = le16(b, 6) | (le16(b, 8) << 16);
    const unsigned field_count = le16(b, 33);
    EXPECT_GE(b.at(57), 5) << path;
    unsigned sum = 0;
    for (unsigned i = 0; i < field_count; ++i) {
        t.fields.emplace_back(b.at(120 + 2 * i), b.at(121 + 2 * i));
        sum += b.at(121 + 2 * i);
    }
    EXPECT_EQ(sum, record_size) << path;
    for (unsigned block = le16(b, 14), hops = 0; block != 0 && hops < 10000; ++hops) {
        const std::size_t at = header_size + (block - 1) * std::size_t{block_size};
        const int last = static_cast<std::int16_t>(le16(b, at + 4));
        for (std::size_t off = 0; last >= 0 && off <= static_cast<std::size_t>(last); off += record_size)
            t.records.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at + 6 + off),
                                   b.begin() + static_cast<std::ptrdiff_t>(at + 6 + off + record_size));
        block = le16(b, at);
    }
    EXPECT_EQ(t.records.size(), t.record_count) << path;
    return t;
}

// The stored bytes of a record's first n fields.
Bytes first_fields(const RealTable& t, std::size_t record, std::size_t n) {
    std::size_t len = 0;
    for (std::size_t i = 0; i < n; ++i) len += t.fields.at(i).second;
    const Bytes& r = t.records.at(record);
    return Bytes(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(len));
}

std::string hex(const Bytes& b, std::size_t from, std::size_t n) {
    static const char* const digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = from; i < from + n; ++i) {
        s += digits[b.at(i) >> 4];
        s += digits[b.at(i) & 0x0F];
    }
    return s;
}

// A lock directory C:\DATA with its network control file on N: (user ANNE,
// session 3).
struct Site {
    TempDir t;
    Site() { t.write("net/PDOXUSRS.NET", NetFile(4).user(1, "ANNE", 3).build()); }
    std::string drives() const { return "C=" + t.path() + ";N=" + t / "net"; }
    harness::Result run(BlockLockFile lock, const std::vector<std::string>& switches) const {
        t.write("data/PDOXUSRS.LCK", lock.net_dir("N:\\").build());
        std::vector<std::string> args = switches;
        args.push_back("data");
        return harness::run(args, t.path(), drives());
    }
    // The one group lock of the JSON report of a lock file with one table.
    json group(const std::string& table, const Bytes& key, const std::vector<std::string>& switches = {}) const {
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), switches.begin(), switches.end());
        const harness::Result r = run(BlockLockFile().table(table, block({group_lock(3, 1, key)})), args);
        EXPECT_EQ(r.status, 0) << r.err;
        const json doc = json::parse(r.out);
        return doc.at("tables").at(0).at("locks").at(0).at("group");
    }
};

// ---- Real records as group-lock keys ---------------------------------------

struct Want {
    const char* name;
    const char* type_name;
    json value;
};

struct RecordCase {
    const char* table;   // below the real tables
    const char* listed;  // the table's name in the lock file, and its file's
    std::size_t record;  // in block order
    std::size_t fields;  // how many leading fields the key holds
    int codepage;        // the header's
    std::vector<Want> want;
};

TEST(RealRecordKeys, EveryStoredTypeOfTheRealTables) {
    KORVANE_NEEDS_REALDATA();
    const std::string tables = harness::realdata("tables/");
    // Values read once from the records by hand, not by Korvane.
    const std::vector<RecordCase> cases = {
        {"newGoldnet/DevelopmentRunFolders/Data/Currency/Coins.DB", "COINS", 0, 4, 1252,
         {{"CoinCode", "autoincrement", 747}, {"ISO", "alpha", "AFA"}, {"Description", "alpha", "Afghani"},
          {"CountryName", "alpha", "AFGHANISTAN"}}},
        {"newGoldnet/DevelopmentRunFolders/Data/Currency/Coins.DB", "COINS", 1, 2, 1252,
         {{"CoinCode", "autoincrement", 748}, {"ISO", "alpha", "ALL"}}},
        {"newGoldnet/DevelopmentRunFolders/Data/Currency/Coins.DB", "COINS", 196, 1, 1252,
         {{"CoinCode", "autoincrement", 943}}},
        {"newGoldnet/DevelopmentRunFolders/Data/Mivzaq/Banks.DB", "BANKS", 0, 16, 1255,
         {{"BankNo", "long", 3}, {"Name", "alpha", "בנק גמול"}, {"DescStart", "number", 4.0},
          {"DescLength", "number", 32.0}, {"CoinStart", "number", nullptr},
          {"MaskString", "alpha", "bbbaaaaaaasssxxxx"}, {"UseInExport", "logical", true}}},
        {"newGoldnet/DevelopmentRunFolders/Data/Mivzaq/Banks.DB", "BANKS", 1, 16, 1255,
         {{"BankNo", "long", 4}, {"DescStart", "number", 0.0}, {"UseInExport", "logical", nullptr}}},
        {"newGoldnet/DevelopmentRunFolders/Data/Mivzaq/Banks.DB", "BANKS", 24, 1, 1255, {{"BankNo", "long", 68}}},
        {"DEMarket/bd/Produto.DB", "PRODUTO", 0, 11, 1252,
         {{"Cod_Produto", "autoincrement", 22}, {"Nome", "alpha", "MACARRAO ESTRELA"}, {"Preco", "money", 2.2},
          {"Data", "date", nullptr}, {"Descricao", "memo", nullptr}, {"Secao", "alpha", "alimento"},
          {"Preco compra", "money", 1.81}, {"Validade", "date", "2012-10-30"}, {"Unidade", "alpha", nullptr},
          {"Quant", "number", 1971.0}, {"CODBARRA", "alpha", "1234567891234"}}},
        {"DEMarket/Backup/backup-09-07/bd/Produto.DB", "PRODUTO", 10, 3, 1252, {{"Preco", "number", 8.99}}},
        {"DEMarket/bd/Item.DB", "ITEM", 0, 5, 1252,
         {{"Codigo", "autoincrement", 533}, {"Cod_Item", "long", 203}, {"Cod_Produto", "long", 18},
          {"Preco", "money", 3.0}, {"Quantidade", "number", 10.0}}},
        // The header says 1252 for text in 1251: the header's code page is the one used.
        {"Individual-dictionary/_QSQ21.DB", "_QSQ21", 0, 8, 1252,
         {{"Number", "long", 13}, {"Word", "alpha", "âîçíèêàòü, ïîÿâëÿòüñÿ"},
          {"Translate", "alpha", "arise (arose, arisen)"}, {"Topic", "long", 6},
          {"DateRec", "timestamp", "2013-08-20T01:39:21.671"}, {"Rate", "short", 0},
          {"Usersel", "logical", true}, {"Fraza", "logical", false}}},
        {"Individual-dictionary/_QSQ21.DB", "_QSQ21", 600, 5, 1252, {{"DateRec", "timestamp", "2014-03-12T17:25:17.022"}}},
        {"Individual-dictionary/_QSQ21.DB", "_QSQ21", 1200, 5, 1252,
         {{"Number", "long", 1321}, {"DateRec", "timestamp", "2017-02-09T21:20:55.022"}}},
        // A double-byte code page, converted by the host.
        {"KIS_KPTA/DB/CODELIST.DB", "CODELIST", 0, 5, 949,
         {{"CODE_GROUP", "alpha", "CURR_TYPE"}, {"CODE_TYPE", "alpha", "AED"},
          {"CODE_CONTENTS", "alpha", "아랍에미리트 디르함"}, {"CODE_ETC", "alpha", nullptr}, {"USE", "logical", true}}},
    };
    // The double-byte code page only where the host converts it.
    const bool host_converts_949 = korvane::platform::host_codepages()->converts(949);
    for (const RecordCase& c : cases) {
        if (c.codepage == 949 && !host_converts_949) continue;
        SCOPED_TRACE(std::string(c.table) + " record " + std::to_string(c.record));
        const RealTable table = read_table(tables + c.table);
        Site s;
        s.t.write(std::string("data/") + c.listed + ".DB", table.file);
        const Bytes key = first_fields(table, c.record, c.fields);
        const json g = s.group(c.listed, key);
        ASSERT_EQ(g.at("state"), "decoded");
        EXPECT_EQ(g.at("table_codepage"), c.codepage);
        const json& fields = g.at("fields");
        ASSERT_EQ(fields.size(), c.fields);
        // Every field's bytes are its stored bytes in the record.
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.fields; ++i) {
            EXPECT_EQ(fields[i].at("type"), table.fields[i].first);
            EXPECT_EQ(fields[i].at("size"), table.fields[i].second);
            EXPECT_EQ(fields[i].at("hex"), hex(key, at, table.fields[i].second)) << i;
            at += table.fields[i].second;
        }
        for (const Want& w : c.want) {
            const json* f = nullptr;
            for (const json& x : fields)
                if (x.at("name") == w.name) f = &x;
            ASSERT_NE(f, nullptr) << w.name;
            EXPECT_EQ(f->at("type_name"), w.type_name) << w.name;
            // Numbers compared as the doubles they read back as.
            EXPECT_EQ(f->at("value"), w.value) << w.name;
            if (w.value.is_number_float()) {
                EXPECT_EQ(f->at("value").get<double>(), w.value.get<double>()) << w.name;
            }
        }
    }
    if (!host_converts_949) GTEST_SKIP() << "CODELIST.DB left out: the host's converter has no code page 949";
}

// Field names and alpha values are converted from the header's code page
// when Korvane or the host knows it, else from --codepage, with a notice;
// both keep their raw bytes.
TEST(RealRecordKeys, TextsInTheHeadersCodePage) {
    KORVANE_NEEDS_HOST_CODEPAGE(949);
    Site s;
    Bytes header = TableHeader(12).field("\xC8\xEC\xFF", 1, 4).field("N", 4, 4).build();
    const Bytes key = concat({key_text("\xE4\xE0", 4), Bytes{0x80, 0, 0, 0x0C}});
    const struct {
        int header_codepage;
        const char* run_codepage;
        const char* name;
        const char* value;
    } cases[] = {
        {1251, "--codepage=1252", "Имя", "да"},
        {1252, "--codepage=1251", "Èìÿ", "äà"},
        {949, "--codepage=1251", "흠\uFFFD", "菴"},  // a double-byte code page; 0xFF begins no character
        {0, "--codepage=1252", "Èìÿ", "äà"},
        {999, "--codepage=1251", "Имя", "да"},  // one nobody converts: the run's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header_codepage);
        put16(header, 106, static_cast<unsigned>(c.header_codepage));
        s.t.write("data/NAMES.DB", header);
        const harness::Result r = s.run(
            BlockLockFile().table("NAMES", block({group_lock(3, 1, key), group_lock(3, 1, key)})),
            {"--json", c.run_codepage});
        ASSERT_EQ(r.status, 0) << r.err;
        const json doc = json::parse(r.out);
        const json& g = doc.at("tables").at(0).at("locks").at(0).at("group");
        EXPECT_EQ(g.at("table_codepage"), c.header_codepage ? json(c.header_codepage) : json(nullptr));
        // Said once for the table, however many of its locks there are.
        const std::string notice = "table NAMES: its header names code page 999, which this host does not "
                                   "convert; its texts are read in code page 1251";
        EXPECT_EQ(doc.at("notices"), c.header_codepage == 999 ? json::array({notice}) : json::array());
        EXPECT_EQ(r.err, c.header_codepage == 999 ? "korvane: " + notice + "\n" : "");
        const json& f = g.at("fields").at(0);
        EXPECT_EQ(f.at("name"), c.name);
        EXPECT_EQ(f.at("name_hex"), "C8ECFF");
        EXPECT_EQ(f.at("value"), c.value);
        EXPECT_EQ(f.at("hex"), "E4E00000");
        EXPECT_EQ(g.at("fields").at(1).at("value"), 12);
    }
}

// Every record of the real Korean table (code page 949) as a group lock's
// key: each alpha value as Python's codecs decode its bytes (a decoder of
// its own, neither glibc's nor Windows's), U+FFFD for what does not decode.
TEST(RealRecordKeys, KoreanTableAgainstPythonsCodecs) {
    KORVANE_NEEDS_REALDATA();
    KORVANE_NEEDS_HOST_CODEPAGE(949);
    if (std::system("python3 -c 'import codecs; codecs.lookup(\"cp949\")' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no python3 with the cp949 codec to compare with";
    const RealTable table = read_table(harness::realdata("tables/KIS_KPTA/DB/CODELIST.DB"));
    ASSERT_EQ(table.records.size(), 677u);
    constexpr std::size_t alpha_fields = 4, per_block = 4;  // 225 bytes of key: four locks to a block

    // The alpha values' bytes (up to the first NUL), and Python's UTF-8 of them.
    std::vector<std::string> stored;
    for (const Bytes& r : table.records)
        for (std::size_t i = 0, at = 0; i < alpha_fields; at += table.fields[i].second, ++i) {
            std::string v(r.begin() + static_cast<std::ptrdiff_t>(at),
                          r.begin() + static_cast<std::ptrdiff_t>(at + table.fields[i].second));
            stored.push_back(v.substr(0, v.find('\0')));
        }
    TempDir py;
    std::string in;
    for (const std::string& v : stored) in += hex(Bytes(v.begin(), v.end()), 0, v.size()) + "\n";
    py.write("in.txt", Bytes(in.begin(), in.end()));
    const std::string command = "python3 -c 'import sys\nfor l in sys.stdin: "
                                "print(bytes.fromhex(l.strip()).decode(\"cp949\", \"replace\").encode().hex())' < " +
                                (py / "in.txt") + " > " + (py / "out.txt");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Bytes out = read_file(py / "out.txt");
    std::vector<std::string> want;
    std::string line;
    for (const std::uint8_t b : out) {
        if (b != '\n') {
            line += static_cast<char>(b);
            continue;
        }
        std::string utf8;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            utf8 += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        want.push_back(utf8);
        line.clear();
    }
    ASSERT_EQ(want.size(), stored.size());

    std::size_t non_ascii = 0;
    for (std::size_t first = 0; first < table.records.size(); first += per_block) {
        std::vector<Entry> locks;
        for (std::size_t r = first; r < first + per_block && r < table.records.size(); ++r)
            locks.push_back(group_lock(3, 1, first_fields(table, r, alpha_fields)));
        Site s;
        s.t.write("data/CODELIST.DB", table.file);
        const harness::Result res = s.run(BlockLockFile().table("CODELIST", block(locks)), {"--json"});
        ASSERT_EQ(res.status, 0) << res.err;
        const json doc = json::parse(res.out);
        const json& got = doc.at("tables").at(0).at("locks");
        ASSERT_EQ(got.size(), locks.size());
        for (std::size_t k = 0; k < locks.size(); ++k) {
            const json& fields = got[k].at("group").at("fields");
            for (std::size_t i = 0; i < alpha_fields; ++i) {
                const std::string& v = stored[(first + k) * alpha_fields + i];
                SCOPED_TRACE("record " + std::to_string(first + k) + " field " + std::to_string(i));
                if (v.empty()) {
                    EXPECT_TRUE(fields[i].at("value").is_null());
                    continue;
                }
                EXPECT_EQ(fields[i].at("value"), want[(first + k) * alpha_fields + i]);
                if (v != want[(first + k) * alpha_fields + i]) ++non_ascii;
            }
        }
    }
    // Most of the table is Korean.
    EXPECT_GT(non_ascii, 600u);
}

// ---- Table names cut at eight characters --------------------------------
//
// Real lock files list USERCONF for USERCONFIG.DB, and STANDARD for a
// directory holding STANDARD1.DB and STANDARD2.DB.

// Each table file's one field is named after the file, so that the report
// tells which file it read.
Bytes header_naming(const std::string& file) { return TableHeader(12).field(file, 4, 4).build(); }

const Bytes long_12{0x80, 0, 0, 0x0C};

BlockLockFile two_group_locks(const std::string& table) {
    return BlockLockFile().table(table, block({group_lock(3, 1, long_12), group_lock(3, 1, long_12)}));
}

TEST(CutTableNames, TheOneTableFileThatBeginsWithTheListedName) {
    const struct {
        const char* listed;
        std::vector<std::string> files;
        const char* found;  // nullptr: none
    } cases[] = {
        {"USERCONF", {"USERCONFIG.DB"}, "USERCONFIG.DB"},
        {"USERCONF", {"UserConfig.db"}, "UserConfig.db"},
        {"USERCONF", {"USERCONF.DB", "USERCONFIG.DB"}, "USERCONF.DB"},  // its own name first
        {"STANDARD", {"STANDARD1.DB", "STANDARD1.PX", "STANDARD.VAL", "STANDARDS.TXT"}, "STANDARD1.DB"},
        {"STANDARD", {"STANDARD1.DB", "STANDARD2.DB"}, nullptr},
        {"USERCON", {"USERCONFIG.DB"}, nullptr},  // seven characters: a whole name
        {"USERCONF", {"USERCONFIG.PX"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listed) + " with " + std::to_string(c.files.size()) + " files, first " +
                     c.files.front());
        Site s;
        for (const std::string& f : c.files) s.t.write("data/" + f, header_naming(f));
        const harness::Result js = s.run(two_group_locks(c.listed), {"--json"});
        const json doc = json::parse(js.out);
        const json& locks = doc.at("tables").at(0).at("locks");
        ASSERT_EQ(locks.size(), 2u);
        for (const json& lock : locks) {
            const json& g = lock.at("group");
            if (c.found) {
                EXPECT_EQ(g.at("state"), "decoded");
                EXPECT_EQ(g.at("table_file"), std::string("C:\\DATA\\") + c.found);
                EXPECT_EQ(g.at("host_path"), s.t / "data/" + c.found);
                EXPECT_EQ(g.at("fields").at(0).at("name"), c.found);
                EXPECT_EQ(g.at("fields").at(0).at("value"), 12);
            } else {
                EXPECT_EQ(g.at("state"), "not_available");
                EXPECT_EQ(g.at("table_file"), std::string("C:\\DATA\\") + c.listed + ".DB");
                EXPECT_TRUE(g.at("host_path").is_null());
            }
            EXPECT_EQ(g.at("table"), c.listed);
        }

        // The text report is the one of the same directory with the table
        // file under the listed name (or with no table file at all).
        const harness::Result text = s.run(two_group_locks(c.listed), {"-q"});
        Site same;
        if (c.found) same.t.write(std::string("data/") + c.listed + ".DB", header_naming(c.found));
        const harness::Result want = same.run(two_group_locks(c.listed), {"-q"});
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.out, want.out);
        if (c.found) {
            EXPECT_NE(text.out.find(std::string("[") + c.found + "]      80 00 00 0C \n"), std::string::npos) << text.out;
            EXPECT_EQ(text.err, "");
            EXPECT_EQ(doc.at("notices"), json::array());
        }
    }
}

TEST(CutTableNames, SeveralCandidatesAreNamedOncePerTableName) {
    Site s;
    for (const char* f : {"STANDARD2.DB", "STANDARD1.DB", "USERCONF1.DB", "USERCONF2.db"}) s.t.write(std::string("data/") + f, header_naming(f));
    BlockLockFile lock = two_group_locks("STANDARD");
    lock.table("USERCONF", block({group_lock(3, 1, long_12)})).table("STANDARD", block({group_lock(3, 1, long_12)}));
    const std::string standard = "table STANDARD: several table files begin with its name: STANDARD1.DB, STANDARD2.DB";
    const std::string userconf = "table USERCONF: several table files begin with its name: USERCONF1.DB, USERCONF2.db";

    const harness::Result text = s.run(lock, {"-q"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "korvane: " + standard + "\nkorvane: " + userconf + "\n");
    EXPECT_NE(text.out.find("     C:\\DATA\\STANDARD.DB not available so can't decode lock list:"), std::string::npos);

    const harness::Result js = s.run(lock, {"--json"});
    EXPECT_EQ(js.status, 0);
    EXPECT_EQ(js.err, text.err);
    const json doc = json::parse(js.out);
    EXPECT_EQ(doc.at("notices"), json::array({standard, userconf}));
    for (const json& t : doc.at("tables"))
        for (const json& l : t.at("locks")) EXPECT_EQ(l.at("group").at("state"), "not_available");
}

// The document keeps the first notices up to its limit, in the order said,
// and says nothing of the rest; the error stream has every one, and the
// run is complete.  Names of tables with several candidates each, one
// under, at and over the limit.
TEST(CutTableNames, NoticesBeyondTheDocumentsLimitOnlyOnTheErrorStream) {
    const std::size_t limit = 32;  // the notices a document keeps
    for (const std::size_t count : {limit - 1, limit, limit + 1, limit + 7}) {
        SCOPED_TRACE(std::to_string(count) + " notices");
        Site s;
        BlockLockFile lock;
        std::vector<std::string> said;
        std::string err;
        for (std::size_t i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "AMBIG%03u", static_cast<unsigned>(i % 1000));
            for (const char* end : {"1.DB", "2.DB"})
                s.t.write(std::string("data/") + name + end, header_naming(std::string(name) + end));
            lock.table(name, block({group_lock(3, 1, long_12)}));
            said.push_back(std::string("table ") + name + ": several table files begin with its name: " + name +
                           "1.DB, " + name + "2.DB");
            err += "korvane: " + said.back() + "\n";
        }
        // Said once per name however many tables name it; a name with
        // exactly one candidate never said to be ambiguous.
        s.t.write("data/ONLYONE1X.DB", header_naming("ONLYONE1X.DB"));
        for (const char* again : {"AMBIG000", "ONLYONE1", "ONLYONE1"}) lock.table(again, block({group_lock(3, 1, long_12)}));
        const harness::Result js = s.run(lock, {"--json"});
        EXPECT_EQ(js.status, 0);
        EXPECT_EQ(js.err, err);
        const json doc = json::parse(js.out);
        const std::vector<std::string> kept(said.begin(), said.begin() + static_cast<long>(std::min(count, limit)));
        EXPECT_EQ(doc.at("notices"), json(kept));
        EXPECT_EQ(doc.at("complete"), true);
        EXPECT_EQ(doc.at("tables").size(), count + 3);
        EXPECT_EQ(doc.at("tables").back().at("locks").at(0).at("group").at("state"), "decoded");
    }
}

}  // namespace
