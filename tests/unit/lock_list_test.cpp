// The list of locks' compact store: texts kept once, facts that give back
// what was put in, the list's order (directory, table, session, then the
// walk's order) against a plain stable sort, and the server's ages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "scan/facts.h"
#include "scan/list_ages.h"

using namespace korvane;
using scan::Kind;
using scan::Stale;

TEST(LockList, TextsAreKeptOnceAndGivenBackByteForByte) {
    scan::TextPool pool;
    EXPECT_EQ(pool.intern(""), 0u);
    const std::string odd("A\0B\xFF", 4);
    const std::vector<std::string> texts{"CUSTOMER", "ORDERS", odd, "customer", "CUSTOMER "};
    std::vector<std::uint32_t> ids;
    for (const std::string& t : texts) ids.push_back(pool.intern(t));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(pool.intern(texts[i]), ids[i]) << i;
        EXPECT_EQ(pool.text(ids[i]), texts[i]) << i;
        std::uint32_t found = 0;
        EXPECT_TRUE(pool.find(texts[i], found));
        EXPECT_EQ(found, ids[i]);
    }
    std::uint32_t none = 0;
    EXPECT_FALSE(pool.find("NOT THERE", none));
    // Past many growths of the index every text is still found.
    for (int i = 0; i < 5000; ++i) pool.intern("T" + std::to_string(i));
    EXPECT_EQ(pool.size(), texts.size() + 1 + 5000);
    for (int i = 0; i < 5000; i += 499) EXPECT_EQ(pool.text(pool.intern("T" + std::to_string(i))), "T" + std::to_string(i));
    EXPECT_EQ(pool.text(ids[2]), odd);
}

TEST(LockList, AFactGivesBackWhatWasPutIn) {
    struct Case {
        Kind kind;
        Stale stale;
        bool number;
        std::int32_t n;
        std::string text;
        std::string what;  // as the list gives it
    };
    const Case cases[] = {
        {Kind::record, Stale::yes, true, 41, "", "41"},
        {Kind::prevent_record, Stale::no, true, -7, "", "-7"},
        {Kind::family, Stale::unknown, true, 32767, "", "32767"},
        {Kind::record, Stale::unknown, true, 2147483647, "", "2147483647"},
        {Kind::table, Stale::no, false, 0, "DB", "DB"},
        {Kind::group, Stale::yes, false, 0, "12,NAME7", "12,NAME7"},
        {Kind::unknown, Stale::unknown, false, 0, "", ""},
        // A record lock whose what is a text (as a list built by hand has it).
        {Kind::record, Stale::yes, false, 0, "<img>", "<img>"},
    };
    scan::LockList list;
    for (const Case& c : cases) {
        scan::LockFact& f = list.add(3, "T", "USER", true, c.kind, Stale::unknown, 101, 7);
        if (c.number)
            f.set_number(c.n);
        else if (!c.text.empty())
            list.set_what(f, c.text);
        f.set_stale(c.stale);
    }
    ASSERT_EQ(list.size(), std::size(cases));
    EXPECT_EQ(list.places.size(), 1u);  // one file, table and holder
    for (std::size_t i = 0; i < list.size(); ++i) {
        const scan::LockView v = list.view(i);
        EXPECT_EQ(v.kind, cases[i].kind) << i;
        EXPECT_EQ(v.stale, cases[i].stale) << i;
        EXPECT_EQ(v.what, cases[i].what) << i;
        EXPECT_EQ(v.file, 3u);
        EXPECT_EQ(v.table, "T");
        EXPECT_EQ(v.user, "USER");
        EXPECT_TRUE(v.user_known);
        EXPECT_EQ(v.session, 101);
        EXPECT_EQ(v.slot, 7);
        EXPECT_EQ(v.age_ms, -1);
    }
    static_assert(sizeof(scan::LockFact) == 8, "a lock of the list in 8 bytes");
}

// Facts in several lock files (two of them in one directory), tables
// interleaved as the record format has them and in stretches as the block
// format has them, sessions in any order: the list's order is that of a
// stable sort by directory, table and session.
TEST(LockList, TheListsOrderIsAStableSortByDirectoryTableAndSession) {
    const std::vector<std::string> dirs{"/b", "/a", "/b", "/a/x"};  // by file
    const std::vector<std::string> tables{"ORDERS", "CUST", "ITEMS", "cust", ""};
    struct Lock {
        std::uint32_t file;
        std::string table;
        std::int16_t session;
        std::int32_t n;
    };
    std::vector<Lock> walk;
    std::uint32_t x = 12345;
    const auto next = [&] { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7FFF; };
    for (std::uint32_t file = 0; file < dirs.size(); ++file) {
        const bool stretches = file % 2 == 0;
        for (std::size_t i = 0; i < 400; ++i) {
            const std::string& t = tables[stretches ? (i / 80) % tables.size() : next() % tables.size()];
            walk.push_back(Lock{file, t, static_cast<std::int16_t>(static_cast<int>(next() % 9) - 2),
                                static_cast<std::int32_t>(walk.size())});
        }
    }
    scan::LockList list;
    for (const Lock& l : walk) list.add(l.file, l.table, "U", true, Kind::record, Stale::no, l.session, 1).set_number(l.n);
    // The rank of a place: its directory's, then its table's.
    std::vector<std::string> sorted_dirs = dirs;
    std::sort(sorted_dirs.begin(), sorted_dirs.end());
    std::vector<std::string> sorted_tables = tables;
    std::sort(sorted_tables.begin(), sorted_tables.end());
    list.sort([&](const scan::LockPlace& p) {
        const auto d = std::lower_bound(sorted_dirs.begin(), sorted_dirs.end(), dirs[p.file]) - sorted_dirs.begin();
        const auto t = std::lower_bound(sorted_tables.begin(), sorted_tables.end(), std::string(list.texts.text(p.table))) -
                       sorted_tables.begin();
        return static_cast<std::uint64_t>(d) << 32 | static_cast<std::uint64_t>(t);
    });
    std::vector<Lock> expected = walk;
    std::stable_sort(expected.begin(), expected.end(), [&](const Lock& a, const Lock& b) {
        return std::tie(dirs[a.file], a.table, a.session) < std::tie(dirs[b.file], b.table, b.session);
    });
    std::vector<std::string> got;
    list.in_order([&](std::size_t i) { got.push_back(list.view(i).what); });
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(expected[i].n)) << "at " << i;
}

TEST(LockList, TheServersAgesFollowEachLockFromScanToScan) {
    // A scan of two lock files; locks by table and record number.
    const auto scan_of = [](const std::vector<std::tuple<int, std::string, int>>& locks, bool second_complete) {
        scan::Scan s;
        for (const char* path : {"/d/PDOXUSRS.LCK", "/e/PDOXUSRS.LCK"}) {
            s.locks.emplace_back();
            s.locks.back().path = path;
            s.locks.back().directory_length = 2;
        }
        s.locks[1].complete = second_complete;
        for (const auto& l : locks)
            s.lock_list.add(static_cast<std::uint32_t>(std::get<0>(l)), std::get<1>(l), "U", true, Kind::record,
                            Stale::no, 5, 1)
                .set_number(std::get<2>(l));
        return s;
    };
    scan::ListAges ages;
    scan::Scan first = scan_of({{0, "A", 1}, {0, "A", 2}, {1, "B", 1}}, true);
    ages.update(first, 1000);
    EXPECT_EQ(first.lock_list.ages, (std::vector<std::int64_t>{0, 0, 0}));
    // One lock went, one came; the second file was not read to its end and
    // lists nothing: its lock keeps its age.
    scan::Scan second = scan_of({{0, "A", 2}, {0, "A", 3}}, false);
    ages.update(second, 4000);
    EXPECT_EQ(second.lock_list.ages, (std::vector<std::int64_t>{3000, 0}));
    scan::Scan third = scan_of({{0, "A", 3}, {1, "B", 1}, {0, "A", 1}}, true);
    ages.update(third, 9000);
    EXPECT_EQ(third.lock_list.ages, (std::vector<std::int64_t>{5000, 8000, 0}));
}
