// Block-format lock files end to end: the header block, the table list, the
// walk over each lock block's two runs of entries, and how every kind of lock
// entry is printed.  Each test builds its lock file, runs the whole program on
// it and compares standard output (and the report file, where one is named)
// and the exit status exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/harness.h"

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_TEST_ASAN 1
#endif
#endif

using namespace fixtures;
using harness::Result;
using harness::TempDir;

namespace {

const std::string opened = "\nOpened C:\\DATA\\PDOXUSRS.LCK\n";

// The start of the report of a file whose net-file directory is dir.
std::string head(const std::string& dir = "") { return opened + "Netfile directory is = " + dir + "\n"; }

using harness::table_line;

using harness::lock_line;

// Runs korvane -q on data/PDOXUSRS.LCK with drive C at the temporary
// directory and drive N at its net/ subdirectory.
Result walk(const TempDir& t, const Bytes& lock, const std::vector<std::string>& extra = {}) {
    t.write("data/PDOXUSRS.LCK", lock);
    t.mkdir("net");
    std::vector<std::string> args{"-q", "data"};
    args.insert(args.end(), extra.begin(), extra.end());
    return harness::run(args, t.path(), "C=" + t.path() + ";N=" + (t / "net"));
}

constexpr std::size_t block_size = 1024;

// ---- Header block ----------------------------------------------------------

TEST(BlockWalk, DirectoryLockIsAllTheReportSays) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
    t.write("data/PDOXUSRS.LCK",
            BlockLockFile().net_dir("N:\\").dir_lock(0x80).table("ORDERS", block({record_lock(12, 3, 1)})).build());
    Result r = harness::run({"data", "out.txt"}, t.path(), "C=" + t.path() + ";N=" + (t / "net"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, harness::banner);
    EXPECT_EQ(read_text(t / "out.txt"), opened + "\nThis is a directory lock\n");
}

TEST(BlockWalk, HeaderShorterThanABlockEndsWithTheHelpScreen) {
    for (std::size_t length : {std::size_t{1}, std::size_t{109}, std::size_t{1023}}) {
        TempDir t;
        Bytes lock = BlockLockFile().net_dir("N:\\").build();
        lock.resize(length);
        Result r = walk(t, lock);
        EXPECT_EQ(r.status, 1) << length;
        EXPECT_EQ(r.out, opened + "Error: File read error in header." + harness::help) << length;
    }
}

TEST(BlockWalk, EmptyNetDirLoadsNoUserTable) {
    TempDir t;
    // Were the loader called with an empty directory, it would find this
    // file in the current directory and name the user.
    t.write("PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
    Result r = walk(t, BlockLockFile().table("ORDERS", block({record_lock(12, 3, 42)})).build());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head() + table_line(0, "ORDERS") +
                         lock_line(12, "Unknown", "Record Lock on record number 42"));
}

TEST(BlockWalk, TableBlockZeroComesAfterTheDirectoryLineAndTheLoader) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
    Result r = walk(t, BlockLockFile().net_dir("N:\\").table_list_block(0).table("ORDERS").build());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, head("N:\\") + "Opened N:\\PDOXUSRS.NET\n" + "Error: Table Block is 0, file appears corrupt!");
}

// ---- Table list and lock blocks that cannot be read ------------------------

TEST(BlockWalk, TableListFailures) {
    struct Case {
        const char* what;
        void (*damage)(Bytes&);
        std::string message;
    };
    const std::vector<Case> cases = {
        {"block_count 0", [](Bytes& f) { f[block_size + 2] = 0; }, "Error: Not enough memory for table list."},
        {"extent past the end", [](Bytes& f) { f[block_size + 2] = 3; }, "Error: File read error in table list."},
        // 0x80 widens to 65408 blocks: refused as past the end, not allocated.
        {"block_count 0x80", [](Bytes& f) { f[block_size + 2] = 0x80; }, "Error: File read error in table list."},
        // FD alone is a block count like any other (65533 blocks).
        {"FD 00", [](Bytes& f) { f[block_size + 2] = 0xFD; f[block_size + 3] = 0x00; }, "Error: File read error in table list."},
        {"out-of-date mark FD FF", [](Bytes& f) { f[block_size + 2] = 0xFD; f[block_size + 3] = 0xFF; },
         "Error: Out of date table list."},
        // The mark's bytes the other way round are a count of 65535 blocks.
        {"FF FD", [](Bytes& f) { f[block_size + 2] = 0xFF; f[block_size + 3] = 0xFD; }, "Error: File read error in table list."},
        {"list beyond the end", [](Bytes& f) { put16(f, 242, 40); }, "Error: File read error in table block header."},
        // Unsigned: block 65535 lies far beyond the end, it is no negative seek.
        {"table_list_block 0xFFFF", [](Bytes& f) { put16(f, 242, 0xFFFF); },
         "Error: File read error in table block header."},
        {"header cut short", [](Bytes& f) { f.resize(block_size + 7); }, "Error: File read error in table block header."},
    };
    for (const Case& c : cases) {
        TempDir t;
        Bytes f = BlockLockFile().table("ORDERS", block({record_lock(12, 3, 42)})).build();
        c.damage(f);
        Result r = walk(t, f);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.out, head() + c.message) << c.what;
    }
}

TEST(BlockWalk, LockBlockFailuresEndTheWalkAfterTheTableLine) {
    struct Case {
        const char* what;
        void (*damage)(Bytes&);
        std::string message;
    };
    // ITEMS's lock block is block 3, the file's last.
    const std::size_t items = 3 * block_size;
    const std::vector<Case> cases = {
        {"block_count 0", [](Bytes& f) { f[3 * block_size + 2] = 0; }, "Error: Not enough memory for lock list."},
        {"extent past the end", [](Bytes& f) { f[3 * block_size + 2] = 2; }, "Error: File read error in lock block list."},
        {"block_count 0x80", [](Bytes& f) { f[3 * block_size + 2] = 0x80; }, "Error: File read error in lock block list."},
        {"out-of-date mark FD FF", [](Bytes& f) { f[3 * block_size + 2] = 0xFD; f[3 * block_size + 3] = 0xFF; },
         "Error: Out of date table list."},
        {"FF FD", [](Bytes& f) { f[3 * block_size + 2] = 0xFF; f[3 * block_size + 3] = 0xFD; },
         "Error: File read error in lock block list."},
        {"lock block beyond the end", [](Bytes& f) { put16(f, block_size + 20 + 6, 40); },
         "Error: File read error in table block header."},
        {"lock block number 0xFF00", [](Bytes& f) { put16(f, block_size + 20 + 6, 0xFF00); },
         "Error: File read error in table block header."},
    };
    for (const Case& c : cases) {
        TempDir t;
        Bytes f = BlockLockFile()
                      .table("ORDERS", block({record_lock(12, 3, 42)}))
                      .table("ITEMS", block({record_lock(12, 3, 7)}))
                      .build();
        ASSERT_EQ(f.size(), items + block_size);
        c.damage(f);
        Result r = walk(t, f);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.out, head() + table_line(0, "ORDERS") +
                             lock_line(12, "Unknown", "Record Lock on record number 42") + table_line(1, "ITEMS") +
                             c.message)
            << c.what;
    }
}

#if !defined(_WIN32) && !defined(KORVANE_TEST_ASAN)
// Runs korvane -q data on the temporary directory in a child whose address
// space cannot grow by 32 MiB: 0 when standard output is want, 1 when it
// ran out of memory, 2 for other output, 3 when no limit could be set.
int run_with_little_memory(const TempDir& t, const std::string& want) {
    const pid_t pid = ::fork();
    if (pid < 0) return 3;
    if (pid == 0) {
        long pages = 0, size = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        size = pages * ::sysconf(_SC_PAGESIZE);
        if (size <= 0) _exit(3);
        const rlim_t limit = static_cast<rlim_t>(size) + (32u << 20);
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
        const Result r = harness::run({"-q", "data"}, t.path(), "C=" + t.path());
        _exit(r.out == want ? 0 : r.out.find("Not enough memory") != std::string::npos ? 1 : 2);
    }
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return 3;
    return WEXITSTATUS(st);
}
#endif

TEST(BlockWalk, AnExtentPastTheEndIsRefusedBeforeItsBufferIsAsked) {
    KORVANE_NOT_UNDER_VALGRIND();
#if defined(_WIN32) || defined(KORVANE_TEST_ASAN)
    GTEST_SKIP() << "needs fork and an address-space limit";
#else
    // block_count 0x80 asks for 65408 blocks (64 MiB).  In a child whose
    // address space cannot grow by that much, asking for the buffer first
    // would end with "Not enough memory"; the length test must come first.
    TempDir t;
    Bytes f = BlockLockFile().table("ORDERS", block({record_lock(12, 3, 42)})).build();
    f[2 * block_size + 2] = 0x80;
    t.write("data/PDOXUSRS.LCK", f);
    const std::string want = head() + table_line(0, "ORDERS") + "Error: File read error in lock block list.";
    EXPECT_EQ(run_with_little_memory(t, want), 0)
        << "1: the buffer was asked for first; 2: other output; 3: no limit set";
#endif
}

TEST(BlockWalk, AnExtentTheFileHoldsIsKeptOnlyAsFarAsItsEntriesReach) {
    KORVANE_NOT_UNDER_VALGRIND();
#if defined(_WIN32) || defined(KORVANE_TEST_ASAN)
    GTEST_SKIP() << "needs fork and an address-space limit";
#else
    // block_count 0x80: 65408 blocks (64 MiB) that the file holds, sparse
    // past the entries.  The second run's spacer at 65530 says it is 65535
    // bytes long: the extent holds them although they are not kept, so it
    // is listed, and the walk fits in an address space 32 MiB larger.
    TempDir t;
    LockBlock b = block({record_lock(12, 3, 42)});
    b.second = {spacer(12, 3, 0xFFFF)};
    b.resume_at = 65530;
    b.block_count = 0x80;
    const Bytes f = BlockLockFile().table("ORDERS", b).build();
    const std::string path = t.write("data/PDOXUSRS.LCK", f);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>((2 + 65408) * block_size)), 0);
    const std::string want = head() + table_line(0, "ORDERS") +
                             lock_line(12, "Unknown", "Record Lock on record number 42") +
                             lock_line(12, "Unknown", "Lock Spacer, size=-1    ");
    EXPECT_EQ(run_with_little_memory(t, want), 0)
        << "1: the extent was asked for whole; 2: other output; 3: no limit set";
    // One block less and the extent reaches past the end.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>((2 + 65408) * block_size - 1)), 0);
    EXPECT_EQ(run_with_little_memory(t, head() + table_line(0, "ORDERS") + "Error: File read error in lock block list."), 0);
#endif
}

// ---- The table list --------------------------------------------------------

TEST(BlockWalk, TableLinesAndTheEndOfTheList) {
    TempDir t;
    LockBlock none = block({record_lock(12, 3, 1)});
    none.entry_count = 0;  // entries are there, but none is counted
    Result r = walk(t, BlockLockFile()
                           .table("ORDERS", none)
                           .table("ITEMS", block({record_lock(5, 0, 9)}))
                           .table("PARTS")
                           .table("")
                           .table("LATER", block({record_lock(12, 3, 2)}))
                           .build());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head() + "  0 ORDERS                   \n" + "  1 ITEMS                    \n" +
                         "     Session =   5 User=Unknown Record Lock on record number 9\n" +
                         "  2 PARTS                    \n");
}

TEST(BlockWalk, TableNamesAreCutAt199CharactersAndAtTheEndOfTheList) {
    {
        // A name of 250 characters from entry 0 runs over entries 1 to 12:
        // entry 1's name is the same text from its 21st character, and its
        // lock block number is two of the letters, far past the end.
        TempDir t;
        Bytes f = BlockLockFile().table("X", block({record_lock(12, 3, 42)})).build();
        put_text(f, block_size + 12, std::string(250, 'A'));
        Result r = walk(t, f);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, head() + "  0 " + std::string(199, 'A') + "\n" +
                             lock_line(12, "Unknown", "Record Lock on record number 42") + "  1 " +
                             std::string(199, 'A') + "\n" + "Error: File read error in table block header.");
    }
    {
        // The last of a one-block list's 50 places: its name may run to the
        // buffer's end, and the bytes of the next block are not part of it.
        TempDir t;
        LockBlock empty;
        empty.entry_count = 0;
        Bytes f = BlockLockFile().table("T0", empty).build();
        for (unsigned i = 1; i < 50; ++i) {
            put16(f, block_size + 20 * i + 6, 2);
            put_text(f, block_size + 20 * i + 12, i < 49 ? "T" + std::to_string(i) + std::string(1, '\0')
                                                    : std::string(32, 'Z'));
        }
        f[2 * block_size] = 'Q';
        f[2 * block_size + 1] = 'Q';
        Result r = walk(t, f);
        std::string expected = head();
        for (int i = 0; i < 49; ++i) expected += table_line(i, "T" + std::to_string(i));
        expected += " 49 " + std::string(32, 'Z') + "\n";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
    }
}

TEST(BlockWalk, LockBlockNumberIsTheUnsignedWordAtOffset6) {
    // Block 130 read as a signed byte lies near 64 MiB; 258 read as a byte
    // is block 2, an empty block of zeros.  As words both are found.
    TempDir t;
    LockBlock high = block({record_lock(12, 3, 130)});
    high.place_at = 130;
    LockBlock wide = block({record_lock(12, 3, 258)});
    wide.place_at = 258;
    Bytes f = BlockLockFile().table("HIGH", high).table("WIDE", wide).build();
    ASSERT_EQ(f[2 * block_size + 2], 0);
    Result r = walk(t, f);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head() + table_line(0, "HIGH") + lock_line(12, "Unknown", "Record Lock on record number 130") +
                         table_line(1, "WIDE") + lock_line(12, "Unknown", "Record Lock on record number 258"));
}

TEST(BlockWalk, BlockNumbersAbove32767) {
    // The table list at block 40000 and the lock block at block 50000, in a
    // sparse file of some 50 MB: both numbers have their top bit set.
    TempDir t;
    Bytes f = BlockLockFile().table("FAR", block({record_lock(12, 3, 42)})).build();
    Bytes header(f.begin(), f.begin() + block_size), list(f.begin() + block_size, f.begin() + 2 * block_size),
        lock(f.begin() + 2 * block_size, f.begin() + 3 * block_size);
    put16(header, 242, 40000);
    put16(list, 6, 50000);
    t.mkdir("data");
    {
        std::ofstream out(t / "data/PDOXUSRS.LCK", std::ios::binary);
        out.write(reinterpret_cast<const char*>(header.data()), block_size);
        out.seekp(static_cast<std::streamoff>(40000 * block_size));
        out.write(reinterpret_cast<const char*>(list.data()), block_size);
        out.seekp(static_cast<std::streamoff>(50000 * block_size));
        out.write(reinterpret_cast<const char*>(lock.data()), block_size);
    }
    Result r = harness::run({"-q", "data"}, t.path(), "C=" + t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head() + table_line(0, "FAR") + lock_line(12, "Unknown", "Record Lock on record number 42"));
}

// ---- Walking the entries of a lock block -----------------------------------

TEST(BlockWalk, FirstRunLengthZeroStartsAtTheSecondRun) {
    TempDir t;
    LockBlock b = block({record_lock(1, 0, 24)});  // at 24, but not in any run
    b.first_run_length = 0;
    b.second = {record_lock(1, 0, 100), record_lock(1, 0, 111)};
    b.resume_at = 100;
    Result r = walk(t, BlockLockFile().table("ORDERS", b).build());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head() + table_line(0, "ORDERS") + lock_line(1, "Unknown", "Record Lock on record number 100") +
                         lock_line(1, "Unknown", "Record Lock on record number 111"));
}

TEST(BlockWalk, TheSecondRunFollowsOnlyAnExactEndOfTheFirst) {
    // first_run_length 40: the first run ends at 64.  12 + 12 + 16 bytes
    // reach it exactly; 12 + 12 + 20 pass it and the walk reads on at 68.
    struct Case {
        unsigned third;
        std::string fourth;
    };
    for (const Case& c : {Case{16, "Record Lock on record number 999"}, Case{20, "Record Lock on record number 68"}}) {
        TempDir t;
        LockBlock b = block({spacer(1, 0, 12), spacer(1, 0, 12), spacer(1, 0, c.third), record_lock(1, 0, static_cast<std::int32_t>(48 + c.third))});
        b.first_run_length = 40;
        b.second = {record_lock(1, 0, 999)};
        b.resume_at = 200;
        b.entry_count = 4;
        Result r = walk(t, BlockLockFile().table("ORDERS", b).build());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, head() + table_line(0, "ORDERS") + lock_line(1, "Unknown", "Lock Spacer, size=12    ") +
                             lock_line(1, "Unknown", "Lock Spacer, size=12    ") +
                             lock_line(1, "Unknown", "Lock Spacer, size=" + std::to_string(c.third) + "    ") +
                             lock_line(1, "Unknown", c.fourth))
            << c.third;
    }
}

TEST(BlockWalk, ZeroEntrySizeEndsOnlyThatLockBlock) {
    TempDir t;
    LockBlock b = block({record_lock(12, 3, 1)});
    b.entry_count = 3;  // the second entry's size word is 0
    Result r = walk(t, BlockLockFile().table("ORDERS", b).table("ITEMS", block({record_lock(12, 3, 2)})).build());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head() + table_line(0, "ORDERS") + lock_line(12, "Unknown", "Record Lock on record number 1") +
                         table_line(1, "ITEMS") + lock_line(12, "Unknown", "Record Lock on record number 2"));
}

TEST(BlockWalk, PositionsWrapAt16Bits) {
    // resume_offset 0xFFFE: the second run begins at (0xFFFE + 6) & 0xFFFF,
    // byte 4 of the lock block, where this spacer overlaps the block header
    // (its slot's high byte is entry_count's low byte, 1: slot 256).
    TempDir t;
    LockBlock b;
    b.resume_offset = 0xFFFE;
    b.entry_count = 1;
    Bytes f = BlockLockFile().table("ORDERS", b).build();
    const std::size_t at = 2 * block_size;
    put16(f, at + 4, 20);
    put8(f, at + 6, 0x01);
    put16(f, at + 7, 7);
    put8(f, at + 9, 0);
    Result r = walk(t, f);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head() + table_line(0, "ORDERS") + lock_line(7, "Unknown", "Lock Spacer, size=20    "));
}

TEST(BlockWalk, EntriesMustLieInsideTheLockBlock) {
    // One entry as the second run at a given position of a one-block lock
    // block: printed when it and the fields it needs fit, else the block
    // ends without a message and the next table follows.
    struct Case {
        unsigned at;
        Entry entry;
        std::string line;
    };
    const std::vector<Case> cases = {
        {1012, spacer(4, 0, 12), lock_line(4, "Unknown", "Lock Spacer, size=12    ")},
        {1013, spacer(4, 0, 12), ""},
        {1012, table_lock(4, 0, 0x00, "DB"), lock_line(4, "Unknown", "FL on DB")},
        {1013, record_lock(4, 0, 77), lock_line(4, "Unknown", "Record Lock on record number 77")},
        {1014, record_lock(4, 0, 77), ""},
        // Seven bytes fit, but the record number needs eleven.
        {1017, raw_entry(7, 0x83, 4, 0), ""},
        {1014, raw_entry(8, 0x03, 4, 0), ""},
        // A group lock needs its key length, at 9 and 10.
        {1013, group_lock(4, 0, {}, 0), lock_line(4, "Unknown", "Group Lock on the following fields:") +
                                            "     C:\\DATA\\EDGE.DB not available so can't decode lock list:     \n"},
        {1014, raw_entry(8, 0x84, 4, 0), ""},
        // A table lock needs its kind, at 7.
        {1017, raw_entry(7, 0x05, 4, 0), ""},
        {1017, raw_entry(7, 0x07, 4, 0), lock_line(4, "Unknown", "Unknown lock of type 07")},
        // Only one byte of the size word is inside.
        {1023, raw_entry(12, 0x01, 4, 0), ""},
    };
    for (const Case& c : cases) {
        TempDir t;
        LockBlock b;
        b.second = {c.entry};
        b.resume_at = c.at;
        b.block_count = 1;
        Result r = walk(t, BlockLockFile().table("EDGE", b).table("NEXT", block({record_lock(4, 0, 5)})).build());
        EXPECT_EQ(r.status, 0) << c.at;
        EXPECT_EQ(r.out, head() + table_line(0, "EDGE") + c.line + table_line(1, "NEXT") +
                             lock_line(4, "Unknown", "Record Lock on record number 5"))
            << c.at;
    }
}

// ---- Lock entries ----------------------------------------------------------

TEST(LockEntries, FourEntriesInARow) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
    Result r = walk(t, BlockLockFile()
                           .net_dir("N:\\")
                           .table("ORDERS", block({record_lock(12, 3, 42), spacer(7, 5, 9),
                                                   prevent_record_lock(12, 300, 1000),
                                                   table_lock(12, 3, 0x39, "")}))
                           .build());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head("N:\\") + "Opened N:\\PDOXUSRS.NET\n" + "  0 ORDERS                   \n" +
                         "     Session =  12 User=ALICE Record Lock on record number 42\n"
                         "     Session =   7 User=Unknown Lock Spacer, size=9    \n"
                         "     Session =  12 User=Unknown Prevent Record Lock on record number 1000\n"
                         "     Session =  12 User=ALICE Unknown table lock 0C 00 05 0C 00 03 00 39 00 00 00 00 \n"
                         "\n");
}

TEST(LockEntries, SwitchesLeaveOutKindsWithoutATrace) {
    const std::string spacer_line = lock_line(1, "Unknown", "Lock Spacer, size=232    ");
    const std::string prevent_line = lock_line(1, "Unknown", "Prevent Record Lock on record number 5");
    const std::string table_line_ = lock_line(1, "Unknown", "FL on DB");
    const std::string record_line = lock_line(1, "Unknown", "Record Lock on record number 6");
    const std::string unknown_line = lock_line(1, "Unknown", "Unknown lock of type 07");
    struct Case {
        std::vector<std::string> switches;
        std::string lines;
    };
    const std::vector<Case> cases = {
        {{}, spacer_line + prevent_line + table_line_ + record_line + unknown_line},
        {{"-R"}, prevent_line + record_line + unknown_line},
        {{"/t"}, spacer_line + table_line_ + unknown_line},
        {{"-r", "-T"}, unknown_line},
    };
    for (const Case& c : cases) {
        TempDir t;
        Result r = walk(t,
                        BlockLockFile()
                            .table("ORDERS", block({spacer(1, 0), prevent_record_lock(1, 0, 5),
                                                    table_lock(1, 0, 0x00, "DB"), record_lock(1, 0, 6),
                                                    raw_entry(7, 0x07, 1, 0)}))
                            .build(),
                        c.switches);
        EXPECT_EQ(r.status, 0) << c.switches.size();
        EXPECT_EQ(r.out, head() + table_line(0, "ORDERS") + c.lines) << c.lines;
    }
}

TEST(LockEntries, GroupLocksAreLeftOutByT) {
    for (const std::vector<std::string>& sw : {std::vector<std::string>{"-T"}, std::vector<std::string>{"-T", "-R"}}) {
        TempDir t;
        Result r = walk(t, BlockLockFile().table("ORDERS", block({group_lock(1, 0, key_short(5))})).build(), sw);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, head() + table_line(0, "ORDERS"));
    }
}

TEST(LockEntries, TableLockTexts) {
    TempDir t;
    Result r = walk(t, BlockLockFile()
                           .table("ORDERS", block({table_lock(1, 0, 0x00, "DB"), table_lock(1, 0, 0x53, "DB"),
                                                   table_lock(1, 0, 0x67, "X"), table_lock(1, 0, 0x77, "DIR"),
                                                   table_lock(1, 0, 0x00, "%s%n"),
                                                   // The target ends with its entry, not at the next zero.
                                                   table_lock(1, 0, 0x77, "ABCD"), spacer(2, 0, 12),
                                                   // Not 12 bytes: not decoded, whatever the kind.
                                                   table_lock(1, 0, 0x00, "DB", 13), table_lock(1, 0, 0x99, "", 11),
                                                   table_lock(1, 0, 0xFF, "\x01\x7F")}))
                           .build());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head() + table_line(0, "ORDERS") + lock_line(1, "Unknown", "FL on DB") +
                         lock_line(1, "Unknown", "PWL on DB") + lock_line(1, "Unknown", "WL on X") +
                         lock_line(1, "Unknown", "PFL on DIR") + lock_line(1, "Unknown", "FL on %s%n") +
                         lock_line(1, "Unknown", "PFL on ABCD") + lock_line(2, "Unknown", "Lock Spacer, size=12    ") +
                         lock_line(1, "Unknown", "Unknown table lock") + lock_line(1, "Unknown", "Unknown table lock") +
                         lock_line(1, "Unknown", "Unknown table lock 0C 00 05 01 00 00 00 FF 01 7F 00 00 ") + "\n");
}

TEST(LockEntries, NumbersAndUnknownTypes) {
    TempDir t;
    Result r = walk(t, BlockLockFile()
                           .table("ORDERS", block({record_lock(12345, 0, 0), record_lock(5, 0, -1),
                                                   prevent_record_lock(-32768, 0, INT32_MIN),
                                                   raw_entry(7, 0x07, 1, 0), raw_entry(9, 0x85, 1, 0),
                                                   raw_entry(7, 0x00, 1, 0), raw_entry(7, 0xFF, 1, 0)}))
                           .build());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head() + table_line(0, "ORDERS") +
                         "     Session =12345 User=Unknown Record Lock on record number 0\n"
                         "     Session =   5 User=Unknown Record Lock on record number -1\n"
                         "     Session =-32768 User=Unknown Prevent Record Lock on record number -2147483648\n"
                         "     Session =   1 User=Unknown Unknown lock of type 07\n"
                         "     Session =   1 User=Unknown Unknown lock of type 85\n"
                         "     Session =   1 User=Unknown Unknown lock of type 00\n"
                         "     Session =   1 User=Unknown Unknown lock of type FF\n");
    // The JSON report and the list of locks read the same signed words.
    const Result j = harness::run({"--json", "data"}, t.path(), "C=" + t.path());
    const nlohmann::json doc = nlohmann::json::parse(j.out);
    std::vector<std::pair<int, long long>> sessions_and_numbers;
    for (const nlohmann::json& l : doc.at("tables").at(0).at("locks"))
        sessions_and_numbers.emplace_back(l.at("session"), l.value("record_number", 0LL));
    EXPECT_EQ(sessions_and_numbers, (std::vector<std::pair<int, long long>>{
                                        {12345, 0}, {5, -1}, {-32768, INT32_MIN}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}));
    const Result locks = harness::run({"--locks", "--raw", "--no-headings", "--columns=session,what", "data"},
                                      t.path(), "C=" + t.path());
    EXPECT_EQ(locks.out, "-32768 -2147483648\n1 -\n1 -\n1 -\n1 -\n5 -1\n12345 0\n");
}

TEST(LockEntries, AShortRecordLockTakesItsNumberFromTheBytesThatFollow) {
    // A 7-byte record lock followed by a spacer: the record number is the
    // spacer's first four bytes, 0C 00 01 02.
    TempDir t;
    Result r = walk(t, BlockLockFile().table("ORDERS", block({raw_entry(7, 0x83, 1, 0), spacer(2, 0, 12)})).build());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head() + table_line(0, "ORDERS") +
                         lock_line(1, "Unknown", "Record Lock on record number " + std::to_string(0x0201000C)) +
                         lock_line(2, "Unknown", "Lock Spacer, size=12    "));
}

}  // namespace
