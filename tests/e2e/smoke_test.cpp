/*
 * Runs the program once over a small block-format lock file and its net file, and compares the
 * whole report and the exit status.
 */
#include <gtest/gtest.h>

#include "support/harness.h"

using namespace fixtures;
using harness::TempDir;

TEST(Smoke, BlockFileWithUsers) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", NetFile(4).user(3, "ALICE", 12).build());
    // 12 and 3 repeat the values given to user() above, so the lock can be reported as ALICE's; 42
    // comes back as the record number.
    t.write("data/PDOXUSRS.LCK",
            BlockLockFile().net_dir("N:\\").table("ORDERS", block({record_lock(12, 3, 42)})).build());
    auto r = harness::run({"-q", "data"}, t.path(), "C=" + t.path() + ";N=" + t / "net");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "\nOpened C:\\DATA\\PDOXUSRS.LCK\n"
              "Netfile directory is = N:\\\n"
              "Opened N:\\PDOXUSRS.NET\n"
              "  0 ORDERS                   \n"
              "     Session =  12 User=ALICE Record Lock on record number 42\n");
}
