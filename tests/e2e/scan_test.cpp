// korvane --scan end to end over generated trees: the findings and the
// exit status of each kind of share, the text summary, the JSON document
// (parsed, and checked against docs/scan.schema.json), the exposition
// format and its file, and bad input (loops, unreadable directories, FIFOs,
// names that are not UTF-8, deep trees).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/driver.h"
#include "korvane_version.h"
#include "platform/platform.h"
#include "support/harness.h"

using namespace fixtures;
using harness::Result;
using harness::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each entry is a slot, then a name and a session, so {1, {"ALICE", 100}} is ALICE in slot 1 with
// session 100. The lock builders take the session first: record_lock(100, 1, 7) is session 100,
// slot 1, record 7. Swapping the two would turn a held lock into a stale one. An empty list still
// builds a version-4 file, one that lists no user.
Bytes net_with(const std::vector<std::pair<int, std::pair<std::string, int>>>& users) {
    NetFile n(4);
    for (const auto& u : users) n.user(u.first, u.second.first, u.second.second);
    return n.build();
}

// A lock file naming net_dir whose ORDERS table holds the given entries.
Bytes lock_naming(const std::string& net_dir, const std::vector<Entry>& entries = {}) {
    BlockLockFile f;
    f.net_dir(net_dir);
    // With no entries the ORDERS table is left out altogether, so the file names its net-file
    // directory and holds nothing else. Cases that pass no entries rely on this to get a lock file
    // without locks.
    if (!entries.empty()) f.table("ORDERS", block(entries));
    return f.build();
}

// The 110-byte record-format file every installation keeps as PARADOX.LCK.
Bytes stub() {
    // The text given as the net-file directory is deliberately no path: a scan that took it for
    // one would report it as unresolved, and the cases below that hold a stub expect no such
    // finding.
    Bytes b = RecordLockFile().first_byte(0x23).net_dir("a newer file format").build();
    // The length is part of what makes the file a stub here: RealSites expects files of 110 bytes
    // to be marked newer_format_stub. The size is set after build(), whatever length the builder
    // gave.
    b.resize(110);
    return b;
}

// Gives one "code:severity" string for each finding, sorted, so that a comparison does not depend
// on the order of the document. Duplicates are kept: two findings of one code give two equal
// strings. The lists compared with it must be written in sorted order too, such as
// "locks_held:info" before "stale_locks:warning".
std::vector<std::string> codes(const json& doc) {
    std::vector<std::string> c;
    for (const json& f : doc.at("findings")) c.push_back(f.at("code").get<std::string>() + ":" + f.at("severity").get<std::string>());
    std::sort(c.begin(), c.end());
    return c;
}

// The drive map is passed on as given, so callers write the whole of it, "C=" included, where a
// Case returns just what follows the C entry. The two options go in front of the caller's
// arguments, which may hold further options as well as paths.
json scan_json(const TempDir& t, const std::string& drives, std::vector<std::string> args, Result* result = nullptr) {
    args.insert(args.begin(), {"--scan", "--json"});
    const Result r = harness::run(args, t.path(), drives);
    // Stored before the parse, so that the caller's Result is filled in even when the output is
    // not JSON and the next line throws.
    if (result) *result = r;
    return json::parse(r.out);  // throws on anything but one well-formed document
}

// One tree and what a scan of it must say. The name serves twice, as the label printed on a
// failure and, with its punctuation replaced, as part of the test's name, so two cases must not
// have names that differ in punctuation alone.
struct Case {
    const char* name;
    // Builds the tree in t; returns the drive map (beyond C=t) and the arguments.
    std::function<std::pair<std::string, std::vector<std::string>>(const TempDir& t)> build;
    // The exit status of both the JSON and the text run: 0 where the findings are all information
    // or there are none, 3 where the worst is a warning, 2 where one is an error.
    int status;
    // Compared with the sorted result of codes(), so it has to be kept in sorted order, with a
    // code repeated for each finding that carries it.
    std::vector<std::string> codes;
};

// Each row makes its tree in an empty directory and returns the rest of the drive map, starting
// with ";" because it is appended to "C=" and the tree's path. Where a row returns no arguments
// the scan covers the working directory, which is the tree itself. Rows that differ in one option
// or one file stand next to each other, so that the difference in findings can be put down to that
// change.
const Case cases[] = {
    {"idle share", [](const TempDir& t) {
         // The base line: a network control file that lists nobody, a lock file that leads to it
         // and holds no lock, and a stub beside it. None of the three gives a finding, so the
         // status is 0.
         t.write("net/PDOXUSRS.NET", net_with({}));
         t.write("data/PDOXUSRS.LCK", lock_naming("N:\\"));
         t.write("data/PARADOX.LCK", stub());
         return std::make_pair(";N=" + (t / "net"), std::vector<std::string>{});
     }, 0, {}},
    {"locks held and users in", [](const TempDir& t) {
         t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 100}}}));
         // The lock's session 100 and slot 1 are those of ALICE's record, so the lock is held but
         // not stale. Both facts are information and leave the status at 0.
         t.write("data/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(100, 1, 7)}));
         return std::make_pair(";N=" + (t / "net"), std::vector<std::string>{});
     }, 0, {"locks_held:info", "users_logged_in:info"}},
    {"--require-idle makes them warnings", [](const TempDir& t) {
         t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 100}}}));
         t.write("data/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(100, 1, 7)}));
         // The tree is that of the row before. The option changes the severity of the same two
         // findings, and with it the status from 0 to 3.
         return std::make_pair(";N=" + (t / "net"), std::vector<std::string>{"--require-idle"});
     }, 3, {"locks_held:warning", "users_logged_in:warning"}},
    {"a stale lock", [](const TempDir& t) {
         t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 100}}}));
         // The second lock has session 55 and slot 2, which no user record holds, so it is stale.
         // The first still belongs to ALICE, and locks_held stays information beside the warning.
         t.write("data/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(100, 1, 7), record_lock(55, 2, 8)}));
         return std::make_pair(";N=" + (t / "net"), std::vector<std::string>{});
     }, 3, {"locks_held:info", "stale_locks:warning", "users_logged_in:info"}},
    {"two network control files", [](const TempDir& t) {
         t.write("net1/PDOXUSRS.NET", net_with({}));
         // The second pair of files has names in small letters, so the row also needs the names to
         // be matched without regard to case: a scan that missed them would see one network
         // control file and nothing to compare.
         t.write("net2/pdoxusrs.net", net_with({}));
         t.write("a/PDOXUSRS.LCK", lock_naming("N:\\"));
         t.write("b/pdoxusrs.lck", lock_naming("M:\\"));
         return std::make_pair(";N=" + (t / "net1") + ";M=" + (t / "net2"), std::vector<std::string>{});
     }, 3, {"net_files_differ:warning"}},
    {"one network control file spelt three ways", [](const TempDir& t) {
         t.write("net/PDOXUSRS.NET", net_with({}));
         t.write("a/PDOXUSRS.LCK", lock_naming("N:\\"));
         t.write("b/PDOXUSRS.LCK", lock_naming("M:\\NET\\"));
         t.write("c/PDOXUSRS.LCK", lock_naming("m:\\a\\..\\net\\"));
         return std::make_pair(";N=" + (t / "net") + ";M=" + t.path(), std::vector<std::string>{});
     }, 0, {}},
    {"the stub takes no part", [](const TempDir& t) {
         t.write("net/PDOXUSRS.NET", net_with({}));
         t.write("a/PDOXUSRS.LCK", lock_naming("N:\\"));
         t.write("a/PARADOX.LCK", stub());
         // This directory holds a stub and no other lock file. Its text must neither be resolved
         // as a directory nor be compared with what a/ names.
         t.write("b/Paradox.lck", stub());
         return std::make_pair(";N=" + (t / "net"), std::vector<std::string>{});
     }, 0, {}},
    {"a drive not in the map", [](const TempDir& t) {
         t.write("a/PDOXUSRS.LCK", lock_naming("Q:\\"));
         return std::make_pair(std::string(), std::vector<std::string>{});
     }, 3, {"net_dir_unresolved:warning"}},
    {"a net-file directory without PDOXUSRS.NET", [](const TempDir& t) {
         t.mkdir("net");
         t.write("a/PDOXUSRS.LCK", lock_naming("N:\\"));
         return std::make_pair(";N=" + (t / "net"), std::vector<std::string>{});
     }, 3, {"net_file_missing:warning"}},
    {"a lock file cut short", [](const TempDir& t) {
         t.write("net/PDOXUSRS.NET", net_with({}));
         Bytes b = lock_naming("N:\\", {record_lock(100, 1, 7)});
         // The header block of 1,024 bytes stays whole and the next ends after 100 bytes. The file
         // is therefore recognised and then fails, and its lock is not counted, as there is no
         // locks_held finding. The second lock file adds a warning, which shows that the error
         // decides the status: 2, not 3.
         b.resize(1024 + 100);
         t.write("a/PDOXUSRS.LCK", b);
         t.write("b/PDOXUSRS.LCK", lock_naming("Q:\\"));
         return std::make_pair(";N=" + (t / "net"), std::vector<std::string>{});
     }, 2, {"lock_file_incomplete:error", "net_dir_unresolved:warning"}},
    {"a directory lock", [](const TempDir& t) {
         // A lock on the whole directory is information of its own kind. It is not counted as a
         // lock held, and the missing net-file directory gives no finding.
         t.write("a/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
         return std::make_pair(std::string(), std::vector<std::string>{});
     }, 0, {"directory_lock:info"}},
    {"a network control file no lock file names", [](const TempDir& t) {
         t.write("old/PDOXUSRS.NET", net_with({}));
         return std::make_pair(std::string(), std::vector<std::string>{});
     }, 0, {"net_file_unused:info"}},
    {"a FIFO named PDOXUSRS.LCK", [](const TempDir& t) {
         t.mkdir("a");
         // Opening a FIFO for reading blocks until someone opens it for writing, so a scan that
         // opened files by name alone would hang here. The row passes if the entry is reported by
         // its type and the run comes to an end.
         EXPECT_EQ(::mkfifo((t / "a/PDOXUSRS.LCK").c_str(), 0600), 0);
         return std::make_pair(std::string(), std::vector<std::string>{});
     }, 3, {"not_a_regular_file:warning"}},
    {"a lock file gone before it is read", [](const TempDir& t) {
         t.mkdir("a");
         // A link to nothing stands in for a file removed between the listing and the read: the
         // name is in the directory, yet opening it fails because there is no such file.
         fs::create_symlink(t / "nowhere", t / "a/PDOXUSRS.LCK");
         return std::make_pair(std::string(), std::vector<std::string>{});
     }, 3, {"lock_file_vanished:warning"}},
    {"a link to a directory is not followed", [](const TempDir& t) {
         // The lock file outside the root would give net_dir_unresolved if the link were followed.
         // What comes instead is no_paradox_data, since nothing under root counts as Paradox data
         // once the link is passed over.
         t.write("elsewhere/PDOXUSRS.LCK", lock_naming("Q:\\"));
         t.mkdir("root");
         fs::create_directory_symlink(t / "elsewhere", t / "root/link");
         return std::make_pair(std::string(), std::vector<std::string>{"root"});
     }, 3, {"no_paradox_data:warning"}},
    {"--follow follows it, never round a loop", [](const TempDir& t) {
         t.write("elsewhere/PDOXUSRS.LCK", lock_naming("Q:\\"));
         t.mkdir("root");
         fs::create_directory_symlink(t / "elsewhere", t / "root/link");
         // This closes the circle: root/link leads to elsewhere, and elsewhere/back leads to root
         // again. The walk must read elsewhere once, report the way back as a loop and end.
         fs::create_directory_symlink(t / "root", t / "elsewhere/back");
         return std::make_pair(std::string(), std::vector<std::string>{"--follow", "root"});
     }, 3, {"net_dir_unresolved:warning", "symlink_loop:info"}},
    {"a link to a directory of the tree, not followed, is no loop", [](const TempDir& t) {
         t.write("root/data/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
         // The link leads to a directory that the walk also reaches by its own name. Without
         // --follow the link is passed over before that matters, so no loop is reported.
         fs::create_directory_symlink(t / "root/data", t / "root/again");
         return std::make_pair(std::string(), std::vector<std::string>{"root"});
     }, 0, {"directory_lock:info"}},
    {"a link to a directory of the tree, followed, is a loop", [](const TempDir& t) {
         t.write("root/data/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
         // Same tree as the row before, now followed. The directory is reached by two names but
         // read once: one directory_lock finding, not two, and the second arrival is reported as
         // symlink_loop.
         fs::create_directory_symlink(t / "root/data", t / "root/again");
         return std::make_pair(std::string(), std::vector<std::string>{"--follow", "root"});
     }, 0, {"directory_lock:info", "symlink_loop:info"}},
    {"a link beside the data, not followed", [](const TempDir& t) {
         t.write("root/data/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
         t.write("elsewhere/PDOXUSRS.LCK", lock_naming("Q:\\"));
         // With data in the tree there is no no_paradox_data finding to hint at the link, and none
         // of its own is given. Had the link been followed, the unmapped Q: would show up as a
         // warning.
         fs::create_directory_symlink(t / "elsewhere", t / "root/link");
         return std::make_pair(std::string(), std::vector<std::string>{"root"});
     }, 0, {"directory_lock:info"}},
    {"a root that does not exist", [](const TempDir&) {
         // A root that cannot be opened is a warning with status 3, not a usage error with status
         // 1, and it is not reported a second time as a tree without Paradox data.
         return std::make_pair(std::string(), std::vector<std::string>{"missing"});
     }, 3, {"unreadable_directory:warning"}},
    {"a DOS path as the root", [](const TempDir& t) {
         t.write("pdox/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
         t.write("other/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
         // The path argument itself goes through the drive map: P: becomes pdox/. The lock file in
         // other/ shows that just this directory is scanned, for a scan of the whole tree would
         // give two directory_lock findings.
         return std::make_pair(";P=" + (t / "pdox"), std::vector<std::string>{"P:"});
     }, 0, {"directory_lock:info"}},
    // ---- Directories named like Paradox files
    {"a directory named PDOXUSRS.LCK", [](const TempDir& t) {
         // The name alone is not enough to make a lock file. The directory is reported as
         // something that cannot be read as one, and the stub beside it gives no finding.
         t.mkdir("a/PDOXUSRS.LCK");
         t.write("a/PARADOX.LCK", stub());
         return std::make_pair(std::string(), std::vector<std::string>{});
     }, 3, {"not_a_regular_file:warning"}},
    {"directories named paradox.lck and PdoxUsrs.Net", [](const TempDir& t) {
         t.mkdir("a/paradox.lck");
         // Mixed case in both names, and one finding for each directory. The two strings are
         // equal, so the row also needs codes() to keep duplicates.
         t.mkdir("b/PdoxUsrs.Net");
         return std::make_pair(std::string(), std::vector<std::string>{});
     }, 3, {"not_a_regular_file:warning", "not_a_regular_file:warning"}},
    {"a link to a directory named PDOXUSRS.LCK, not followed", [](const TempDir& t) {
         t.mkdir("elsewhere");
         t.write("a/PARADOX.LCK", stub());
         // A link to a directory with an ordinary name is passed over in silence when links are
         // not followed. With the name of a lock file it is reported all the same, because a
         // reader would expect a lock file there.
         fs::create_directory_symlink(t / "elsewhere", t / "a/PDOXUSRS.LCK");
         return std::make_pair(std::string(), std::vector<std::string>{"a"});
     }, 3, {"not_a_regular_file:warning"}},
    // ---- Users whose session is 0 have left
    {"--require-idle: users of session 0 have left", [](const TempDir& t) {
         // Names kept in the file do not count as users when the session is 0, so even
         // --require-idle finds the share idle.
         t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 0}}, {2, {"BOB", 0}}}));
         t.write("data/PDOXUSRS.LCK", lock_naming("N:\\"));
         return std::make_pair(";N=" + (t / "net"), std::vector<std::string>{"--require-idle"});
     }, 0, {}},
    {"--require-idle: one in, one left", [](const TempDir& t) {
         // BOB's session 7 is enough for the warning, while ALICE, with session 0, adds nothing.
         t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 0}}, {2, {"BOB", 7}}}));
         t.write("data/PDOXUSRS.LCK", lock_naming("N:\\"));
         return std::make_pair(";N=" + (t / "net"), std::vector<std::string>{"--require-idle"});
     }, 3, {"users_logged_in:warning"}},
    {"locks of sessions whose users left are stale", [](const TempDir& t) {
         t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 0}}}));
         // The lock names slot 1, where ALICE's record still stands, but session 5 where the
         // record has 0. A matching slot is not enough to keep a lock from being stale. Since
         // nobody is logged in, there is no users_logged_in finding either.
         t.write("data/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(5, 1, 7)}));
         return std::make_pair(";N=" + (t / "net"), std::vector<std::string>{});
     }, 3, {"locks_held:info", "stale_locks:warning"}},
    // ---- One application a PATH
    {"two applications, one PATH each", [](const TempDir& t) {
         t.write("app1/net/PDOXUSRS.NET", net_with({}));
         t.write("app1/data/PDOXUSRS.LCK", lock_naming("N:\\"));
         t.write("app2/net/PDOXUSRS.NET", net_with({}));
         t.write("app2/data/PDOXUSRS.LCK", lock_naming("M:\\"));
         // Two lock files lead to two different network control files, but they lie below
         // different path arguments, and each argument is compared on its own. Nothing differs
         // within either.
         return std::make_pair(";N=" + (t / "app1/net") + ";M=" + (t / "app2/net"),
                               std::vector<std::string>{"app1", "app2"});
     }, 0, {}},
    {"two applications, one PATH each, --one-application", [](const TempDir& t) {
         t.write("app1/net/PDOXUSRS.NET", net_with({}));
         t.write("app1/data/PDOXUSRS.LCK", lock_naming("N:\\"));
         t.write("app2/net/PDOXUSRS.NET", net_with({}));
         t.write("app2/data/PDOXUSRS.LCK", lock_naming("M:\\"));
         // The same trees and map, with the option that compares all the arguments together: the
         // two files now count as a difference.
         return std::make_pair(";N=" + (t / "app1/net") + ";M=" + (t / "app2/net"),
                               std::vector<std::string>{"--one-application", "app1", "app2"});
     }, 3, {"net_files_differ:warning"}},
    {"two applications under one PATH still differ", [](const TempDir& t) {
         t.write("srv/app1/net/PDOXUSRS.NET", net_with({}));
         t.write("srv/app1/data/PDOXUSRS.LCK", lock_naming("N:\\"));
         t.write("srv/app2/net/PDOXUSRS.NET", net_with({}));
         t.write("srv/app2/data/PDOXUSRS.LCK", lock_naming("M:\\"));
         // One argument covers both applications, so the scan has no way to tell them apart and
         // compares their files with each other.
         return std::make_pair(";N=" + (t / "srv/app1/net") + ";M=" + (t / "srv/app2/net"),
                               std::vector<std::string>{"srv"});
     }, 3, {"net_files_differ:warning"}},
    {"one PATH of two names two files", [](const TempDir& t) {
         t.write("app1/net/PDOXUSRS.NET", net_with({}));
         t.write("app1/old/PDOXUSRS.NET", net_with({}));
         t.write("app1/a/PDOXUSRS.LCK", lock_naming("N:\\"));
         t.write("app1/b/PDOXUSRS.LCK", lock_naming("O:\\"));
         t.write("app2/net/PDOXUSRS.NET", net_with({}));
         t.write("app2/data/PDOXUSRS.LCK", lock_naming("M:\\"));
         // The difference is within app1, between net/ and old/. The finding comes once, and app2,
         // which names a single file, neither adds one nor takes this one away.
         return std::make_pair(";N=" + (t / "app1/net") + ";O=" + (t / "app1/old") + ";M=" + (t / "app2/net"),
                               std::vector<std::string>{"app1", "app2"});
     }, 3, {"net_files_differ:warning"}},
    // ---- A PATH with no Paradox file
    {"an empty directory", [](const TempDir& t) {
         t.mkdir("empty");
         return std::make_pair(std::string(), std::vector<std::string>{"empty"});
     }, 3, {"no_paradox_data:warning"}},
    {"an empty directory, --require-idle", [](const TempDir& t) {
         t.mkdir("mnt/share");
         // Some file in the tree is not enough. A file that is none of Paradox's leaves the tree
         // without data, so --require-idle must not pass it as an idle share.
         t.write("mnt/share/lost+found/notes.txt", Bytes{'x'});
         return std::make_pair(std::string(), std::vector<std::string>{"--require-idle", "mnt/share"});
     }, 3, {"no_paradox_data:warning"}},
    {"an empty PATH beside a share", [](const TempDir& t) {
         t.mkdir("empty");
         t.write("data/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
         // The check is made for each path argument by itself: the lock file in data/ does not
         // excuse empty/.
         return std::make_pair(std::string(), std::vector<std::string>{"data", "empty"});
     }, 3, {"directory_lock:info", "no_paradox_data:warning"}},
    {"tables only", [](const TempDir& t) {
         // A table is enough to show that the tree holds Paradox data. Its 2,048 zero bytes raise
         // no finding, and the extension in small letters is recognised.
         t.write("tables/Orders.db", Bytes(2048, 0));
         return std::make_pair(std::string(), std::vector<std::string>{"tables"});
     }, 0, {}},
    {"a network control file only", [](const TempDir& t) {
         t.write("net/PDOXUSRS.NET", net_with({}));
         return std::make_pair(std::string(), std::vector<std::string>{"net"});
     }, 0, {"net_file_unused:info"}},
};

// Named by its what, not printed byte by byte (its padding is no value).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A fixture without state of its own: each case makes its own TempDir in the test body, so no tree
// is shared between cases.
class ScanCases : public ::testing::TestWithParam<Case> {};

// Runs each tree twice, with --json for the findings and as text for the status. The status is
// checked in three places, the two exit codes and the document's own member, so that they cannot
// drift apart.
TEST_P(ScanCases, FindingsAndStatus) {
    const Case& c = GetParam();
    TempDir t;
    // The builder runs after the directory is made, because the maps it returns contain paths
    // inside it.
    const auto [drives, args] = c.build(t);
    Result r;
    const json doc = scan_json(t, "C=" + t.path() + drives, args, &r);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(doc.at("status"), c.status);
    EXPECT_EQ(codes(doc), c.codes) << r.out;
    // The text run gives the same status.
    std::vector<std::string> text_args{"--scan"};
    // The case's own arguments follow --scan, so options such as --follow apply to the text run as
    // they did to the JSON run. The tree is the same one, not built anew.
    text_args.insert(text_args.end(), args.begin(), args.end());
    EXPECT_EQ(harness::run(text_args, t.path(), "C=" + t.path() + drives).status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Trees, ScanCases, ::testing::ValuesIn(cases), [](const auto& param_info) {
    std::string n;
    // The test library accepts letters, digits and underscores in a parameter's name, so "a stale
    // lock" becomes a_stale_lock. The cast matters: isalnum is undefined for a negative value
    // other than EOF, which a plain char may hold.
    for (char ch : std::string(param_info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
});

// The summary of one lock file: counts by kind, the tables with locks, the
// stale locks with their table, where the net-file directory resolves.
TEST(Scan, JsonSummaryOfALockFile) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 100}}, {2, {"BOB", 101}}}));
    // ORDERS has three entries but two locks, as the spacer is none. One of the two, with session
    // 9 and slot 3, has no user and is stale. EMPTY is there to be left out of the tables, and
    // ITEMS holds a lock of another kind by BOB, which brings the file to 3 locks.
    t.write("data/PDOXUSRS.LCK", BlockLockFile()
                                     .net_dir("N:\\")
                                     .table("ORDERS", block({record_lock(100, 1, 7), record_lock(9, 3, 8),
                                                             spacer(100, 1, 24)}))
                                     .table("EMPTY")
                                     .table("ITEMS", block({table_lock(101, 2, 0x53, "DB")}))
                                     .build());
    // The only path given is data/, so the network control file outside it can come into the
    // document by one way alone: through the directory that the lock file names.
    const json doc = scan_json(t, "C=" + t.path() + ";N=" + (t / "net"), {"data"});
    ASSERT_EQ(doc.at("lock_files").size(), 1u);
    const json& l = doc["lock_files"][0];
    EXPECT_EQ(l["path"], t / "data/PDOXUSRS.LCK");
    EXPECT_EQ(l["layout"], "block");
    EXPECT_EQ(l["locks"], 3);
    EXPECT_EQ(l["by_kind"]["record_lock"], 2);
    EXPECT_EQ(l["by_kind"]["table_lock"], 1);
    // The order of the tables is that of the file, and each kind is listed even at 0, so a
    // consumer can rely on the members being there. EMPTY does not appear.
    EXPECT_EQ(l["tables"], json::parse(R"([
        {"name": "ORDERS", "locks": 2, "by_kind": {"record_lock": 2, "prevent_record_lock": 0, "table_lock": 0,
                                                   "group_lock": 0, "family_lock": 0, "unknown": 0}},
        {"name": "ITEMS", "locks": 1, "by_kind": {"record_lock": 0, "prevent_record_lock": 0, "table_lock": 1,
                                                  "group_lock": 0, "family_lock": 0, "unknown": 0}}])"));
    EXPECT_EQ(l.at("stale_locks"), 1);
    // The user is null because session 9 has no record to take a name from. The member is present
    // all the same.
    EXPECT_EQ(l["stale"], json::parse(R"([{"table": "ORDERS", "session": 9, "slot": 3, "user": null}])"));
    EXPECT_EQ(l["net_dir"]["text"], "N:\\");
    EXPECT_EQ(l["net_dir"]["resolves_to"], t / "net");
    EXPECT_EQ(l["net_dir"]["net_file"], t / "net/PDOXUSRS.NET");
    ASSERT_EQ(doc.at("net_files").size(), 1u);
    EXPECT_EQ(doc["net_files"][0]["users"], json::parse(R"([
        {"slot": 1, "session": 100, "name": "ALICE", "in_use": true},
        {"slot": 2, "session": 101, "name": "BOB", "in_use": true}])"));
    EXPECT_EQ(l.at("users_known"), true);
    // Null here goes together with users_known being true: there is no reason to give when the
    // users were read.
    EXPECT_EQ(l.at("users_unread"), nullptr);
    // The nested braces build an array holding one object, [{"path": "..."}], which ties the
    // network control file back to the lock file that led to it.
    EXPECT_EQ(doc["net_files"][0]["named_by"], json::array({{{"path", t / "data/PDOXUSRS.LCK"}}}));
    EXPECT_EQ(doc["counts"]["stale_locks"], 1);
}

// A network control file of either version, named by two lock files: read
// once, its users the same for both.
TEST(Scan, NetFileOfEachVersionReadForEveryLockFileNamingIt) {
    // Both versions go through the same checks in a fresh tree, so a difference in how their user
    // records are read shows up under the version number in the trace.
    for (const int version : {3, 4}) {
        SCOPED_TRACE(version);
        TempDir t;
        t.write("net/PDOXUSRS.NET", NetFile(version).user(1, "ALICE", 100).user(2, "BOB", 101).build());
        // The first lock belongs to ALICE and the second, session 9, to nobody. The lock in b/
        // belongs to BOB, so the two files give stale counts of 1 and 0 from the same list of
        // users.
        t.write("a/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(100, 1, 7), record_lock(9, 3, 8)}));
        t.write("b/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(101, 2, 9)}));
        // The file is reached three ways: named by a/, named by b/, and found by the walk of net/.
        // The next check wants it listed once all the same.
        const json doc = scan_json(t, "C=" + t.path() + ";N=" + (t / "net"), {"a", "b", "net"});
        ASSERT_EQ(doc.at("net_files").size(), 1u);
        EXPECT_EQ(doc["net_files"][0]["users"], json::parse(R"([
            {"slot": 1, "session": 100, "name": "ALICE", "in_use": true},
            {"slot": 2, "session": 101, "name": "BOB", "in_use": true}])"));
        ASSERT_EQ(doc.at("lock_files").size(), 2u);
        for (const json& l : doc["lock_files"]) {
            SCOPED_TRACE(l.at("path").get<std::string>());
            EXPECT_EQ(l.at("users_known"), true);
            EXPECT_EQ(l.at("users_unread"), nullptr);
        }
        // The lock files come in the order of the path arguments, a/ before b/, which the two
        // indexes rely on.
        EXPECT_EQ(doc["lock_files"][0].at("stale_locks"), 1);
        EXPECT_EQ(doc["lock_files"][1].at("stale_locks"), 0);
    }
}

TEST(Scan, TextSummary) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 100}}}));
    t.write("data/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(100, 1, 7), record_lock(9, 3, 8)}));
    t.write("idle/PDOXUSRS.LCK", lock_naming("N:\\"));
    // Three paths give 3 directories, and net/ is among them although it holds no lock file. The
    // warning sets status 3 but writes nothing to standard error.
    const Result r = harness::run({"--scan", "data", "idle", "net"}, t.path(), "C=" + t.path() + ";N=" + (t / "net"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    const std::string p = t.path();
    // The whole report is compared, so spacing, order, and singular and plural are all held fixed.
    // The lock file in idle/ has no line of its own and is counted in "Lock files without locks:
    // 1", while the network control file says that both lock files name it.
    EXPECT_EQ(r.out,
              "Scan of " + p + "/data, " + p + "/idle, " + p + "/net: 3 directories, 2 lock files, "
              "1 network control file, 2 locks, 1 stale lock\n"
              "\n"
              "Network control files:\n"
              "  " + p + "/net/PDOXUSRS.NET: 1 user logged in, named by 2 lock files\n"
              "      slot 1 session 100 ALICE\n"
              "Lock files holding locks or not read to their end:\n"
              "  " + p + "/data/PDOXUSRS.LCK: block, net-file directory N:\\ (" + p +
              "/net/PDOXUSRS.NET), 2 locks on 1 table, 1 stale\n"
              "      record_lock 2\n"
              "      stale: ORDERS session 9 slot 3\n"
              "Lock files without locks: 1\n"
              "\n"
              "Findings: 0 errors, 1 warning, 2 info\n"
              "  warning stale_locks: 1 lock is held by sessions that the network control file does not hold: " +
              p + "/data/PDOXUSRS.LCK, " + p + "/net/PDOXUSRS.NET\n"
              "  info locks_held: 1 lock file holds 2 locks\n"
              "  info users_logged_in: 1 network control file lists 1 user logged in\n"
              "Exit status 3\n");
}

// The newer format's PARADOX.LCK names no net-file directory, even where
// records follow its header and it is listed for them.
TEST(Scan, TheStubNamesNoNetFileDirectory) {
    TempDir t;
    // Built with one record after the header and then set to 110 bytes. That record is what puts
    // the file among those holding locks: it is counted as one lock of unknown kind on no table.
    Bytes stub = RecordLockFile().first_byte(0x23).net_dir("a newer file format").record(raw_record(16, 0x67, 12, "ALICE")).build();
    stub.resize(110);
    t.write("data/PARADOX.LCK", stub);
    const Result r = harness::run({"--scan", "data"}, t.path(), "C=" + t.path());
    EXPECT_EQ(r.err, "");
    const std::string p = t.path();
    // Without a directory to find users in, the lock cannot be judged, and the first line says so
    // in place of a count of stale locks. There is no finding about the directory, so one piece of
    // information is left and the status is 0.
    EXPECT_EQ(r.out, "Scan of " + p + "/data: 1 directory, 1 lock file, 0 network control files, 1 lock, "
                     "stale locks not known, 1 lock file not judged\n"
                     "\n"
                     "Lock files holding locks or not read to their end:\n"
                     "  " + p + "/data/PARADOX.LCK: record, 1 lock on 0 tables, users not read: "
                     "it names no net-file directory\n"
                     "      unknown 1\n"
                     "Lock files without locks: 0\n"
                     "\n"
                     "Findings: 0 errors, 0 warnings, 1 info\n"
                     "  info locks_held: 1 lock file holds 1 lock\n"
                     "Exit status 0\n");
    EXPECT_EQ(r.status, 0);
}

// A lock file that names C:\ names a client's own disk: the scan, unlike
// the single report, takes C: from the drive map only.  Its users are not
// read and no stale count is given; the network control files the walk
// finds are read and listed all the same.
TEST(Scan, AnUnmappedCIsUnresolvedLikeAnyOtherDrive) {
    TempDir t;
    t.write("share/net/PDOXUSRS.NET", net_with({{1, {"ALICE", 100}}}));
    t.write("share/data/PDOXUSRS.LCK", lock_naming("C:\\", {record_lock(100, 1, 7), record_lock(9, 3, 8)}));
    // Neither map has an entry for C:. The second does map share/net, but under Q:, which must not
    // help a lock file that says C:\.
    for (const std::string& drives : std::vector<std::string>{"-", "Q=" + (t / "share/net")}) {
        SCOPED_TRACE(drives);
        Result r;
        const json doc = scan_json(t, drives, {"share"}, &r);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(codes(doc), (std::vector<std::string>{"locks_held:info", "net_dir_unresolved:warning",
                                                        "net_file_unused:info", "users_logged_in:info"}));
        for (const json& f : doc["findings"])
            if (f["code"] == "net_dir_unresolved") {
                EXPECT_EQ(f["message"], "the net-file directory does not resolve: drive C: is not in KORVANE_DRIVES");
            }
        const json& l = doc.at("lock_files").at(0);
        EXPECT_EQ(l.at("users_known"), false);
        EXPECT_EQ(l.at("users_unread"), "drive C: is not in KORVANE_DRIVES");
        // Null and not 0: with no list of users, a count of 0 would claim that both locks are held
        // by known sessions.
        EXPECT_EQ(l.at("stale_locks"), nullptr);
        EXPECT_EQ(l["net_dir"]["resolves_to"], nullptr);
        ASSERT_EQ(doc.at("net_files").size(), 1u);
        EXPECT_EQ(doc.at("net_files").at(0).at("users_known"), true);
        EXPECT_EQ(doc["net_files"][0]["users"].size(), 1u);
        const Result text = harness::run({"--scan", "share"}, t.path(), drives);
        EXPECT_NE(text.out.find("/share/data/PDOXUSRS.LCK: block, net-file directory C:\\, 2 locks on 1 table, users "
                                "not read: drive C: is not in KORVANE_DRIVES\n"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("/share/net/PDOXUSRS.NET: 1 user logged in, named by 0 lock files\n"),
                  std::string::npos)
            << text.out;
        // No stale count where no lock can be told stale.
        const Result prom = harness::run({"--scan", "--prometheus", "share"}, t.path(), drives);
        // The brace is part of the search so that the HELP and TYPE lines, which carry the
        // family's name without labels, do not count as a series.
        EXPECT_EQ(prom.out.find("korvane_stale_locks{"), std::string::npos) << prom.out;
    }
    // Named in the map, C: is what the map says.
    const json doc = scan_json(t, "C=" + (t / "share/net"), {"share"});
    EXPECT_EQ(doc.at("lock_files").at(0).at("users_known"), true);
    EXPECT_EQ(doc.at("lock_files").at(0).at("stale_locks"), 1);
    // The single report still takes an unmapped C: as "/".
    const Result single = harness::run({"-Q", "share/data"}, t.path());
    EXPECT_NE(single.out.find("Netfile directory is = C:\\\n"), std::string::npos) << single.out;
    EXPECT_EQ(single.err.find("KORVANE_DRIVES"), std::string::npos) << single.err;
}

// A lock file that names no net-file directory at all: its users are not
// read, and the text says why instead of leaving the reason blank.
TEST(Scan, ALockFileThatNamesNoNetFileDirectory) {
    TempDir t;
    // The empty name is unlike a drive that is not mapped: there is nothing to resolve, so the
    // JSON leaves users_unread null where the text gives the reason in words.
    t.write("data/PDOXUSRS.LCK", lock_naming("", {record_lock(100, 1, 7)}));
    const Result text = harness::run({"--scan", t.path()}, t.path(), "C=" + (t / "data"));
    EXPECT_NE(text.out.find(", 1 lock on 1 table, users not read: it names no net-file directory\n"), std::string::npos)
        << text.out;
    const json doc = scan_json(t, "C=" + (t / "data"), {t.path()});
    EXPECT_TRUE(doc.at("lock_files").at(0).at("users_unread").is_null());
}

// Why a lock file's users were not read, for each way its net-file
// directory can fail: the finding (net_dir_unresolved where the directory
// is not reached, net_file_missing where it is and holds no network control
// file), its message, and the lock file's users_unread in the JSON and text.
TEST(Scan, NetFileDirectoriesThatDoNotLead) {
    // One way for a directory not to lead to users. The message and the reason are kept apart
    // because the finding puts words in front of the reason in some rows and repeats it as it is
    // in others.
    struct NetDirCase {
        const char* name;
        std::string net_dir;
        // "-" stands alone as the whole map. Any other text is appended to the entry for C:, with
        // "@net" as the place of a directory whose path is not known until the tree is made.
        std::string drives;  // beyond C=t
        std::string code;
        std::string message;
        std::string unread;
    };
    // The rows go from not reached to reached but empty: a drive or share without an entry, a path
    // without a drive, a directory that is not there, and last a directory that is there without
    // its file. Only that last one gives net_file_missing. The small q: row shows that the letter
    // is printed as a capital.
    const std::vector<NetDirCase> table = {
        {"a drive not in the map", "Q:\\", "", "net_dir_unresolved",
         "the net-file directory does not resolve: drive Q: is not in KORVANE_DRIVES",
         "drive Q: is not in KORVANE_DRIVES"},
        {"a drive in small letters", "q:\\net\\", "", "net_dir_unresolved",
         "the net-file directory does not resolve: drive Q: is not in KORVANE_DRIVES",
         "drive Q: is not in KORVANE_DRIVES"},
        {"a share not in the map", "\\\\SERVER\\X\\NET\\", "", "net_dir_unresolved",
         "the net-file directory does not resolve: share \\\\SERVER\\X is not in KORVANE_DRIVES",
         "share \\\\SERVER\\X is not in KORVANE_DRIVES"},
        {"a path without a drive, no drive mapped", "\\NET\\", "-", "net_dir_unresolved",
         "the net-file directory does not resolve: the current drive is not in KORVANE_DRIVES",
         "the current drive is not in KORVANE_DRIVES"},
        {"a path without a drive, on the current drive", "\\NET\\", "", "net_dir_unresolved",
         "the net-file directory does not exist", "the net-file directory does not exist"},
        {"a mapped drive whose directory does not exist", "N:\\GONE\\", ";N=@net", "net_dir_unresolved",
         "the net-file directory does not exist", "the net-file directory does not exist"},
        {"a mapped drive whose directory holds no network control file", "N:\\", ";N=@net", "net_file_missing",
         "the net-file directory holds no PDOXUSRS.NET", "the net-file directory holds no PDOXUSRS.NET"},
    };
    for (const NetDirCase& c : table) {
        SCOPED_TRACE(c.name);
        TempDir t;
        t.mkdir("net");
        t.write("data/PDOXUSRS.LCK", lock_naming(c.net_dir, {record_lock(100, 1, 7)}));
        // C: is mapped to data/ and not to the tree, which matters to the row with \NET\. From the
        // tree, a match that ignores case would reach the net/ made above. From data/ there is no
        // such directory, and the row gets the message it expects.
        std::string drives = c.drives == "-" ? "-" : "C=" + (t / "data") + c.drives;
        const std::size_t at = drives.find('@');
        // "@net" is four characters long, so ";N=@net" becomes ";N=" followed by the full path.
        // Rows without the mark keep their map unchanged.
        if (at != std::string::npos) drives.replace(at, 4, t / "net");
        Result r;
        const json doc = scan_json(t, drives, {t.path()}, &r);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        // Just two findings: the lock is held whether or not its user can be looked up, and the
        // directory gives one warning, not both of its kinds.
        EXPECT_EQ(codes(doc), (std::vector<std::string>{"locks_held:info", c.code + ":warning"})) << r.out;
        for (const json& f : doc["findings"])
            if (f["code"] == c.code) {
                EXPECT_EQ(f["message"], c.message);
            }
        const json& l = doc.at("lock_files").at(0);
        EXPECT_EQ(l.at("users_known"), false);
        EXPECT_EQ(l.at("users_unread"), c.unread);
        const Result text = harness::run({"--scan", t.path()}, t.path(), drives);
        // The same reason must stand on the lock file's own line, so that the text and
        // users_unread in the JSON agree word for word.
        EXPECT_NE(text.out.find(", 1 lock on 1 table, users not read: " + c.unread + "\n"), std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("  warning " + c.code + ": "), std::string::npos) << text.out;
    }
}

// The user records a scan takes for no user: a version-4 record with a
// session but no name, listed in the JSON as the file holds it (as the single
// report's JSON does) while the text, its counts and its findings take it for
// no user, its lock stale and its holder the single report's Unknown; and a
// record of session 0, a slot whose user has left, the name kept.
TEST(Scan, UserRecordsOfNoUser) {
    // Each row gives one tree and what five outputs say of it: the scan's JSON, its text, its
    // exposition, and the single report's JSON and text. The first row has a lock whose session
    // and slot match a record without a name, the second a lock on the slot of a user who left.
    const struct {
        const char* name;
        // In the first row the third record has neither a name nor a session. It is missing from
        // users_json, while the record with session 7 and no name is listed there.
        std::vector<std::pair<int, std::pair<std::string, int>>> users;
        std::vector<fixtures::Entry> locks;
        const char* users_json;
        const char* net_lines;           // the text's lines of the network control file
        const char* single_line;         // a line of the single report's text ("" for none)
        const char* stale_json;          // the lock file's stale locks
        const char* locks_line;          // the text's lines of the lock file's counts
        // Counts the users as the text does, not the records the JSON lists: 1 in both rows,
        // although the JSON lists two records in the first and three in the second.
        int users_metric;                // korvane_net_file_users
    } rows[] = {
        {"no name",
         {{1, {"ALICE", 100}}, {2, {"", 7}}, {3, {"", 0}}},
         {record_lock(100, 1, 1), record_lock(7, 2, 2)},
         R"([{"slot": 1, "session": 100, "name": "ALICE", "in_use": true},
             {"slot": 2, "session": 7, "name": "", "in_use": true}])",
         "/net/PDOXUSRS.NET: 1 user logged in, named by 1 lock file\n"
         "      slot 1 session 100 ALICE\n",
         "     Session =   7 User=Unknown Record Lock on record number 2\n",
         R"([{"session": 7, "slot": 2, "table": "ORDERS", "user": null}])",
         "), 2 locks on 1 table, 1 stale\n      record_lock 2\n      stale: ORDERS session 7 slot 2\n",
         1},
        {"session 0",
         {{1, {"ALICE", 0}}, {2, {"BOB", 7}}, {3, {"CAROL", 0}}},
         {record_lock(7, 2, 1), record_lock(4, 1, 2)},
         R"([{"slot": 1, "session": 0, "name": "ALICE", "in_use": false},
             {"slot": 2, "session": 7, "name": "BOB", "in_use": true},
             {"slot": 3, "session": 0, "name": "CAROL", "in_use": false}])",
         "/net/PDOXUSRS.NET: 1 user logged in, 2 left, named by 1 lock file\n"
         "      slot 1 session 0 ALICE (left); slot 2 session 7 BOB; slot 3 session 0 CAROL (left)\n",
         "     Session =   7 User=BOB Record Lock on record number 1\n",
         R"([{"session": 4, "slot": 1, "table": "ORDERS", "user": null}])",
         "), 2 locks on 1 table, 1 stale\n",
         1},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        TempDir t;
        t.write("net/PDOXUSRS.NET", net_with(c.users));
        t.write("data/PDOXUSRS.LCK", lock_naming("N:\\", c.locks));
        const std::string drives = "C=" + t.path() + ";N=" + (t / "net");
        const json doc = scan_json(t, drives, {});
        EXPECT_EQ(doc["schema"], 3);
        EXPECT_EQ(doc.at("net_files").at(0).at("users"), json::parse(c.users_json));
        // Collected in the document's own order, not sorted as codes() would do: the warning comes
        // first and the two of information follow. The fatal check below also makes it safe to use
        // index 2 for users_logged_in.
        std::vector<std::string> codes;
        for (const json& f : doc.at("findings")) codes.push_back(f.at("code"));
        ASSERT_EQ(codes, (std::vector<std::string>{"stale_locks", "locks_held", "users_logged_in"}));
        EXPECT_EQ(doc["findings"][2]["message"], "1 user logged in");
        EXPECT_EQ(doc["lock_files"][0]["stale_locks"], 1);
        EXPECT_EQ(doc["lock_files"][0]["stale"], json::parse(c.stale_json));

        const Result text = harness::run({"--scan"}, t.path(), drives);
        EXPECT_NE(text.out.find(c.net_lines), std::string::npos) << text.out;
        // The summary counts the same single user as the finding above does, however many records
        // the file holds.
        EXPECT_NE(text.out.find("  info users_logged_in: 1 network control file lists 1 user logged in\n"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find(c.locks_line), std::string::npos) << text.out;
        const Result prom = harness::run({"--scan", "--prometheus"}, t.path(), drives);
        EXPECT_NE(prom.out.find("korvane_net_file_users{directory=\"" + (t / "net") + "\"} " +
                                std::to_string(c.users_metric) + "\n"),
                  std::string::npos)
            << prom.out;

        // The single report's JSON lists the same records; its text names
        // the holders as the file has them.
        const Result single = harness::run({"--json", "data"}, t.path(), drives);
        const json r = json::parse(single.out);
        // The single report has a schema number of its own, 2 against the scan's 3, yet the lists
        // of users in the two documents must be equal.
        EXPECT_EQ(r["schema"], 2);
        EXPECT_EQ(r.at("users"), doc["net_files"][0]["users"]);
        const Result single_text = harness::run({"-Q", "data"}, t.path(), drives);
        EXPECT_NE(single_text.out.find(c.single_line), std::string::npos) << single_text.out;
    }
}

// Every count of the summary's information lines names what it counts.
TEST(Scan, InformationCountsNameTheirUnit) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 100}}, {2, {"BOB", 101}}}));
    // Two locks here and one in b/ make "2 lock files hold 3 locks". ALICE, BOB and CAROL in two
    // network control files make "2 network control files list 3 users".
    t.write("a/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(100, 1, 7), record_lock(101, 2, 8)}));
    t.write("b/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(100, 1, 9)}));
    t.write("c/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
    t.write("old/PDOXUSRS.NET", net_with({{1, {"CAROL", 5}}}));
    t.mkdir("loop");
    // A directory that holds a link to itself: the smallest loop that --follow can meet.
    fs::create_directory_symlink(t / "loop", t / "loop/again");
    const Result r = harness::run({"--scan", "--follow"}, t.path(), "C=" + t.path() + ";N=" + (t / "net"));
    EXPECT_EQ(r.status, 0) << r.out;
    // Seven findings become five lines. There is one finding for each file, so locks_held and
    // users_logged_in come twice and the other three once, and the lines then add up the findings
    // of each code.
    EXPECT_NE(r.out.find("Findings: 0 errors, 0 warnings, 7 info\n"
                         "  info locks_held: 2 lock files hold 3 locks\n"
                         "  info users_logged_in: 2 network control files list 3 users logged in\n"
                         "  info directory_lock: 1 lock file locks its directory\n"
                         "  info net_file_unused: 1 network control file that no lock file names\n"
                         "  info symlink_loop: 1 directory reached again through a symbolic link\n"),
              std::string::npos)
        << r.out;
}

// No list is cut without a word: the JSON lists every stale lock and user,
// the text says how many it leaves out.
TEST(Scan, ListsAreNeverCutWithoutAWord) {
    TempDir t;
    NetFile net(4);
    // Slot i has session 100 + i, so the twelfth user, the last one the text shows, reads "slot 12
    // session 112 U12", and 2 of the 14 are left out.
    for (int i = 1; i <= 14; ++i) net.user(i, "U" + std::to_string(i), 100 + i);
    t.write("net/PDOXUSRS.NET", net.build());
    std::vector<Entry> stale;
    // Twelve locks of one session on records 1 to 12. None has a user, the text shows three of
    // them, and the other nine are counted in the line that follows.
    for (int i = 0; i < 12; ++i) stale.push_back(record_lock(50, 20, i + 1));
    t.write("data/PDOXUSRS.LCK", lock_naming("N:\\", stale));
    const std::string drives = "C=" + t.path() + ";N=" + (t / "net");
    const json doc = scan_json(t, drives, {});
    EXPECT_EQ(doc.at("lock_files").at(0).at("stale_locks"), 12);
    EXPECT_EQ(doc["lock_files"][0]["stale"].size(), 12u);
    EXPECT_EQ(doc.at("net_files").at(0).at("users").size(), 14u);
    const Result r = harness::run({"--scan"}, t.path(), drives);
    EXPECT_NE(r.out.find("      stale: ORDERS session 50 slot 20\n"
                         "      ... and 9 more (--json lists them all)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("; slot 12 session 112 U12; ... and 2 more (--json lists them all)\n"), std::string::npos)
        << r.out;
}

// Every list of the text at its limit, one under it and one over it: the
// items shown, and the "and N more" line only where some are left out.
TEST(Scan, TextListsAtTheirLimits) {
    // One list of the text report and how to fill it. A new list with a limit can be tested by
    // adding a row.
    struct ListCase {
        const char* list;
        // The number of items the text shows before it cuts the list. It is written out here, so a
        // change of the limit in the program has to be made here as well.
        std::size_t limit;
        // Builds a tree of n items in t; gives back the drive map.
        std::function<std::string(const TempDir& t, std::size_t n)> build;
        // Must occur once in each item shown and nowhere else in the report, for the test counts
        // its occurrences to learn how many items there are.
        std::string item;  // what each item shown holds once
        std::string more;  // the line of those left out, "{N}" for their count
    };
    const std::vector<ListCase> table = {
        {"users of a network control file", 12,
         [](const TempDir& t, std::size_t n) {
             NetFile net(4);
             // All the users get session 100, so that " session 100 U" is found once for each of
             // them while their slots and names differ.
             for (std::size_t i = 1; i <= n; ++i) net.user(static_cast<int>(i), "U" + std::to_string(i), 100);
             t.write("net/PDOXUSRS.NET", net.build());
             t.write("data/PDOXUSRS.LCK", lock_naming("N:\\"));
             return ";N=" + (t / "net");
         },
         " session 100 U", "; ... and {N} more (--json lists them all)\n"},
        {"stale locks of a lock file", 3,
         [](const TempDir& t, std::size_t n) {
             std::vector<Entry> stale;
             // The records differ but the text does not show them, so the lines are equal and can
             // be counted as one string.
             for (std::size_t i = 0; i < n; ++i) stale.push_back(record_lock(50, 20, static_cast<int>(i) + 1));
             t.write("net/PDOXUSRS.NET", net_with({}));
             t.write("data/PDOXUSRS.LCK", lock_naming("N:\\", stale));
             return ";N=" + (t / "net");
         },
         "      stale: ORDERS session 50 slot 20\n", "      ... and {N} more (--json lists them all)\n"},
        {"network control files", 12,
         [](const TempDir& t, std::size_t n) {
             // Counting from 100 keeps the directory names equally long: n100, n101 and so on.
             // With no lock file in the tree, each file is shown as named by none.
             for (std::size_t i = 0; i < n; ++i) t.write("n" + std::to_string(100 + i) + "/PDOXUSRS.NET", net_with({}));
             return std::string();
         },
         "/PDOXUSRS.NET: 0 users logged in, named by 0 lock files\n", "  ... and {N} more (--json lists them all)\n"},
        {"lock files holding locks", 12,
         [](const TempDir& t, std::size_t n) {
             t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 5}}}));
             for (std::size_t i = 0; i < n; ++i)
                 t.write("d" + std::to_string(100 + i) + "/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(5, 1, 1)}));
             return ";N=" + (t / "net");
         },
         "/net/PDOXUSRS.NET), 1 lock on 1 table\n", "  ... and {N} more (--json lists them all)\n"},
    };
    // Counts how often one text occurs in another. It moves on by one character after each hit, so
    // overlapping hits would count too.
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    for (const ListCase& c : table) {
        // For a limit of 3 the sizes are 2, 3 and 4, of which 2, 3 and 3 items are shown. The
        // middle size catches a line about items left out that appears as soon as the limit is
        // reached.
        for (std::size_t n : {c.limit - 1, c.limit, c.limit + 1}) {
            SCOPED_TRACE(std::string(c.list) + ": " + std::to_string(n));
            TempDir t;
            const std::string drives = "C=" + t.path() + c.build(t, n);
            const Result r = harness::run({"--scan", t.path()}, t.path(), drives);
            EXPECT_EQ(count(r.out, c.item), std::min(n, c.limit)) << r.out;
            // Counts the lines of this kind in the whole report, so the tree built for one list
            // must keep the other lists within their limits.
            EXPECT_EQ(count(r.out, " more (--json lists them all)"), n > c.limit ? 1u : 0u) << r.out;
            if (n > c.limit) {
                std::string more = c.more;
                // "{N}" is three characters long. At one over the limit it becomes 1.
                more.replace(more.find("{N}"), 3, std::to_string(n - c.limit));
                EXPECT_NE(r.out.find(more), std::string::npos) << r.out;
            }
        }
    }
}

// An empty tree (or a mount point with nothing mounted) is no idle share.
TEST(Scan, APathWithNoParadoxDataIsSaid) {
    TempDir t;
    t.mkdir("mnt");
    t.write("data/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
    Result r;
    // Two paths, one with a directory lock and one empty. --require-idle is given because an empty
    // mount point would otherwise look like the idle share that option asks for.
    const json doc = scan_json(t, "C=" + t.path(), {"--require-idle", "data", "mnt"}, &r);
    EXPECT_EQ(r.status, 3);
    ASSERT_EQ(doc.at("findings").size(), 2u);
    // The warning stands first although data/ is the first path given, since the directory_lock
    // finding is information.
    EXPECT_EQ(doc["findings"][0]["code"], "no_paradox_data");
    EXPECT_EQ(doc["findings"][0]["severity"], "warning");
    // The finding names the path argument itself, as there is no file it could point to.
    EXPECT_EQ(doc["findings"][0]["paths"], json::array({{{"path", t / "mnt"}}}));
    const Result text = harness::run({"--scan", "mnt"}, t.path(), "C=" + t.path());
    EXPECT_NE(text.out.find("  warning no_paradox_data: no lock file, network control file or table (.DB) in this "
                            "tree: an empty directory, or a share not mounted?: " +
                            (t / "mnt") + "\n"),
              std::string::npos)
        << text.out;
}

// Each PATH is one application's tree: its network control files are
// compared among themselves; the finding names the tree first.
TEST(Scan, NetFilesDifferWithinATree) {
    TempDir t;
    t.write("app1/net/PDOXUSRS.NET", net_with({}));
    t.write("app1/old/PDOXUSRS.NET", net_with({}));
    t.write("app1/a/PDOXUSRS.LCK", lock_naming("N:\\"));
    t.write("app1/b/PDOXUSRS.LCK", lock_naming("O:\\"));
    t.write("app2/net/PDOXUSRS.NET", net_with({}));
    t.write("app2/data/PDOXUSRS.LCK", lock_naming("M:\\"));
    const std::string drives =
        "C=" + t.path() + ";N=" + (t / "app1/net") + ";O=" + (t / "app1/old") + ";M=" + (t / "app2/net");
    // app1 names two files, so the message speaks of "the first path", while app2 with its single
    // file gives no finding.
    const json doc = scan_json(t, drives, {"app1", "app2"});
    ASSERT_EQ(doc.at("findings").size(), 1u);
    EXPECT_EQ(doc["findings"][0]["message"],
              "the lock directories below the first path name 2 different network control files");
    // The order of this array counts: the tree comes first, then the two network control files.
    EXPECT_EQ(doc["findings"][0]["paths"],
              json::parse("[" + json({{"path", t / "app1"}}).dump() + "," +
                          json({{"path", t / "app1/net/PDOXUSRS.NET"}}).dump() + "," +
                          json({{"path", t / "app1/old/PDOXUSRS.NET"}}).dump() + "]"));
    // The comparison now covers the whole scan: the two files of app1 and the one of app2 make
    // three. No tree is named, so the list holds the three files and nothing in front of them.
    const json one = scan_json(t, drives, {"--one-application", "app1", "app2"});
    ASSERT_EQ(one.at("findings").size(), 1u);
    EXPECT_EQ(one["findings"][0]["message"], "the lock directories of the scan name 3 different network control files");
    EXPECT_EQ(one["findings"][0]["paths"].size(), 3u);
}

TEST(Scan, ExplainsWhyALockFileWasNotReadToItsEnd) {
    TempDir t;
    Bytes b = lock_naming("", {record_lock(100, 1, 7)});
    put16(b, 264, 3);  // the header counts three blocks
    // 1,500 bytes is past the first block of 1,024 and short of the second's end at 2,048. The
    // header can be read, the table list cannot, and the reason sets the 3 blocks counted, 3 times
    // 1,024 or 3,072 bytes, against the length found.
    b.resize(1500);
    t.write("a/PDOXUSRS.LCK", b);
    const json doc = scan_json(t, "C=" + t.path(), {});
    const json& l = doc.at("lock_files").at(0);
    EXPECT_EQ(l["complete"], false);
    EXPECT_EQ(l["error"]["message"], "Error: File read error in table list.");
    // The message says where the read stopped, the reason why it could not go on. They are
    // separate members here and are joined with a colon in the finding.
    EXPECT_EQ(l["error"]["reason"],
              "the lock file is cut short: its header counts 3 blocks (3,072 bytes), the file holds 1,500 bytes");
    // The message's stop gives way to the reason.
    EXPECT_EQ(doc["findings"][0]["message"],
              "Error: File read error in table list: the lock file is cut short: its header counts 3 blocks "
              "(3,072 bytes), the file holds 1,500 bytes");
    // The text marks the lock file's line: its counts stop where the read did.
    const Result r = harness::run({"--scan"}, t.path(), "C=" + t.path());
    EXPECT_NE(r.out.find("/a/PDOXUSRS.LCK: block, 0 locks on 0 tables, not read to its end\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  error lock_file_incomplete: Error: File read error in table list: the lock file is cut "
                         "short: its header counts 3 blocks (3,072 bytes), the file holds 1,500 bytes: " +
                         (t / "a/PDOXUSRS.LCK") + "\n"),
              std::string::npos)
        << r.out;
}

// How far short a lock file is cut, in blocks where the file ends on a
// block's end, in bytes where it does not: on standard error (the text
// report), in the JSON report's notices and in the scan alike.
TEST(Scan, CutShortSaidInBytesWhereBlocksWouldMislead) {
    const Bytes whole = lock_naming("", {record_lock(100, 1, 7)});
    // The rows below take one byte and one whole block off the end. That gives the two cases meant
    // just when the file ends on a block's end to begin with.
    ASSERT_EQ(whole.size() % 1024, 0u);
    const unsigned blocks = static_cast<unsigned>(whole.size() / 1024);
    const std::string n = std::to_string(blocks);
    // "3,071": the file is a few kilobytes, so one group of thousands.
    auto grouped = [](std::size_t v) {
        const std::string low = std::to_string(v % 1000);
        return std::to_string(v / 1000) + "," + std::string(3 - low.size(), '0') + low;
    };
    struct Cut {
        const char* what;
        std::size_t length;
        std::string reason;
    };
    // The first cut leaves part of a block. Counted in whole blocks it would not say by how much
    // the file is short, so bytes are given. The second cut ends on a block's end, where the two
    // numbers of blocks say it all.
    const Cut cuts[] = {
        {"one byte short", whole.size() - 1,
         "its header counts " + n + " blocks (" + grouped(whole.size()) + " bytes), the file holds " +
             grouped(whole.size() - 1) + " bytes"},
        {"a whole block short", whole.size() - 1024,
         "its header counts " + n + " blocks, the file holds " + std::to_string(blocks - 1)},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.what);
        TempDir t;
        Bytes b = whole;
        // The header's count is set to the number of blocks the whole file has, so the cut is the
        // one thing that does not agree with it.
        put16(b, 264, blocks);
        b.resize(c.length);
        t.write("a/PDOXUSRS.LCK", b);
        const std::string notice = "the lock file is cut short: " + c.reason;
        const Result text = harness::run({"-Q", "a"}, t.path(), "C=" + t.path());
        EXPECT_EQ(text.status, 2);
        // The standard error of the single report is this one line. The same sentence, without the
        // program's name in front, is the notice in its JSON and the reason in the scan.
        EXPECT_EQ(text.err, "korvane: " + notice + "\n");
        const Result report = harness::run({"--json", "a"}, t.path(), "C=" + t.path());
        EXPECT_EQ(json::parse(report.out).at("notices"), json::array({notice})) << report.out;
        const json doc = scan_json(t, "C=" + t.path(), {});
        EXPECT_EQ(doc.at("lock_files").at(0).at("error").at("reason"), notice);
    }
}

TEST(Scan, NamesThatAreNotUtf8StayValidJsonWithTheirBytesInHex) {
    TempDir t;
    // The last byte, E9, starts a sequence in UTF-8 that nothing here completes, so the name
    // cannot be put into JSON as it is.
    const std::string dir = "caf\xE9";
    t.write(dir + "/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
    // The literal is split after \xC4 because a hexadecimal escape takes in all the hexadecimal
    // digits that follow, and the B of BLE is one.
    t.write("n/PDOXUSRS.LCK", BlockLockFile().net_dir("N:\\").table("T\xC4" "BLE", block({record_lock(1, 1, 1)})).build());
    Result r;
    const json doc = scan_json(t, "C=" + t.path(), {}, &r);
    bool seen = false;
    for (const json& l : doc["lock_files"]) {
        // The byte that fits no UTF-8 sequence is replaced by U+FFFD, which is EF BF BD in UTF-8.
        // Two different names may look the same after that, so the bytes are given in hexadecimal
        // as well.
        if (l["directory"] == t.path() + "/caf\xEF\xBF\xBD") {
            seen = true;
            // The last eight digits are the four bytes 63 61 66 E9. What stands in front is the
            // path of the temporary directory, which changes with each run.
            EXPECT_EQ(l["directory_hex"].get<std::string>().substr(l["directory_hex"].get<std::string>().size() - 8),
                      "636166E9");
        }
        if (!l["tables"].empty()) {
            // A table's name is decoded, not patched: C4 is a letter in the code page and becomes
            // C3 84 in UTF-8, while name_hex keeps the original byte C4.
            EXPECT_EQ(l["tables"][0]["name"], "T\xC3\x84" "BLE");  // code page 1252
            EXPECT_EQ(l["tables"][0]["name_hex"], "54C4424C45");
        }
    }
    // The checks above run only for a directory that matches. Without this one, a scan that left
    // the directory out would pass.
    EXPECT_TRUE(seen) << r.out;
}

// Makes depth nested directories "d" below dir, each made relative to the
// one above it, so that no path length limit stops the making.
void make_deep(const std::string& dir, int depth) {
    // From here on fd is the directory reached so far, and just one is held at a time: the next is
    // opened before the last is closed. A failed open makes fd negative and ends the loop.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        ::mkdirat(fd, "d", 0755);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    // A fatal check in a helper leaves the helper, not the test that called it, so the test goes
    // on and then fails on its counts.
    ASSERT_GE(fd, 0);
    // The lock file is made relative to the deepest directory as well. At that depth its full path
    // can be longer than the system accepts.
    const int lock = ::openat(fd, "PDOXUSRS.LCK", O_WRONLY | O_CREAT, 0644);
    const Bytes b = BlockLockFile().dir_lock().build();
    ASSERT_EQ(::write(lock, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ::close(lock);
    ::close(fd);
}

namespace {
// Where count_open finds its map, since the hook passes it nothing but a path. It has to point to
// a live map for as long as the hook is set.
std::map<std::string, int>* opens_counted = nullptr;
// Counts by the path as it was opened. Two names of one file are therefore two keys, which lets
// the test see by which name the file was reached.
void count_open(const std::string& path) { ++(*opens_counted)[path]; }
}  // namespace

// Each neighbour of the lock files is read once a scan: the network control
// file that three lock files name, and the table header that two of them
// reach by two names of one file (a hard link).  Every lock file's group
// lock is decoded all the same.
TEST(Scan, EachNeighbourIsReadOnceAScan) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 12}}}));
    // The group lock holds key values, 42 and "A B". The fields they belong to are in the table's
    // header, which is why each of these lock files makes the program look for an ITEMS.DB beside
    // it.
    const Bytes lock = BlockLockFile()
                           .net_dir("N:\\")
                           .table("ITEMS", block({group_lock(12, 1, concat({key_short(42), key_text("A B", 5)}))}))
                           .build();
    for (const char* d : {"a", "b", "c"}) t.write(std::string(d) + "/PDOXUSRS.LCK", lock);
    const Bytes header = TableHeader().field("Id", 3, 2).field("Code", 1, 5).build();
    t.write("a/ITEMS.DB", header);
    // One file with two names. The copy in c/ made next has the same bytes but is a file of its
    // own, so equal contents alone must not save the read.
    ASSERT_EQ(::link((t / "a/ITEMS.DB").c_str(), (t / "b/ITEMS.DB").c_str()), 0);
    t.write("c/ITEMS.DB", header);
    std::map<std::string, int> opens;
    opens_counted = &opens;
    // The map is in place before the hook is set, and the hook is taken out again straight after
    // the run. Later tests would otherwise count into a map that has ceased to exist.
    korvane::platform::before_input_open = count_open;
    const Result r = harness::run({"--locks"}, t.path(), "C=" + t.path() + ";N=" + (t / "net"));
    korvane::platform::before_input_open = nullptr;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(opens[t / "net/PDOXUSRS.NET"], 1);
    EXPECT_EQ(opens[t / "a/ITEMS.DB"], 1);
    // The header was read as a/ITEMS.DB, so the second name is not opened at all, while c/ITEMS.DB
    // is opened once for itself.
    EXPECT_EQ(opens.count(t / "b/ITEMS.DB"), 0u);
    EXPECT_EQ(opens[t / "c/ITEMS.DB"], 1);
    std::size_t decoded = 0;
    for (std::size_t at = r.out.find("42,A B"); at != std::string::npos; at = r.out.find("42,A B", at + 1)) ++decoded;
    // Three lock files, three decoded keys: b/ gets its fields from the header read for a/, not
    // from a read of its own.
    EXPECT_EQ(decoded, 3u) << r.out;
    EXPECT_NE(r.out.find("ALICE"), std::string::npos) << r.out;
}

// Deeper than the directories the walk holds open, through a link: the
// directory above a followed link is not its target's "..", so the walk
// opens it again by its names from the root, checked level by level, and
// goes on with what follows the link there.
TEST(Scan, ClimbingBackAboveAFollowedLinkDeeperThanTheDirectoriesHeld) {
    TempDir t;
    std::string chain = "root";
    // Seventy levels above the link and eighty below its target. When the walk is at the bottom of
    // the target, the directory that holds the link lies more than eighty levels back.
    for (int i = 0; i < 70; ++i) chain += "/a";
    t.mkdir(chain + "/zz");
    t.write(chain + "/zz/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
    std::string target = "elsewhere";
    for (int i = 0; i < 80; ++i) target += "/x";
    t.mkdir(target);
    // The link stands beside zz/, which holds the only lock file. To find that file the walk has
    // to get back to this directory and go on with its remaining entries.
    ASSERT_EQ(::symlink((t / "elsewhere").c_str(), (t / (chain + "/l")).c_str()), 0);
    const json doc = scan_json(t, "C=" + t.path(), {"--follow", "root"});
    // The root, 70 levels of a, zz, the link's target and its 80 levels: 153 directories. A walk
    // that lost its way back would come out lower.
    EXPECT_EQ(doc["counts"]["directories"], 1 + 70 + 1 + 1 + 80);
    EXPECT_EQ(doc["counts"]["lock_files"], 1);
    EXPECT_EQ(codes(doc), std::vector<std::string>{"directory_lock:info"});
    EXPECT_EQ(doc["status"], 0);
}

TEST(Scan, DeepTreesAndManyDirectories) {
    TempDir t;
    make_deep(t.mkdir("deep"), 1500);
    for (int i = 0; i < 300; ++i) t.mkdir("wide/w" + std::to_string(i));
    const json doc = scan_json(t, "C=" + t.path(), {});
    EXPECT_EQ(doc["counts"]["lock_files"], 1);
    // The tree itself, deep/ with its 1,500 levels, wide/ and the 300 directories in it: 1,803 in
    // all. The lock file is the one that make_deep leaves at the bottom.
    EXPECT_EQ(doc["counts"]["directories"], 1 + 1501 + 1 + 300);
    EXPECT_EQ(doc["status"], 0);
}

// Deeper than a path can be: each directory is opened from its parent, so
// the walk reaches the lock file at the bottom and reads it.
TEST(Scan, TreesDeeperThanAPathCanBe) {
    TempDir t;
    // Each level adds the two characters "/d", so 2,500 levels make 5,000, more than the 4,096 of
    // PATH_MAX on Linux.
    make_deep(t.mkdir("deep"), 2500);
    Result r;
    const json doc = scan_json(t, "C=" + t.path(), {}, &r);
    EXPECT_EQ(doc["status"], 0);
    EXPECT_EQ(doc["counts"]["directories"], 1 + 2501);
    EXPECT_EQ(doc["counts"]["lock_files"], 1);
    EXPECT_EQ(codes(doc), std::vector<std::string>{"directory_lock:info"});
    ASSERT_EQ(doc["lock_files"].size(), 1u);
    // The path is still written out in full in the document, although no single call could open
    // the file by it.
    EXPECT_GT(doc["lock_files"][0]["path"].get<std::string>().size(), std::size_t{PATH_MAX});
    // Removed before the TempDir ends, by a tool that can work its way down such a tree. The path
    // is quoted for the shell.
    EXPECT_EQ(std::system(("rm -rf '" + t.path() + "/deep'").c_str()), 0);
}

// The real sites, copied side by side: one share with nine installations.
TEST(Scan, RealSites) {
    KORVANE_NEEDS_REALDATA();
    TempDir t;
    // Each directory of the real data becomes one directory below share/, so the single path
    // argument covers all of them as one application.
    for (const auto& e : fs::directory_iterator(harness::realdata("")))
        if (e.is_directory()) t.copy_realdata(e.path().filename().string(), "share/" + e.path().filename().string());
    Result r;
    const json doc = scan_json(t, "C=" + t.path(), {"share"}, &r);
    EXPECT_GE(doc["counts"]["lock_files"].get<int>(), 16);
    // What the sites contain decides among these three. Status 1, which stands for usage errors
    // and refused output files, would mean that the scan did not run as asked.
    EXPECT_TRUE(r.status == 0 || r.status == 2 || r.status == 3);
    for (const json& l : doc["lock_files"])
        if (l["size"] == 110) {
            EXPECT_EQ(l["newer_format_stub"], true) << l["path"];
        }
}

// Real files: the records of session 0 in site2's network control file have
// left, the others are the sessions its locks carry; site5 names C:\, a
// client's own disk, which the scan does not take as "/".
TEST(Scan, RealSitesUsersWhoLeftAndAnUnmappedC) {
    KORVANE_NEEDS_REALDATA();
    TempDir t;
    t.copy_realdata("site2", "cash/DATA");
    t.copy_realdata("site5", "site5");
    Result r;
    // The map's key is a share, not a drive letter: \\SERVER\CASH leads to cash/, with the files
    // of site2 in DATA below it. C: has no entry, which is what the lock files of site5 run into.
    const json doc = scan_json(t, "\\\\SERVER\\CASH=" + (t / "cash"), {"cash", "site5"}, &r);
    EXPECT_EQ(r.status, 3);
    ASSERT_EQ(doc.at("net_files").size(), 1u);
    std::vector<std::pair<int, bool>> users;
    for (const json& u : doc["net_files"][0]["users"]) users.emplace_back(u.at("session"), u.at("in_use"));
    // Pairs of a session and whether it counts as in use. Session 0 is listed and not in use, so
    // the users_logged_in message further down counts 2, not 3.
    EXPECT_EQ(users, (std::vector<std::pair<int, bool>>{{0, false}, {3, true}, {4, true}}));
    for (const json& l : doc.at("lock_files")) {
        SCOPED_TRACE(l.at("path").get<std::string>());
        if (l.at("path") == t / "cash/DATA/PDOXUSRS.LCK") {
            // Its one stale lock names slot 0 with session 3, which slot 1 holds.
            EXPECT_EQ(l.at("stale_locks"), 1);
        } else if (l.at("locks") > 0) {
            EXPECT_EQ(l.at("users_unread"), "drive C: is not in KORVANE_DRIVES");
            EXPECT_EQ(l.at("stale_locks"), nullptr);
        }
    }
    for (const json& f : doc["findings"]) {
        if (f["code"] == "users_logged_in") {
            EXPECT_EQ(f["message"], "2 users logged in");
        }
        EXPECT_NE(f["code"], "net_file_missing");
    }
}

// ---- The schema -------------------------------------------------------------

bool have_validator() {
    // True if the interpreter can import the module. The output is thrown away, as a missing
    // module is an ordinary outcome here and leads to a skip.
    return std::system("/usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1") == 0;
}

TEST(ScanSchema, DocumentsValidate) {
    if (!have_validator()) GTEST_SKIP() << "no /usr/bin/python3 with jsonschema (Debian: python3-jsonschema)";
    TempDir t;
    // A user who has left, and more stale locks than the text lists.
    t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 100}}, {2, {"BOB", 0}}}));
    std::vector<Entry> entries{record_lock(100, 1, 7)};
    // Twelve locks of a session without a user, beside the one held by ALICE, so the document has
    // a long stale list to be validated.
    for (int i = 0; i < 12; ++i) entries.push_back(record_lock(9, 3, 8 + i));
    t.write("data/PDOXUSRS.LCK", lock_naming("N:\\", entries));
    // A second directory outside the tree. Its empty subdirectory is given as a path of its own
    // and brings a no_paradox_data finding into the document.
    TempDir elsewhere;
    const std::string empty = elsewhere.mkdir("empty");
    t.write("data/PARADOX.LCK", stub());
    t.write("caf\xE9/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
    Bytes cut = lock_naming("Q:\\", {record_lock(100, 1, 7)});
    // Cut in the second block, so that the document holds a lock file with an error and its
    // reason. This error is also what makes the expected status 2.
    cut.resize(1100);
    t.write("cut/PDOXUSRS.LCK", cut);
    t.write("other/PDOXUSRS.NET", net_with({}));
    if (harness::have_realdata()) t.copy_realdata("site6", "site6");
    const Result r = harness::run({"--scan", "--json", "--require-idle", ".", empty}, t.path(),
                                  "C=" + t.path() + ";N=" + (t / "net"));
    ASSERT_EQ(r.status, 2);
    const std::string doc = t / "scan.json";
    // Written into the tree after the scan has ended, so it cannot change what was scanned.
    fixtures::write_file(doc, Bytes(r.out.begin(), r.out.end()));
    // The schema is checked first, then the document against it. Either failure raises an
    // exception in Python, and the command's status is then not 0.
    const std::string cmd = "/usr/bin/python3 -c 'import json,sys,jsonschema; s=json.load(open(sys.argv[1])); "
                            "jsonschema.Draft202012Validator.check_schema(s); "
                            "jsonschema.Draft202012Validator(s).validate(json.load(open(sys.argv[2])))' '" +
                            std::string(KORVANE_SOURCE_DIR) + "/docs/scan.schema.json' '" + doc + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << r.out;
}

// A lock file whose users could not be read is not judged: the totals say
// how many there are and never count them as holding no stale lock, in the
// text, the JSON document (valid against its schema), the exposition and
// the log's summary line.
TEST(ScanSchema, LockFilesNotJudgedAreNeverCountedAsZero) {
    // The same three situations seen through five outputs, each of which has to keep "not known"
    // apart from "none".
    struct JudgeCase {
        const char* name;
        // The lock file in data/ has two locks and no way to its users, the one in held/ has one
        // lock and its session is stale. Writing the first, both or the second gives the three
        // rows.
        bool unjudged, judged;  // the lock files written: data/ (names Q:, not mapped), held/ (names N:)
        std::string text;       // the summary line's end
        // Compared member by member, so other counts in the document do not matter here.
        json counts;            // stale_locks, stale_locks_judged, lock_files_not_judged
        std::string log;        // in the log's summary line
    };
    // In the middle row one stale lock is certain and two locks are open, so the total is "at
    // least 1" in words. In the JSON it is null, with the certain part in stale_locks_judged.
    const JudgeCase judge_cases[] = {
        {"none judged", true, false, "2 locks, stale locks not known, 1 lock file not judged\n",
         json::parse(R"({"stale_locks": null, "stale_locks_judged": 0, "lock_files_not_judged": 1})"),
         ", 2 locks, stale not known (1 lock file not judged), 0 incomplete, "},
        {"some judged", true, true, "3 locks, at least 1 stale lock, 1 lock file not judged\n",
         json::parse(R"({"stale_locks": null, "stale_locks_judged": 1, "lock_files_not_judged": 1})"),
         ", 3 locks, at least 1 stale (1 lock file not judged), 0 incomplete, "},
        {"all judged", false, true, "1 lock, 1 stale lock\n",
         json::parse(R"({"stale_locks": 1, "stale_locks_judged": 1, "lock_files_not_judged": 0})"),
         ", 1 lock, 1 stale, 0 incomplete, "},
    };
    const bool validator = have_validator();
    for (const JudgeCase& c : judge_cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 100}}}));
        if (c.unjudged) t.write("data/PDOXUSRS.LCK", lock_naming("Q:\\", {record_lock(100, 1, 7), record_lock(9, 3, 8)}));
        if (c.judged) t.write("held/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(9, 3, 8)}));
        const std::string drives = "C=" + t.path() + ";N=" + (t / "net");

        const Result text = harness::run({"--scan", "."}, t.path(), drives);
        // The first line with its line end, so that the comparison below is with the true end of
        // the line and not with a piece from its middle.
        const std::string first = text.out.substr(0, text.out.find('\n') + 1);
        EXPECT_GE(first.size(), c.text.size());
        // The shorter of the two lengths is taken so that a line shorter than expected gives a
        // failed comparison and not a position before the start of the text.
        EXPECT_EQ(first.substr(first.size() - std::min(first.size(), c.text.size())), c.text) << first;

        Result r;
        const json doc = scan_json(t, drives, {"."}, &r);
        const json& counts = doc.at("counts");
        for (const auto& want : c.counts.items()) EXPECT_EQ(counts.at(want.key()), want.value()) << want.key();
        if (validator) {
            const std::string file = t / "scan.json";
            fixtures::write_file(file, Bytes(r.out.begin(), r.out.end()));
            const std::string cmd = "/usr/bin/python3 -c 'import json,sys,jsonschema; "
                                    "jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))"
                                    ".validate(json.load(open(sys.argv[2])))' '" +
                                    std::string(KORVANE_SOURCE_DIR) + "/docs/scan.schema.json' '" + file + "'";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << r.out;
        }

        const Result prom = harness::run({"--scan", "--prometheus", "."}, t.path(), drives);
        // Gives the value of one family's series for one directory, or "none" where it has no such
        // series. An absent series and a value of 0 mean different things here, and the checks
        // below tell them apart.
        const auto series = [&](const std::string& family, const std::string& dir) {
            const std::string name = family + "{directory=\"" + (t / dir) + "\"} ";
            // The line break in front makes the name match at the start of a line only. That is
            // why the value starts one further on, at at + 1 + name.size().
            const std::size_t at = prom.out.find("\n" + name);
            if (at == std::string::npos) return std::string("none");
            const std::size_t from = at + 1 + name.size();
            return prom.out.substr(from, prom.out.find('\n', from) - from);
        };
        EXPECT_EQ(series("korvane_lock_files_not_judged", "data"), c.unjudged ? "1" : "none");
        // "none" in each row: either data/ was not written, or its locks could not be judged, and
        // then a 0 would be a false statement.
        EXPECT_EQ(series("korvane_stale_locks", "data"), "none");
        // A judged directory has its 0 written out, so a reader of the series can tell that it was
        // looked at.
        EXPECT_EQ(series("korvane_lock_files_not_judged", "held"), c.judged ? "0" : "none");
        EXPECT_EQ(series("korvane_stale_locks", "held"), c.judged ? "1" : "none");

        const Result log = harness::run({"--scan", "--log", "."}, t.path(), drives);
        EXPECT_NE(log.err.find(c.log), std::string::npos) << log.err;
    }
    // The other outputs have been checked by now, so the test is marked as skipped at its end and
    // not at its start. A check that failed before this still counts as a failure.
    if (!validator) GTEST_SKIP() << "documents not checked against the schema: no /usr/bin/python3 with jsonschema";
}

// ---- The exposition format ------------------------------------------------------

struct Exposition {
    std::map<std::string, std::string> type;  // family -> type
    std::map<std::string, double> series;     // whole series name with labels -> value
};

// Reads an exposition and checks its form on the way: text that is not empty, a line end after the
// last line, no carriage returns, one HELP line a family and no series twice. A value that is not
// a number makes std::stod throw, which ends the test.
Exposition parse(const std::string& text) {
    Exposition e;
    std::istringstream in(text);
    std::string line;
    std::set<std::string> help;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            // "# HELP " is seven characters long, so the family's name runs from there to the next
            // space. insert() says whether it was new.
            EXPECT_TRUE(help.insert(line.substr(7, line.find(' ', 7) - 7)).second) << line;
        } else if (line.rfind("# TYPE ", 0) == 0) {
            const std::string rest = line.substr(7);
            e.type[rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
        } else {
            // The last space separates the value, because the label values in front of it may hold
            // spaces themselves, as in directory="/x/a b".
            const std::size_t sp = line.rfind(' ');
            EXPECT_TRUE(e.series.emplace(line.substr(0, sp), std::stod(line.substr(sp + 1))).second)
                << "a second series " << line;
        }
    }
    return e;
}

TEST(ScanPrometheus, SeriesOfAScan) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 100}}, {2, {"BOB", 101}}}));
    t.write("data/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(100, 1, 7), record_lock(9, 3, 8)}));
    t.write("data/PARADOX.LCK", stub());
    // A quotation mark in the directory's name. In a label value it has to be written with a
    // backslash in front, which is how the series are looked up below.
    t.write("q\"x/PDOXUSRS.LCK", lock_naming("Q:\\"));
    const Result r = harness::run({"--scan", "--prometheus"}, t.path(), "C=" + t.path() + ";N=" + (t / "net"));
    EXPECT_EQ(r.status, 3);
    const Exposition e = parse(r.out);
    for (const auto& f : e.type) {
        EXPECT_EQ(f.second, "gauge") << f.first;
        EXPECT_EQ(f.first.rfind("korvane_", 0), 0u);
    }
    const std::string p = t.path();
    // The stub counts as a lock file here, though it adds no locks and no stale count.
    EXPECT_EQ(e.series.at("korvane_lock_files"), 3);
    EXPECT_EQ(e.series.at("korvane_locks{directory=\"" + p + "/data\",table=\"ORDERS\",kind=\"record_lock\"}"), 2);
    EXPECT_EQ(e.series.at("korvane_stale_locks{directory=\"" + p + "/data\"}"), 1);
    EXPECT_EQ(e.series.at("korvane_stale_locks{directory=\"" + p + "/q\\\"x\"}"), 0);
    EXPECT_EQ(e.series.at("korvane_net_file_users{directory=\"" + p + "/net\"}"), 2);
    EXPECT_EQ(e.series.at("korvane_findings{code=\"stale_locks\",severity=\"warning\"}"), 1);
    EXPECT_EQ(e.series.at("korvane_findings{code=\"net_dir_unresolved\",severity=\"warning\"}"), 1);
    EXPECT_EQ(e.series.at("korvane_lock_files_incomplete{directory=\"" + p + "/data\"}"), 0);
    EXPECT_EQ(e.series.at("korvane_lock_files_incomplete{directory=\"" + p + "/q\\\"x\"}"), 0);
    EXPECT_EQ(e.series.at("korvane_build_info{version=\"" KORVANE_VERSION "\"}"), 1);
    EXPECT_GE(e.series.at("korvane_scan_duration_seconds"), 0);
    std::size_t lock_series = 0;
    for (const auto& s : e.series) lock_series += s.first.rfind("korvane_locks{", 0) == 0;
    // A single series: directories without locks have none, and the kinds that ORDERS has no lock
    // of are left out.
    EXPECT_EQ(lock_series, 1u);
}

// The whole exposition, byte for byte: every per-directory family labels
// its series "directory" (a lock directory, or the directory of a network
// control file), escaped as label values are; the two lines that tell the
// time are checked apart.
TEST(ScanPrometheus, ExpositionBytesAndDirectoryLabels) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 100}}}));
    t.write("a b/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(100, 1, 7), record_lock(9, 2, 8)}));
    Bytes cut = lock_naming("N:\\", {record_lock(100, 1, 7)});
    // Cut 100 bytes into the second block. The file is incomplete and its lock is not read, which
    // gives the directory c"d a 1 for incomplete files and no series for locks.
    cut.resize(1024 + 100);
    t.write("c\"d/PDOXUSRS.LCK", cut);
    // The two clock readings around the run bound the time that the exposition may give as its
    // end.
    const std::int64_t before = std::time(nullptr);
    const Result r = harness::run({"--scan", "--prometheus"}, t.path(), "N=" + (t / "net"));
    const std::int64_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 2);
    std::string out = r.out;
    // The trailing space is part of each name, so the value starts right behind the match. The
    // HELP and TYPE lines do not match, as they start with "#".
    for (const std::string family : {"korvane_last_success_timestamp_seconds ", "korvane_scan_duration_seconds "}) {
        const std::size_t at = out.find("\n" + family);
        ASSERT_NE(at, std::string::npos) << out;
        const std::size_t from = at + 1 + family.size(), end = out.find('\n', from);
        const std::string v = out.substr(from, end - from);
        // "korvane_" is eight characters long, so index 8 is the first letter after it: l for the
        // time of success, s for the duration. The first has to be a whole number of seconds,
        // while the second may have a fraction.
        if (family[8] == 'l') {
            EXPECT_GE(std::stoll(v), before);
            EXPECT_LE(std::stoll(v), after);
            EXPECT_EQ(v.find_first_not_of("0123456789"), std::string::npos) << v;
        } else {
            EXPECT_GE(std::stod(v), 0.0) << v;
        }
        // Once checked, the value gives way to a fixed letter so that the rest can be compared as
        // a whole. The positions are looked up anew for each family, because this changes the
        // length of the text.
        out.replace(from, end - from, "X");
    }
    const std::string p = t.path();
    // The 4 directories are the tree, net/ and the two with lock files. Every finding code has its
    // series even at 0, whereas korvane_locks has none for c"d. A new code or family has to be
    // added here at its place in the order.
    EXPECT_EQ(out,
              "# HELP korvane_build_info The version of korvane that wrote this file (always 1).\n"
              "# TYPE korvane_build_info gauge\n"
              "korvane_build_info{version=\"" KORVANE_VERSION "\"} 1\n"
              "# HELP korvane_scan_directories Directories the scan read.\n"
              "# TYPE korvane_scan_directories gauge\n"
              "korvane_scan_directories 4\n"
              "# HELP korvane_lock_files Lock files (PDOXUSRS.LCK, PARADOX.LCK) the scan found.\n"
              "# TYPE korvane_lock_files gauge\n"
              "korvane_lock_files 2\n"
              "# HELP korvane_lock_files_incomplete Lock files that could not be read to their end, by lock "
              "directory (every directory with a lock file).\n"
              "# TYPE korvane_lock_files_incomplete gauge\n"
              "korvane_lock_files_incomplete{directory=\"" + p + "/a b\"} 0\n"
              "korvane_lock_files_incomplete{directory=\"" + p + "/c\\\"d\"} 1\n"
              "# HELP korvane_locks Locks held, by lock directory, table and kind (only tables that hold locks).\n"
              "# TYPE korvane_locks gauge\n"
              "korvane_locks{directory=\"" + p + "/a b\",table=\"ORDERS\",kind=\"record_lock\"} 2\n"
              "# HELP korvane_stale_locks Locks held by sessions that the network control file does not hold, by "
              "lock directory (none where locks are held and the users could not be read).\n"
              "# TYPE korvane_stale_locks gauge\n"
              "korvane_stale_locks{directory=\"" + p + "/a b\"} 1\n"
              "korvane_stale_locks{directory=\"" + p + "/c\\\"d\"} 0\n"
              "# HELP korvane_lock_files_not_judged Lock files holding locks whose users could not be read, so "
              "that none of their locks can be told stale, by lock directory (every directory with a lock file).\n"
              "# TYPE korvane_lock_files_not_judged gauge\n"
              "korvane_lock_files_not_judged{directory=\"" + p + "/a b\"} 0\n"
              "korvane_lock_files_not_judged{directory=\"" + p + "/c\\\"d\"} 0\n"
              "# HELP korvane_net_file_users Users logged in, by directory of the network control file.\n"
              "# TYPE korvane_net_file_users gauge\n"
              "korvane_net_file_users{directory=\"" + p + "/net\"} 1\n"
              "# HELP korvane_findings Findings of the scan, by code and severity.\n"
              "# TYPE korvane_findings gauge\n"
              "korvane_findings{code=\"lock_file_incomplete\",severity=\"error\"} 1\n"
              "korvane_findings{code=\"net_files_differ\",severity=\"warning\"} 0\n"
              "korvane_findings{code=\"net_dir_unresolved\",severity=\"warning\"} 0\n"
              "korvane_findings{code=\"net_file_missing\",severity=\"warning\"} 0\n"
              "korvane_findings{code=\"stale_locks\",severity=\"warning\"} 1\n"
              "korvane_findings{code=\"unreadable_directory\",severity=\"warning\"} 0\n"
              "korvane_findings{code=\"lock_file_vanished\",severity=\"warning\"} 0\n"
              "korvane_findings{code=\"not_a_regular_file\",severity=\"warning\"} 0\n"
              "korvane_findings{code=\"no_paradox_data\",severity=\"warning\"} 0\n"
              "korvane_findings{code=\"locks_held\",severity=\"info\"} 1\n"
              "korvane_findings{code=\"users_logged_in\",severity=\"info\"} 1\n"
              "korvane_findings{code=\"directory_lock\",severity=\"info\"} 0\n"
              "korvane_findings{code=\"net_file_unused\",severity=\"info\"} 0\n"
              "korvane_findings{code=\"symlink_loop\",severity=\"info\"} 0\n"
              "# HELP korvane_last_success_timestamp_seconds When the scan that wrote this file ended, in seconds "
              "since 1970 (UTC).\n"
              "# TYPE korvane_last_success_timestamp_seconds gauge\n"
              "korvane_last_success_timestamp_seconds X\n"
              "# HELP korvane_scan_duration_seconds How long the scan took.\n"
              "# TYPE korvane_scan_duration_seconds gauge\n"
              "korvane_scan_duration_seconds X\n");
}

// Two network control files whose names differ in case only share a
// directory, and so one series: their users added up.
TEST(ScanPrometheus, NetFilesOfOneDirectoryInOneSeries) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 100}}}));
    t.write("net/pdoxusrs.net", net_with({{1, {"BOB", 101}}, {2, {"CAROL", 102}}}));
    t.write("other/PDOXUSRS.NET", net_with({}));
    const Result r = harness::run({"--scan", "--prometheus"}, t.path(), "");
    const Exposition e = parse(r.out);
    // One user in the first file and two in the second. Two series with equal labels would not be
    // valid, and parse() would report the second.
    EXPECT_EQ(e.series.at("korvane_net_file_users{directory=\"" + t.path() + "/net\"}"), 3);
    EXPECT_EQ(e.series.at("korvane_net_file_users{directory=\"" + t.path() + "/other\"}"), 0);
    std::size_t users_series = 0;
    for (const auto& s : e.series) users_series += s.first.rfind("korvane_net_file_users{", 0) == 0;
    EXPECT_EQ(users_series, 2u);
}

TEST(ScanPrometheus, FileWrittenWholeBesideTheText) {
    TempDir t;
    t.write("data/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
    // An older file is already in place, and the checks below expect the new contents in its
    // stead, not added to it.
    t.write("out/korvane.prom", Bytes{'o', 'l', 'd'});
    const Result r = harness::run({"--scan", "--prometheus=" + (t / "out/korvane.prom"), "data"}, t.path(),
                                  "C=" + t.path());
    EXPECT_EQ(r.status, 0);
    // Given a file name, the option leaves standard output to the text report. Without one, the
    // exposition itself goes there.
    EXPECT_EQ(r.out.rfind("Scan of ", 0), 0u);
    const Exposition e = parse(fixtures::read_text(t / "out/korvane.prom"));
    EXPECT_EQ(e.series.at("korvane_findings{code=\"directory_lock\",severity=\"info\"}"), 1);
    std::vector<std::string> left;
    for (const auto& f : fs::directory_iterator(t / "out")) left.push_back(f.path().filename().string());
    // Nothing else may be left in the directory, such as a temporary file used while writing.
    EXPECT_EQ(left, std::vector<std::string>{"korvane.prom"});
    // Others must be able to read the file, since the program that collects the metrics may run as
    // a different user.
    EXPECT_EQ(fs::status(t / "out/korvane.prom").permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST(ScanPrometheus, RefusedTargets) {
    // A file the exposition must not be written to. Without a make function the name alone is the
    // reason, and the file does not exist beforehand.
    struct Target {
        const char* name;
        std::function<void(const TempDir&)> make;
    };
    // The names have extensions of Paradox files in both large and small letters, as the refusal
    // must not depend on case. The last three have a harmless extension and are refused for what
    // stands there already: a second name of another file, a symbolic link, a directory.
    const Target targets[] = {
        {"x/PDOXUSRS.LCK", nullptr}, {"x/new.net", nullptr}, {"x/T.db", nullptr}, {"x/T.Px", nullptr},
        {"x/T.mb", nullptr}, {"x/T.VAL", nullptr}, {"x/T.tv", nullptr}, {"x/T.FAM", nullptr}, {"x/T.dro", nullptr},
        {"x/T.X02", nullptr}, {"x/T.y0a", nullptr}, {"x/T.XG1", nullptr}, {"x/T.yg0", nullptr},
        {"x/hard.prom", [](const TempDir& t) { fs::create_hard_link(t / "x/keep", t / "x/hard.prom"); }},
        {"x/soft.prom", [](const TempDir& t) { fs::create_symlink(t / "x/keep", t / "x/soft.prom"); }},
        {"x/dir.prom", [](const TempDir& t) { t.mkdir("x/dir.prom"); }},
    };
    for (const Target& target : targets) {
        TempDir t;
        t.write("x/keep", Bytes{'k'});
        if (target.make) target.make(t);
        const Result r = harness::run({"--scan", "--prometheus=" + (t / target.name), "x"}, t.path(), "C=" + t.path());
        EXPECT_EQ(r.status, 1) << target.name;
        EXPECT_EQ(r.err.rfind("korvane: refusing to write " + (t / target.name), 0), 0u) << r.err;
        // For the two links this is the file behind them, which a write through either name would
        // have changed.
        EXPECT_EQ(fixtures::read_text(t / "x/keep"), "k");
        // Where the name was the reason, no file may have been made. The rows with a make function
        // are exempt, because they put something there themselves.
        EXPECT_FALSE(!target.make && fs::exists(t / target.name)) << target.name;
    }
}

// With --log the scan also writes one summary line and its findings, each
// with its syslog priority, to standard error; its standard output and the
// exposition file are what they are without it.
TEST(ScanLog, SummaryLineAndFindings) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 12}}}));
    t.write("data/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(12, 1, 42), record_lock(9, 3, 5)}));
    Bytes torn = lock_naming("N:\\", {record_lock(12, 1, 7)});
    // The file now ends inside its last block. It counts as incomplete, and its lock is not in the
    // total: the 2 locks in the summary line are those of data/.
    torn.resize(torn.size() - 600);
    t.write("more/PDOXUSRS.LCK", torn);
    const std::string drives = "C=" + t.path() + ";N=" + (t / "net");
    const std::string prom = t / "out.prom";
    // Once with an exposition file and once without. In the second round the file from the first
    // is still there, and both reads below find it unchanged.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--scan", "--prometheus=" + prom, "data", "more"}, {"--scan", "data", "more"}}) {
        const Result plain = harness::run(args, t.path(), drives);
        const std::string exposition = fixtures::read_text(prom);
        std::vector<std::string> logged_args = args;
        // Put directly after --scan, so the paths stay at the end.
        logged_args.insert(logged_args.begin() + 1, "--log");
        const Result r = harness::run(logged_args, t.path(), drives);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.status, plain.status);
        EXPECT_EQ(r.out, plain.out);
        // Without --log even an error finding leaves standard error empty: the findings are on
        // standard output and in the status.
        EXPECT_EQ(plain.err, "");
        const std::string lock = t / "data/PDOXUSRS.LCK", cut = t / "more/PDOXUSRS.LCK", net = t / "net/PDOXUSRS.NET";
        // The number in angle brackets is the syslog priority: 3 for the error, 4 for the warning,
        // 6 for information and for the summary line. The findings come in that order, worst
        // first.
        EXPECT_EQ(r.err,
                  "<6>scan: 2 trees, 2 lock files, 2 locks, 1 stale, 1 incomplete, 1 user logged in; 1 error, "
                  "1 warning, 2 info\n"
                  "<3>lock_file_incomplete: Error: File read error in lock block list: the file's contents are "
                  "damaged: " + cut + "\n"
                  "<4>stale_locks: 1 lock is held by sessions that the network control file does not hold: " + lock +
                  ", " + net + "\n"
                  "<6>locks_held: 2 locks held: " + lock + "\n"
                  "<6>users_logged_in: 1 user logged in: " + net + "\n");
        EXPECT_EQ(plain.out.rfind("Scan of ", 0), 0u);
        // The exposition differs only in the scan's duration and the time it ended.
        const auto untimed = [](const std::string& text) {
            std::string kept;
            std::size_t at = 0;
            while (at < text.size()) {
                // If no line end follows, the line runs to the end of the text, and the loop ends
                // after it.
                const std::size_t end = std::min(text.find('\n', at), text.size());
                const std::string line = text.substr(at, end - at);
                if (line.rfind("korvane_scan_duration_seconds ", 0) != 0 &&
                    line.rfind("korvane_last_success_timestamp_seconds ", 0) != 0)
                    kept += line + "\n";
                at = end + 1;
            }
            return kept;
        };
        EXPECT_EQ(untimed(fixtures::read_text(prom)), untimed(exposition));
    }
}

TEST(ScanOptions, UsageErrors) {
    TempDir t;
    // The first four and the last use an option of the scan without --scan. The other two give
    // --prometheus an empty file name and ask for two formats on the same standard output.
    const std::vector<std::vector<std::string>> lines = {
        {"--follow"}, {"--require-idle", "x"}, {"--one-application"}, {"--prometheus"}, {"--scan", "--prometheus="},
        {"--scan", "--json", "--prometheus"}, {"--log", "x"}};
    for (const auto& args : lines) {
        const Result r = harness::run(args, t.path());
        EXPECT_EQ(r.status, 1) << args[0];
        // Nothing may be on standard output, so that a script reading it does not take part of a
        // report for a whole one.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("korvane: "), std::string::npos);
    }
}

// ---- As a user who may not read everything ------------------------------------------

// Runs the scan in a child process that has given up root, as the user
// nobody, and gives back its JSON document and status.
Result run_unprivileged(const std::vector<std::string>& args, const std::string& cwd, const std::string& drives) {
    // Made by the parent while it still has its rights. The mode set next lets the child create
    // its output file there after it has become another user.
    TempDir out_dir;
    ::chmod(out_dir.path().c_str(), 0777);
    const std::string out_path = out_dir / "out";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to go first: once the user has changed, the process no longer has the
        // right to change its group. Status 120 here and 121 below tell a failed preparation from
        // the statuses of a scan.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(120);
        std::FILE* out = std::fopen(out_path.c_str(), "w");
        if (!out || ::chdir(cwd.c_str()) != 0) _exit(121);
        ::setenv("KORVANE_DRIVES", drives.c_str(), 1);
        // Laid out as for main: the program's name, the arguments and a null pointer at the end,
        // which the count passed to run() leaves out.
        std::vector<const char*> argv{"korvane"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        const int status = korvane::run(static_cast<int>(args.size() + 1), argv.data(), out, stderr);
        // Closing the stream writes out what it still holds. _exit() does not do that, and it is
        // used so that the child leaves without running the destructors and exit handlers it
        // shares with the parent's test program.
        std::fclose(out);
        _exit(status);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    Result r;
    // A child ended by a signal gets 128 plus the signal's number, as in a shell, which is none of
    // the scan's own statuses. Standard error is not captured, so r.err stays empty.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = fixtures::read_text(out_path);
    return r;
}

TEST(Scan, UnreadableDirectoryIsAFindingAndTheScanGoesOn) {
    KORVANE_NOT_UNDER_VALGRIND();
    // Root may read a directory whatever its mode, so the scan has to run as someone else, and
    // only root can become another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    TempDir t;
    ::chmod(t.path().c_str(), 0755);
    t.write("open/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
    t.write("shut/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
    t.write("zz/PDOXUSRS.LCK", BlockLockFile().dir_lock().build());
    // The modes are set outright, so that what the other user may read does not depend on the
    // umask the tests run under.
    for (const char* d : {"open", "zz"}) ::chmod((t / d).c_str(), 0755);
    for (const char* f : {"open/PDOXUSRS.LCK", "zz/PDOXUSRS.LCK"}) ::chmod((t / f).c_str(), 0644);
    ::chmod((t / "shut").c_str(), 0700);
    // Started in "/" with an absolute path, so the working directory is one that the other user
    // can enter.
    const Result r = run_unprivileged({"--scan", "--json", t.path()}, "/", "C=/");
    ASSERT_EQ(r.status, 3) << r.out;
    const json doc = json::parse(r.out);
    // open/ and zz/ have names on either side of shut/. Both being found shows that the scan
    // passed over the closed directory and went on.
    EXPECT_EQ(doc["counts"]["lock_files"], 2);
    EXPECT_EQ(codes(doc), (std::vector<std::string>{"directory_lock:info", "directory_lock:info",
                                                    "unreadable_directory:warning"}));
    for (const json& f : doc["findings"])
        if (f["code"] == "unreadable_directory") {
            EXPECT_EQ(f["message"], "unable to read the directory: Permission denied");
            EXPECT_EQ(f["paths"][0]["path"], t / "shut");
        }
}

}  // namespace

#ifdef KORVANE_READ_ERROR_SHIM
// A file system whose listings give no entry's type (each entry is looked
// at instead): the scan and the list of locks find what they find where the
// types are given, byte for byte.
TEST(Scan, ListingsWithoutEntryTypesFindTheSame) {
    TempDir t;
    t.write("net/PDOXUSRS.NET", net_with({{1, {"ALICE", 100}}}));
    t.write("app/data/PDOXUSRS.LCK", lock_naming("N:\\", {record_lock(100, 1, 7), record_lock(9, 3, 8)}));
    t.write("app/data/ORDERS.DB", Bytes(2048, 0));
    t.write("app/old/PARADOX.LCK", RecordLockFile().record(table_record(0x67, 3, "CAROL", "STOCK")).build());
    const std::string drives = "C=" + t.path() + ";N=" + (t / "net");
    // Runs the program as a process of its own with the library loaded in front. With a null type
    // the variable is not set and the listings give the entries' types as they are.
    const auto run_typed = [&](const std::vector<std::string>& args, const char* type) {
        harness::ProcessOptions o;
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Options already in ASAN_OPTIONS are kept, and the new one is added after a colon. It is
        // needed because AddressSanitizer refuses to start when another library is loaded before
        // its own.
        o.env = {{"LD_PRELOAD", KORVANE_READ_ERROR_SHIM},
                 {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0"}};
        if (type) o.env.emplace_back("KORVANE_DIRENT_TYPE", type);
        return harness::run_process(args, t.path(), drives, o);
    };
    const std::vector<std::vector<std::string>> lines = {
        {"--scan", "app", "net"}, {"--scan", "--json", "app", "net"}, {"--locks", "app"}};
    // The reference run comes first and must itself find the warning and the older lock file. Two
    // empty reports would be equal as well.
    const Result typed = run_typed(lines[0], nullptr);
    ASSERT_EQ(typed.status, 3) << typed.err;
    ASSERT_NE(typed.out.find("/app/old/PARADOX.LCK: record"), std::string::npos) << typed.out;
    // A trial with a type that is wrong for each entry. If the report stays the same, the library
    // has no effect on this program, and the comparison below would pass without testing anything.
    if (run_typed(lines[0], "fifo").out == typed.out)
        GTEST_SKIP() << "the program's listings of directories do not pass through the preloaded library";
    for (const std::vector<std::string>& args : lines) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Result with = run_typed(args, nullptr), without = run_typed(args, "unknown");
        if (args[1] == "--json") {
            json a = json::parse(with.out), b = json::parse(without.out);
            // The time a scan takes differs from run to run, so it is taken out of both documents.
            // The two text reports do not give it and can be compared as they are.
            a.erase("duration_seconds");
            b.erase("duration_seconds");
            EXPECT_EQ(b, a);
        } else {
            EXPECT_EQ(without.out, with.out);
        }
        EXPECT_EQ(without.err, with.err);
        EXPECT_EQ(without.status, with.status);
    }
}
#endif  // KORVANE_READ_ERROR_SHIM
