// The watch on Windows, in-process on the test's clock: a change between
// two reads, a torn read mended by its retry, a lock file that goes and
// comes back (Windows lets a file be replaced while the watch has it only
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
    // The report's "Opened" line names the file the watch keeps to.
    const std::size_t opened = r.out.find("Opened ") + 7;
    const std::string lock = r.out.substr(opened, r.out.find('\n', opened) - opened);
    EXPECT_EQ(r.out.substr(r.out.find("2026-")),
              "2026-12-20 11:05:02 + CUSTOMER  Session 7 Unknown  Record Lock on record number 17\n"
              "2026-12-20 11:05:04 ! read failed: Error: unable to open inputfile " + lock + "\n"
              "2026-12-20 11:05:06 ! read again after 2s\n"
                  "2026-12-20 11:05:08 - CUSTOMER  Session 7 Unknown  Record Lock on record number 17  held 6s\n");
}

}  // namespace
