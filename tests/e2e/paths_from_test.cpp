// korvane --scan --paths-from=FILE end to end: the paths a list names, one
// a line and taken as written (blanks, '#' after the first character, CR
// LF line ends, no final newline), the lines it skips, and lists that end
// the run (missing, a directory, a NUL byte, no path at all).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/harness.h"

using harness::Result;
using harness::TempDir;
using nlohmann::json;

namespace {

// The directories every case may name, each an empty tree.
const char* const directories[] = {"plain", "my share", "  lead and trail  ", "#name", "a#b", "tab\there"};

// The status of a scan of empty trees: each is said to hold no Paradox data
// (a warning).
constexpr int scanned = 3;

struct Case {
    const char* name;
    std::string list;  // the list's bytes
    std::vector<std::string> before;  // PATH arguments given with it
    int status;
    std::vector<std::string> roots;  // relative to the tree, in order; or the end of the message
    const char* err = "";
    bool missing = false;  // no list file at all
};

const Case cases[] = {
    {"one_path", "plain\n", {}, scanned, {"plain"}},
    {"blanks_belong_to_the_path", "my share\n  lead and trail  \ntab\there\n", {}, scanned,
     {"my share", "  lead and trail  ", "tab\there"}},
    {"comments_and_empty_lines_skipped", "# the shares\n\nplain\n\n\n#my share\n", {}, scanned, {"plain"}},
    {"a_hash_after_the_first_character_belongs_to_the_path", "./#name\na#b\n", {}, scanned, {"./#name", "a#b"}},
    {"no_final_newline", "plain\nmy share", {}, scanned, {"plain", "my share"}},
    {"cr_lf_line_ends", "plain\r\nmy share\r\n\r\n#x\r\n", {}, scanned, {"plain", "my share"}},
    {"after_the_paths_given", "my share\n", {"plain"}, scanned, {"plain", "my share"}},
    {"only_comments_and_paths_given", "# none yet\n", {"plain"}, scanned, {"plain"}},
    {"no_path_at_all", "# none yet\n\n", {}, 1, {}, "korvane: no path to scan in LIST\n"},
    {"empty_file", "", {}, 1, {}, "korvane: no path to scan in LIST\n"},
    {"nul_byte", std::string("plain\nmy\0share\n", 15), {}, 1, {},
     "korvane: cannot read the paths from LIST: line 2 holds a NUL byte\n"},
    {"missing_file", "", {}, 1, {}, "korvane: cannot read the paths from LIST: No such file or directory\n", true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PathsFrom : public ::testing::TestWithParam<Case> {};

std::string replaced(std::string text, const std::string& list) {
    const std::size_t at = text.find("LIST");
    if (at != std::string::npos) text.replace(at, 4, list);
    return text;
}

TEST_P(PathsFrom, RootsInOrderOrTheReason) {
    const Case& c = GetParam();
    TempDir t;
    for (const char* d : directories) t.mkdir(d);
    const std::string list = t / "lists/scan paths";
    if (!c.missing) t.write("lists/scan paths", fixtures::Bytes(c.list.begin(), c.list.end()));
    std::vector<std::string> args = {"--scan", "--json"};
    args.insert(args.end(), c.before.begin(), c.before.end());
    args.push_back("--paths-from=" + list);
    const Result r = harness::run(args, t.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != scanned) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, replaced(c.err, list));
        return;
    }
    EXPECT_EQ(r.err, "");
    const json doc = json::parse(r.out);
    std::vector<std::string> roots;
    for (const json& root : doc.at("roots")) roots.push_back(root.at("path").get<std::string>());
    std::vector<std::string> expected;
    const std::string base = std::filesystem::canonical(t.path()).string() + "/";
    for (const std::string& rel : c.roots) expected.push_back(base + (rel.rfind("./", 0) == 0 ? rel.substr(2) : rel));
    EXPECT_EQ(roots, expected);
}

INSTANTIATE_TEST_SUITE_P(Lists, PathsFrom, ::testing::ValuesIn(cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A list that is not a regular file, and the option where it cannot go.
TEST(PathsFromRefused, DirectoriesAndUsage) {
    TempDir t;
    t.mkdir("lists");
    Result r = harness::run({"--scan", "--paths-from=" + (t / "lists")}, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvane: cannot read the paths from " + (t / "lists") + ": it is a directory\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--paths-from=" + (t / "lists")}, std::vector<std::string>{"--scan", "--paths-from="},
          std::vector<std::string>{"--scan", "--paths-from"}}) {
        r = harness::run(args, t.path());
        EXPECT_EQ(r.status, 1) << args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("korvane: ", 0), 0u) << r.err;
    }
}

}  // namespace
