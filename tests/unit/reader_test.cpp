// The readers on buffers: each lock kind of each layout decoded from a lock
// file held in memory, its neighbours handed over from memory too, and the
// facts they hand the printer asserted as data, not as a report's text.
#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/program_exit.h"
#include "formats/formats.h"
#include "support/fixtures.h"
#include "support/memory_neighbours.h"
#include "support/recording_sink.h"

using namespace fixtures;
using korvane::model::Damage;
using korvane::model::GroupLock;
using korvane::model::LockKind;
using korvane::model::RecordPayload;
using support::LockFact;
using support::MemoryNeighbours;
using support::RecordFact;
using support::RecordingSink;

namespace {

// It ends in a backslash, so a file name can be appended directly, as the expectations below do.
const std::string net_dir = "N:\\DATA\\";

// The parts must agree with each other: drive, dir, name and ext joined give dos_path. The host
// side is a made-up directory, which serves because the neighbours are answered from memory.
korvane::model::LockLocation location() {
    korvane::model::LockLocation l;
    l.dos_path = "N:\\DATA\\PDOXUSRS.LCK";
    l.drive = "N:";
    l.dir = "\\DATA\\";
    l.name = "PDOXUSRS";
    l.ext = ".LCK";
    l.host_dir = "/mem";
    l.host_path = "/mem/PDOXUSRS.LCK";
    return l;
}

// Reads the lock file; true when the read reached its end.
bool read(MemoryNeighbours& files, RecordingSink& sink) {
    // The reader gives up by throwing ProgramExit. Catching it here leaves the sink with all it
    // received up to that point, so a test can examine a read that failed; an exception of another
    // type still passes through and fails the test.
    try {
        korvane::read_lock_file(files, location(), korvane::model::LockFilter{}, sink);
        return true;
    } catch (const korvane::ProgramExit&) {
        return false;
    }
}

// Session 12 in slot 3 is the pair that the lock entries below carry, which is how they come to be
// ALICE's.
Bytes net_file() { return NetFile(4).user(3, "ALICE", 12).build(); }

// The field sizes, 2 and 8 bytes, decide how a group lock's key is cut up, so they have to match
// orders_key.
Bytes orders_header() { return fixtures::TableHeader(12).field("Id", 3, 2).field("Name", 1, 8).build(); }

struct BlockCase {
    const char* name;
    Entry entry;
    LockKind kind;
    unsigned type;
    // Checks for this kind alone, run after the common ones; nullptr where the common ones
    // suffice.
    std::function<void(const LockFact&)> more;
};

// GoogleTest finds this by argument type and prints the case's name; without it a failure would
// show the raw bytes of the structure.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlockKinds : public ::testing::TestWithParam<BlockCase> {};

// The case's entry is the only lock of the only table, so the sink must hold exactly one fact.
// Kind, type, session and slot come from the entry, while the user's name has to be looked up in
// the net file.
TEST_P(BlockKinds, DecodesTheEntry) {
    const BlockCase& c = GetParam();
    MemoryNeighbours files(BlockLockFile().net_dir(net_dir).table("ORDERS", block({c.entry})).build());
    files.net(net_dir, "PDOXUSRS.NET", net_file()).file("ORDERS.DB", orders_header());
    RecordingSink sink;
    ASSERT_TRUE(read(files, sink));
    // An assertion that stops the test, because the next line takes the first element.
    ASSERT_EQ(sink.locks.size(), 1u);
    const LockFact& l = sink.locks[0];
    EXPECT_EQ(l.table, "ORDERS");
    EXPECT_EQ(l.kind, c.kind);
    EXPECT_EQ(l.type, c.type);
    EXPECT_EQ(l.session, 12);
    EXPECT_EQ(l.slot, 3);
    EXPECT_TRUE(l.users_known);
    EXPECT_TRUE(l.has_user);
    EXPECT_EQ(l.user, "ALICE");
    // An empty std::function throws when it is called.
    if (c.more) c.more(l);
}

// Two bytes for the number 7 and eight for the text make 10, the key length expected of the group
// case. The first 2 belong to Id and the other 8 to Name.
const Bytes orders_key = concat({key_short(7), key_text("BOLT", 8)});

// The last argument turns each case's name into a test name, so these names must be unique and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Reader, BlockKinds,
    ::testing::Values(
        BlockCase{"spacer", spacer(12, 3), LockKind::spacer, 0x01, nullptr},
        BlockCase{"prevent_record", prevent_record_lock(12, 3, 41), LockKind::prevent_record, 0x03,
                  [](const LockFact& l) { EXPECT_EQ(l.record_number, 41); }},
        BlockCase{"table_FL", table_lock(12, 3, 0x00, "ORDERS"), LockKind::table, 0x05,
                  [](const LockFact& l) {
                      EXPECT_TRUE(l.table_lock_decoded);
                      EXPECT_EQ(l.table_lock, "FL");
                      EXPECT_EQ(l.target, "ORDE");  // a table lock's target holds four bytes
                  }},
        BlockCase{"table_PWL", table_lock(12, 3, 0x53, "ORDERS"), LockKind::table, 0x05,
                  [](const LockFact& l) { EXPECT_EQ(l.table_lock, "PWL"); }},
        BlockCase{"table_WL", table_lock(12, 3, 0x67, "ORDERS"), LockKind::table, 0x05,
                  [](const LockFact& l) { EXPECT_EQ(l.table_lock, "WL"); }},
        BlockCase{"table_PFL", table_lock(12, 3, 0x77, "ORDERS"), LockKind::table, 0x05,
                  [](const LockFact& l) { EXPECT_EQ(l.table_lock, "PFL"); }},
        BlockCase{"table_unknown_kind", table_lock(12, 3, 0x12, "ORDERS"), LockKind::table, 0x05,
                  [](const LockFact& l) {
                      // Decoding and naming are separate facts: a code without a known name still
                      // counts as decoded, keeps its number and leaves the name empty. Only an
                      // entry of another length, as in the next case, is left undecoded.
                      EXPECT_TRUE(l.table_lock_decoded);
                      EXPECT_EQ(l.table_lock_code, 0x12);
                      EXPECT_EQ(l.table_lock, "");
                  }},
        BlockCase{"table_not_12_bytes", table_lock(12, 3, 0x00, "ORDERS", 14), LockKind::table, 0x05,
                  [](const LockFact& l) { EXPECT_FALSE(l.table_lock_decoded); }},
        BlockCase{"record", record_lock(12, 3, 1234), LockKind::record, 0x83,
                  [](const LockFact& l) { EXPECT_EQ(l.record_number, 1234); }},
        BlockCase{"group", group_lock(12, 3, orders_key), LockKind::group, 0x84,
                  [](const LockFact& l) {
                      // The reader must have found ORDERS.DB and read its header for these facts,
                      // since the lock itself brings only the key bytes. The field count is
                      // asserted before the fields are indexed.
                      ASSERT_TRUE(l.group);
                      EXPECT_EQ(l.group_table, GroupLock::Table::decoded);
                      EXPECT_EQ(l.group_table_file, "N:\\DATA\\ORDERS.DB");
                      EXPECT_EQ(l.key_length, 10);
                      EXPECT_EQ(l.key, orders_key);
                      ASSERT_EQ(l.fields.size(), 2u);
                      EXPECT_EQ(l.fields[0].name, "Id");
                      EXPECT_EQ(l.fields[0].type, 3);
                      EXPECT_EQ(l.fields[0].value, key_short(7));
                      EXPECT_EQ(l.fields[1].name, "Name");
                      EXPECT_EQ(l.fields[1].size, 8);
                      EXPECT_EQ(l.fields[1].value, key_text("BOLT", 8));
                  }},
        BlockCase{"unknown", raw_entry(9, 0x42, 12, 3), LockKind::unknown, 0x42, nullptr}),
    [](const ::testing::TestParamInfo<BlockCase>& i) { return std::string(i.param.name); });

TEST(Reader, BlockFileCallsNestAndEveryNeighbourIsAskedFor) {
    MemoryNeighbours files(BlockLockFile()
                               .net_dir(net_dir)
                               .table("ORDERS", block({record_lock(12, 3, 1), group_lock(12, 3, orders_key)}))
                               .table("PARTS")
                               .build());
    // The net file and the header are both present, so no damage joins the call list compared
    // below.
    files.net(net_dir, "PDOXUSRS.NET", net_file()).file("ORDERS.DB", orders_header());
    RecordingSink sink;
    ASSERT_TRUE(read(files, sink));
    const std::vector<std::string> calls = {"layout block", "net_dir", "net_file", "user_table", "begin_tables",
                                            "table 0 ORDERS", "lock record_lock", "lock group_lock", "table_end",
                                            "table 1 PARTS", "table_end", "end_tables"};
    // The whole sequence is compared, so an additional call fails as a missing one does. A table
    // is closed before the next one begins, and PARTS, without locks, is closed at once.
    EXPECT_EQ(sink.calls, calls);
    EXPECT_EQ(sink.net.state, korvane::model::NetFile::State::opened);
    EXPECT_EQ(sink.net.path, net_dir + "PDOXUSRS.NET");
    EXPECT_STREQ(sink.users.slots[3].name, "ALICE");
    EXPECT_EQ(sink.users.slots[3].session_number, 12);
    // The header is sought and opened once, for the group lock in ORDERS; PARTS has no lock and
    // leads to no question about its file.
    const std::vector<std::string> asked = {"net " + net_dir, "find ORDERS.DB", "open ORDERS.DB"};
    EXPECT_EQ(files.asked(), asked);
}

// With a directory lock the reader stops after saying so: the table in the file is not listed, its
// net directory is not reported and no neighbour is asked for. The read still counts as complete.
TEST(Reader, DirectoryLockIsAllABlockFileSays) {
    MemoryNeighbours files(BlockLockFile().net_dir(net_dir).dir_lock().table("ORDERS").build());
    RecordingSink sink;
    ASSERT_TRUE(read(files, sink));
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"layout block", "directory_lock"}));
    EXPECT_TRUE(files.asked().empty());
}

// Damage the walk passes over, as facts.
TEST(Reader, NeighboursThatAreNotThereAreDamage) {
    // Neither the net file nor ORDERS.DB is handed over, so both requests fail within one read.
    MemoryNeighbours files(
        BlockLockFile().net_dir(net_dir).table("ORDERS", block({group_lock(12, 3, orders_key)})).build());
    RecordingSink sink;
    ASSERT_TRUE(read(files, sink));
    // The order is that of the walk: the net file is tried before the tables, and the header when
    // the group lock is reached.
    ASSERT_EQ(sink.damages.size(), 2u);
    EXPECT_EQ(sink.damages[0].what, Damage::What::net_file_not_opened);
    EXPECT_EQ(sink.damages[0].where, net_dir);
    EXPECT_EQ(sink.damages[0].text, net_dir + "PDOXUSRS.NET: No such file or directory");
    EXPECT_EQ(sink.damages[1].what, Damage::What::table_file_not_opened);
    EXPECT_EQ(sink.damages[1].where, "N:\\DATA\\ORDERS.DB");
    EXPECT_EQ(sink.damages[1].text, "N:\\DATA\\ORDERS.DB: No such file or directory");
    // The lock is reported in spite of both gaps; what could not be learned is marked as unknown,
    // not guessed.
    ASSERT_EQ(sink.locks.size(), 1u);
    EXPECT_EQ(sink.locks[0].group_table, GroupLock::Table::not_available);
    EXPECT_FALSE(sink.locks[0].users_known);
}

TEST(Reader, ACutTableNameThatSeveralFilesBeginIsDamageWithTheirNames) {
    MemoryNeighbours files(
        BlockLockFile().net_dir(net_dir).table("USERCONF", block({group_lock(12, 3, orders_key)})).build());
    // Both names begin with USERCONF and the lock file's name does not say which is meant, so the
    // reader reports the candidates instead of choosing one.
    files.net(net_dir, "PDOXUSRS.NET", net_file())
        .file("USERCONFIG.DB", orders_header())
        .file("USERCONFX.DB", orders_header());
    RecordingSink sink;
    ASSERT_TRUE(read(files, sink));
    ASSERT_EQ(sink.damages.size(), 1u);
    const Damage& d = sink.damages[0];
    EXPECT_EQ(d.what, Damage::What::several_table_files);
    EXPECT_EQ(d.where, "USERCONF");
    EXPECT_EQ(d.names, (std::vector<std::string>{"USERCONFIG.DB", "USERCONFX.DB"}));
}

TEST(Reader, ACutTableNameThatOneFileBeginsDecodesByThatFile) {
    MemoryNeighbours files(
        BlockLockFile().net_dir(net_dir).table("USERCONF", block({group_lock(12, 3, orders_key)})).build());
    // With a single candidate the cut name is enough, and the full file name appears in the lock's
    // facts.
    files.net(net_dir, "PDOXUSRS.NET", net_file()).file("USERCONFIG.DB", orders_header());
    RecordingSink sink;
    ASSERT_TRUE(read(files, sink));
    ASSERT_EQ(sink.locks.size(), 1u);
    EXPECT_EQ(sink.locks[0].group_table, GroupLock::Table::decoded);
    EXPECT_EQ(sink.locks[0].group_table_file, "N:\\DATA\\USERCONFIG.DB");
    EXPECT_EQ(sink.locks[0].fields.size(), 2u);
    EXPECT_TRUE(sink.damages.empty());
}

TEST(Reader, ACutShortFileIsDamageWithItsCounts) {
    // The file is built whole first, so that the count written into its header is the true one
    // before the end is cut off.
    Bytes lock = BlockLockFile().net_dir(net_dir).table("ORDERS", block({record_lock(12, 3, 1)})).build();
    // The header's count of the file's blocks, at 264, and a file that ends before them.
    const std::int64_t blocks = static_cast<std::int64_t>(lock.size() / 1024);
    put16(lock, 264, static_cast<unsigned>(blocks));
    // Removes one block of 1024 bytes. A file of 5 blocks would then still count 5 and hold 4096
    // bytes, and the damage must report just these two figures: counted in blocks, found in bytes.
    lock.resize(lock.size() - 1024);
    MemoryNeighbours files(lock);
    files.net(net_dir, "PDOXUSRS.NET", net_file());
    RecordingSink sink;
    ASSERT_FALSE(read(files, sink));
    ASSERT_FALSE(sink.damages.empty());
    // Only the first damage is examined, as the assertion above admits further ones.
    const Damage& d = sink.damages[0];
    EXPECT_EQ(d.what, Damage::What::cut_short);
    EXPECT_EQ(d.counted, blocks);
    EXPECT_EQ(d.found, static_cast<std::int64_t>(lock.size()));
    // The walk that failed closed the table list it opened.
    const auto begun = std::find(sink.calls.begin(), sink.calls.end(), "begin_tables");
    ASSERT_NE(begun, sink.calls.end());
    // The search starts at begin_tables, so an end_tables would have to come after it to count.
    EXPECT_NE(std::find(begun, sink.calls.end(), "end_tables"), sink.calls.end());
}

TEST(Reader, AWalkThatFailsBeforeItsTablesClosesTheirList) {
    // Block 0 as the place of the table list makes the walk fail before it reaches ORDERS.
    MemoryNeighbours files(BlockLockFile().net_dir(net_dir).table_list_block(0).table("ORDERS").build());
    RecordingSink sink;
    ASSERT_FALSE(read(files, sink));
    // The list is opened and closed with no table between, so a printer that wrote an opening for
    // it also gets to write the end.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"layout block", "net_dir", "notice", "net_file",
                                                    "begin_tables", "end_tables"}));
}

TEST(Reader, ALockBlockThatLeadsBackIsDamageOfItsTable) {
    LockBlock b = block({record_lock(12, 3, 1)});
    // The block holds one lock, but these two values lead the walk back into it. The reader has to
    // notice this, finish the read and list the lock once; an unchecked walk would repeat it.
    b.resume_at = 24;
    b.entry_count = 3;
    MemoryNeighbours files(BlockLockFile().net_dir(net_dir).table("ORDERS", b).build());
    files.net(net_dir, "PDOXUSRS.NET", net_file());
    RecordingSink sink;
    ASSERT_TRUE(read(files, sink));
    ASSERT_EQ(sink.damages.size(), 1u);
    EXPECT_EQ(sink.damages[0].what, Damage::What::lock_block_cycle);
    EXPECT_EQ(sink.damages[0].where, "ORDERS");
    EXPECT_EQ(sink.locks.size(), 1u);
}

TEST(Reader, TablesThatShareALockBlockAreCountedAndListedOnce) {
    Table parts;
    parts.name = "PARTS";
    // The index of the table whose locks PARTS shares: 0 is ORDERS, the first one added. The same
    // number returns in the call "locks_as 0".
    parts.locks_of = 0;
    MemoryNeighbours files(
        BlockLockFile().net_dir(net_dir).table("ORDERS", block({record_lock(12, 3, 1)})).table(parts).build());
    files.net(net_dir, "PDOXUSRS.NET", net_file());
    RecordingSink sink;
    ASSERT_TRUE(read(files, sink));
    ASSERT_EQ(sink.damages.size(), 1u);
    EXPECT_EQ(sink.damages[0].what, Damage::What::lock_blocks_shared);
    EXPECT_EQ(sink.damages[0].counted, 2);  // tables
    EXPECT_EQ(sink.damages[0].found, 1);    // lock blocks
    EXPECT_EQ(sink.locks.size(), 1u);
    // For the second table the sink is referred to the first one's list, which is why there is one
    // lock fact for two tables.
    EXPECT_NE(std::find(sink.calls.begin(), sink.calls.end(), "locks_as 0"), sink.calls.end());

    // A printer that lists every table's locks gets them again, and no damage.
    MemoryNeighbours again(
        BlockLockFile().net_dir(net_dir).table("ORDERS", block({record_lock(12, 3, 1)})).table(parts).build());
    again.net(net_dir, "PDOXUSRS.NET", net_file());
    // The argument makes this sink ask for the locks of each table in full. The one stored lock is
    // then reported twice, the second time under PARTS, and sharing is no longer damage.
    RecordingSink every(true);
    ASSERT_TRUE(read(again, every));
    EXPECT_TRUE(every.damages.empty());
    ASSERT_EQ(every.locks.size(), 2u);
    EXPECT_EQ(every.locks[1].table, "PARTS");
}

struct RecordCase {
    const char* name;
    Record record;
    RecordPayload payload;
    // The code as stored and the name the reader gives it; an unknown code keeps its number and
    // has an empty name.
    unsigned kind_code;
    const char* kind_name;
    std::function<void(const RecordFact&)> more;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordKinds : public ::testing::TestWithParam<RecordCase> {};

// The record carries session and user itself, so ALICE is known without a net file. None is handed
// over here, and the empty list of questions at the end proves that none was sought.
TEST_P(RecordKinds, DecodesTheRecord) {
    const RecordCase& c = GetParam();
    MemoryNeighbours files(RecordLockFile().net_dir(net_dir).record(c.record).build());
    RecordingSink sink;
    ASSERT_TRUE(read(files, sink));
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"layout record", "net_dir", "begin_records", "record",
                                                    "end_records"}));
    ASSERT_EQ(sink.records.size(), 1u);
    const RecordFact& r = sink.records[0];
    // Records are numbered from 1, unlike the tables of a block file, which start at 0.
    EXPECT_EQ(r.number, 1);
    EXPECT_EQ(r.lock_name, "PDOXUSRS");
    EXPECT_EQ(r.payload, c.payload);
    EXPECT_EQ(r.kind_code, c.kind_code);
    EXPECT_EQ(r.kind_name, c.kind_name);
    EXPECT_EQ(r.session, 12);
    EXPECT_EQ(r.user, "ALICE");
    EXPECT_TRUE(r.listed);
    if (c.more) c.more(r);
    // The record format's reader asks for no neighbour.
    EXPECT_TRUE(files.asked().empty());
}

// The first three cases hold a known kind of record and check the value peculiar to it. The last
// one has an unknown code, for which the size must still be right.
INSTANTIATE_TEST_SUITE_P(
    Reader, RecordKinds,
    ::testing::Values(
        RecordCase{"table", table_record(0x53, 12, "ALICE", "ORDERS"), RecordPayload::table, 0x53, "PWL",
                   [](const RecordFact& r) {
                       EXPECT_EQ(r.size, 28);
                       EXPECT_EQ(r.table, "ORDERS");
                   }},
        RecordCase{"record", record_record(0x67, 12, "ALICE", 77), RecordPayload::record, 0x67, "WL",
                   [](const RecordFact& r) { EXPECT_EQ(r.record_number, 77); }},
        RecordCase{"family", family_record(0x43, 12, "ALICE", 5), RecordPayload::family, 0x43, "PFL & PWL",
                   [](const RecordFact& r) { EXPECT_EQ(r.family, 5); }},
        RecordCase{"unknown", raw_record(40, 0x99, 12, "ALICE"), RecordPayload::unknown, 0x99, "",
                   [](const RecordFact& r) { EXPECT_EQ(r.size, 40); }}),
    [](const ::testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.name); });

TEST(Reader, NewerFormatStubHasNoRecords) {
    // The text stands where a net directory would, and the reader answers it with newer_format.
    // The read succeeds, and an empty record list is still opened and closed.
    MemoryNeighbours files(RecordLockFile().net_dir("a newer file format").build());
    RecordingSink sink;
    ASSERT_TRUE(read(files, sink));
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"layout record", "net_dir", "newer_format", "begin_records",
                                                    "end_records"}));
}

}  // namespace
