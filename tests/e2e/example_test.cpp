// The example network of examples/: its committed binary files are exactly
// what the generator writes, and Korvane's reports on it are exactly the
// committed expected reports (the output the README shows).
#include <gtest/gtest.h>

#include <string>

#include "network.h"
#include "support/fixtures.h"
#include "support/harness.h"

namespace {

std::string source(const std::string& rel) { return std::string(KORVANE_SOURCE_DIR) + "/examples/" + rel; }

// Writes the example into a fresh directory, as the generator does.
void write_example(const harness::TempDir& dir) {
    for (const example::File& f : example::network()) dir.write(f.path, f.bytes);
}

std::string drives(const harness::TempDir& dir) { return "N=" + dir / "net" + ";P=" + dir / "pdox"; }

TEST(Example, CommittedFilesAreWhatTheGeneratorWrites) {
    harness::TempDir dir;
    write_example(dir);
    for (const example::File& f : example::network()) {
        SCOPED_TRACE(f.path);
        const fixtures::Bytes committed = fixtures::read_file(source(f.path));
        EXPECT_EQ(fixtures::read_file(dir / f.path), committed);
        EXPECT_EQ(f.bytes, committed) << "rewrite the example: cmake --build build --target example";
    }
}

TEST(Example, ReportsMatchTheExpectedReports) {
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {{"P:"}, "expected/pdox.txt"},
        {{"P:\\PARADOX.LCK"}, "expected/paradox.txt"},
    };
    harness::TempDir dir;
    write_example(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const harness::Result r = harness::run(c.args, dir.path(), drives(dir));
        EXPECT_EQ(r.out, fixtures::read_text(source(c.expected)));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// The README's form with a report file: the banner stays on standard
// output, the rest of the same report goes to the file.
TEST(Example, ReportFileHoldsTheReportWithoutTheBanner) {
    harness::TempDir dir;
    write_example(dir);
    const harness::Result r = harness::run({"P:", dir / "locks.txt"}, dir.path(), drives(dir));
    const std::string expected = fixtures::read_text(source("expected/pdox.txt"));
    ASSERT_EQ(expected.compare(0, std::string(harness::banner).size(), harness::banner), 0);
    EXPECT_EQ(r.out, harness::banner);
    EXPECT_EQ(fixtures::read_text(dir / "locks.txt"), expected.substr(std::string(harness::banner).size()));
    EXPECT_EQ(r.status, 0);
}

// The quick-start command as a user types it: the built binary, run from
// the source tree with drive directories relative to it.
TEST(Example, QuickStartCommandFromTheSourceTree) {
    const harness::Result r = harness::run_process({"P:"}, KORVANE_SOURCE_DIR, "N=examples/net;P=examples/pdox");
    EXPECT_EQ(r.out, fixtures::read_text(source("expected/pdox.txt")));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
