// The smbstatus harness's corpus and every input a fuzz run kept, through
// the harness's own entry (tests/fuzz/smb_fuzz_entry.cpp): so that the
// sanitizer and valgrind runs of the suite see them too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/smb_fuzz_entry.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

TEST(SmbFuzzReplay, EveryCorpusAndRegressionInputHolds) {
    const std::string dir = std::string(KORVANE_SOURCE_DIR) + "/tests/fuzz";
    std::vector<fs::path> inputs;
    for (const char* sub : {"/smb-corpus", "/smb-regressions"}) {
        if (!fs::is_directory(dir + sub)) continue;
        for (const auto& e : fs::directory_iterator(dir + sub))
            if (e.is_regular_file() && e.path().filename() != ".gitkeep") inputs.push_back(e.path());
    }
    std::sort(inputs.begin(), inputs.end());
    ASSERT_GE(inputs.size(), 20u) << "the corpus in " << dir << "/smb-corpus is missing";
    smb_fuzz::init();
    for (const fs::path& p : inputs) {
        const fixtures::Bytes b = fixtures::read_file(p.string());
        EXPECT_EQ(smb_fuzz::run_one(b.data(), b.size()), "") << p.filename().string();
    }
}
