// Lock blocks lie anywhere in the file: far behind or ahead of the table
// list, one spanning many blocks, one claiming more blocks than the file
// holds, which is the read error of its step.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/harness.h"

namespace {

using namespace fixtures;

LockBlock placed(int at, std::vector<Entry> first) {
    LockBlock b = block(std::move(first));
    b.place_at = at;
    return b;
}

TEST(LockBlockPlacement, LockBlocksAnywhereInTheFile) {
    // STRADDLE spans blocks 120 to 139 (its second run in its last block);
    // BEHIND and INSIDE lie close behind the table list at block 1, FAR past
    // everything else; CUT claims three blocks where the file holds one.
    LockBlock straddle = placed(120, {record_lock(1, 1, 1)});
    straddle.second = {record_lock(1, 1, 2)};
    straddle.resume_at = 19 * 1024 + 100;
    LockBlock cut = placed(201, {record_lock(1, 1, 5)});
    cut.block_count = 3;
    const Bytes file = BlockLockFile()
                           .table("STRADDLE", straddle)
                           .table("BEHIND", placed(5, {record_lock(1, 1, 3)}))
                           .table("INSIDE", placed(10, {record_lock(1, 1, 6), spacer(1, 1, 24)}))
                           .table("FAR", placed(200, {record_lock(1, 1, 4)}))
                           .table("CUT", cut)
                           .build();
    ASSERT_EQ(file.size(), 202u * 1024u);
    harness::TempDir dir;
    dir.write("PDOXUSRS.LCK", file);
    const harness::Result r = harness::run({"-Q", "P:"}, dir.path(), "P=" + dir.path());
    EXPECT_EQ(r.out,
              "\nOpened P:\\PDOXUSRS.LCK\n"
              "Netfile directory is = \n"
              "  0 STRADDLE                 \n"
              "     Session =   1 User=Unknown Record Lock on record number 1\n"
              "     Session =   1 User=Unknown Record Lock on record number 2\n"
              "  1 BEHIND                   \n"
              "     Session =   1 User=Unknown Record Lock on record number 3\n"
              "  2 INSIDE                   \n"
              "     Session =   1 User=Unknown Record Lock on record number 6\n"
              "     Session =   1 User=Unknown Lock Spacer, size=24    \n"
              "  3 FAR                      \n"
              "     Session =   1 User=Unknown Record Lock on record number 4\n"
              "  4 CUT                      \n"
              "Error: File read error in lock block list.");
    EXPECT_EQ(r.status, 2);
}

}  // namespace
