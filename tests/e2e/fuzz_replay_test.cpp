// The fuzz target's seed corpus and every regression it found, replayed in
// the ordinary suite (and so under the sanitizers and valgrind): each input
// run as the target frames it, then its installation through every mode
// that reads lock files, the report, the scan and the list of locks, each
// in text and in JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "support/fixtures.h"
#include "support/harness.h"

namespace fs = std::filesystem;

namespace fuzzinput {

void fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace fuzzinput

namespace {

// The inputs of tests/fuzz/corpus and tests/fuzz/regressions, in name order.
std::vector<fs::path> inputs() {
    std::vector<fs::path> files;
    for (const char* dir : {"/tests/fuzz/corpus", "/tests/fuzz/regressions"})
        for (const fs::directory_entry& e : fs::directory_iterator(std::string(KORVANE_SOURCE_DIR) + dir))
            if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// KORVANE_DRIVES set for the runs of the target's own, as it sets it once
// a process; what it was before is put back.
class DrivesSet {
public:
    explicit DrivesSet(const std::string& drives) {
        if (const char* v = std::getenv("KORVANE_DRIVES")) saved_ = v, had_ = true;
        ::setenv("KORVANE_DRIVES", drives.c_str(), 1);
    }
    ~DrivesSet() {
        if (had_)
            ::setenv("KORVANE_DRIVES", saved_.c_str(), 1);
        else
            ::unsetenv("KORVANE_DRIVES");
    }

private:
    std::string saved_;
    bool had_ = false;
};

}  // namespace

TEST(FuzzReplay, CorpusAndRegressionsRunCleanInEveryMode) {
    const std::vector<fs::path> files = inputs();
    ASSERT_GE(files.size(), 40u) << "the seed corpus is in tests/fuzz/corpus";
    std::FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const fixtures::Bytes input = fixtures::read_file(file.string());
        if (input.empty()) continue;  // the target takes an empty input for nothing
        harness::TempDir t;
        const std::string root = t.mkdir("root");
        const fuzzinput::Tree tree(root);
        {
            const DrivesSet drives(tree.drives());
            try {
                tree.run(input.data(), input.size(), sink);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "as framed: " << e.what();
            }
        }
        // The installation the run left, through every mode: the report as
        // framed, in text and in JSON, to standard output.
        std::vector<std::string> report = tree.install(input.data(), input.size());
        report.erase(report.begin());
        report.erase(std::remove_if(report.begin(), report.end(),
                                    [&](const std::string& a) {
                                        return a == "--json" || a == "/dev/null" || a == root + "/report.json";
                                    }),
                     report.end());
        std::vector<std::string> report_json = report;
        report_json.insert(report_json.begin(), "--json");
        // Each mode with the statuses it may end with; its text and JSON
        // forms end alike.
        const struct {
            std::vector<std::string> text, json;
            std::vector<int> statuses;
        } modes[] = {
            {report, report_json, {0, 1, 2}},
            {{"--scan", root}, {"--scan", "--json", root}, {0, 2, 3}},
            {{"--locks", root}, {"--locks", "--json", root}, {0, 2}},
        };
        for (const auto& m : modes) {
            SCOPED_TRACE(testing::PrintToString(m.json));
            const harness::Result text = harness::run(m.text, root, tree.drives());
            const harness::Result json = harness::run(m.json, root, tree.drives());
            EXPECT_NE(std::find(m.statuses.begin(), m.statuses.end(), json.status), m.statuses.end())
                << json.status << "\n" << json.err;
            EXPECT_EQ(text.status, json.status) << text.err;
            try {
                fuzzinput::check_document(json.out);
                if (m.json.front() == "--json") fuzzinput::check_fields(json.out);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what() << "\n" << json.out.substr(0, 2000);
            }
        }
    }
    std::fclose(sink);
}
