// The watch on Windows, in-process on the test's clock: a change between
// two reads, a torn read mended by its retry, a lock file deleted and
// created again (Windows lets a file be replaced while the watch has it only
// between reads, so each read opens and closes it).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/harness.h"
#include "support/script_clock.h"

using namespace fixtures;

namespace {

TEST(WindowsWatch, ChangesTornReadsAndAFileThatComesBack) {
    harness::TempDir t;
    const Bytes one = BlockLockFile().table("CUSTOMER", block({record_lock(12, 1, 42)})).build();
    const Bytes two =
        BlockLockFile().table("CUSTOMER", block({record_lock(12, 1, 42), record_lock(7, 2, 17)})).build();
    Bytes torn = two;
    torn[0] = 0x99;
    t.write("PDOXUSRS.LCK", one);
    harness::ScriptClock clock;
    clock.steps = 4;
    clock.on_step = [&](int step) {
        if (step == 1) t.write("PDOXUSRS.LCK", torn);
        if (step == 2) std::filesystem::remove(t / "PDOXUSRS.LCK");
        if (step == 3) t.write("PDOXUSRS.LCK", two);
        if (step == 4) t.write("PDOXUSRS.LCK", one);
    };
    clock.on_retry = [&](int step) {
        if (step == 1) t.write("PDOXUSRS.LCK", two);
    };
    const harness::Result r = harness::run({"--watch", "-Q", "PDOXUSRS.LCK"}, t.path(), "-", clock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The file deleted releases what it held; created again, it holds it anew.
    EXPECT_EQ(r.out.substr(r.out.find("2026-")),
              "2026-12-20 11:05:02 + CUSTOMER  Session 7 Unknown  Record Lock on record number 17\n"
              "2026-12-20 11:05:04 - lock file removed: every lock released\n"
              "2026-12-20 11:05:04 - CUSTOMER  Session 7 Unknown  Record Lock on record number 17  held 2s\n"
              "2026-12-20 11:05:04 - CUSTOMER  Session 12 Unknown  Record Lock on record number 42  held at least 4s\n"
              "2026-12-20 11:05:04 - table CUSTOMER\n"
              "2026-12-20 11:05:06 + lock file created\n"
              "2026-12-20 11:05:06 + table CUSTOMER\n"
              "2026-12-20 11:05:06 + CUSTOMER  Session 7 Unknown  Record Lock on record number 17\n"
              "2026-12-20 11:05:06 + CUSTOMER  Session 12 Unknown  Record Lock on record number 42\n"
              "2026-12-20 11:05:08 - CUSTOMER  Session 7 Unknown  Record Lock on record number 17  held 2s\n");
}

}  // namespace
