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
        // The table of the example's ARCHIVE lock has no file: said once.
        EXPECT_EQ(r.err, c.args[0] == "P:" ? "korvane: P:\\ARCHIVE.DB (" + dir / "pdox/ARCHIVE.DB" +
                                                 "): No such file or directory\n"
                                           : "");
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
    EXPECT_EQ(r.err, "korvane: P:\\ARCHIVE.DB (" + source("pdox/ARCHIVE.DB") + "): No such file or directory\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace

namespace {

// The fenced block that follows the first line beginning with marker.
std::string fenced_block_after(const std::string& text, const std::string& marker) {
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return "";
    const std::size_t open = text.find("\n```\n", at);
    if (open == std::string::npos) return "";
    const std::size_t from = open + 5;
    const std::size_t close = text.find("\n```\n", from - 1);
    if (close == std::string::npos) return "";
    return text.substr(from, close + 1 - from);
}

}  // namespace

// The README's quick start shows the beginning of the example's report as
// it is printed, trailing blanks included, so that it can be compared.
TEST(Example, ReadmeShowsTheReportAsPrinted) {
    const std::string readme = fixtures::read_text(std::string(KORVANE_SOURCE_DIR) + "/README.md");
    const std::string shown = fenced_block_after(readme, "The output begins like this");
    const std::string report = fixtures::read_text(source("expected/pdox.txt"));
    ASSERT_GT(shown.size(), 200u) << "no sample report in the README";
    EXPECT_EQ(report.compare(0, shown.size(), shown), 0) << shown;
}
