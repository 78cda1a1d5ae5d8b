// The table of lock kinds, as the reports show it, and the hex helper every
// output writes bytes with.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <nlohmann/json.hpp>
#endif
#include <set>
#include <string>

#include "common/hex.h"
#include "model/report_sink.h"
#include "support/fixtures.h"
#include "support/harness.h"

using korvane::model::LockKind;

// Through the Linux host's drive map (tests/windows/ run the reports on
// Windows).
#ifndef _WIN32
// Every kind decodes from its type byte in a lock file, prints its own text
// line, is named in the JSON report by a name that leads back to it, and
// is left out by -R or -T as its class says.  Every type byte of no kind
// is an unknown lock.
TEST(LockKindTable, EachKindDecodesPrintsAndRoundTripsThroughJson) {
    using fixtures::Entry;
    const struct {
        Entry entry;
        LockKind kind;
        const char* line;  // the text report's lock line, after "User=Unknown "
        bool left_out_by_R;
        bool left_out_by_T;
    } cases[] = {
        {fixtures::spacer(3, 1, 40), LockKind::spacer, "Lock Spacer, size=40    ", true, false},
        {fixtures::prevent_record_lock(3, 1, 17), LockKind::prevent_record, "Prevent Record Lock on record number 17",
         false, true},
        {fixtures::table_lock(3, 1, 0x53, "X"), LockKind::table, "PWL on X", true, false},
        {fixtures::record_lock(3, 1, 9), LockKind::record, "Record Lock on record number 9", false, true},
        {fixtures::group_lock(3, 1, {}), LockKind::group, "Group Lock on the following fields:", false, true},
        {fixtures::raw_entry(11, 0x7F, 3, 1), LockKind::unknown, "Unknown lock of type 7F", false, false},
        {fixtures::raw_entry(11, 0x00, 3, 1), LockKind::unknown, "Unknown lock of type 00", false, false},
    };
    std::set<LockKind> seen;
    std::set<std::string> names;
    for (const auto& c : cases) {
        harness::TempDir t;
        t.write("PDOXUSRS.LCK", fixtures::BlockLockFile().table("ORDERS", fixtures::block({c.entry})).build());
        const unsigned type = c.entry.bytes.at(2);
        SCOPED_TRACE(type);
        seen.insert(c.kind);

        const harness::Result text = harness::run({"-Q", "."}, t.path(), "C=" + t.path());
        EXPECT_EQ(text.status, 0) << text.err;
        const std::string line = "     Session =   3 User=Unknown " + std::string(c.line) + "\n";
        EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
        for (const char* sw : {"-R", "-T"}) {
            const bool left_out = std::string(sw) == "-R" ? c.left_out_by_R : c.left_out_by_T;
            const harness::Result f = harness::run({"-Q", ".", sw}, t.path(), "C=" + t.path());
            EXPECT_EQ(f.out.find(line) == std::string::npos, left_out) << sw << "\n" << f.out;
        }

        const harness::Result j = harness::run({"--json", "."}, t.path(), "C=" + t.path());
        const nlohmann::json lock = nlohmann::json::parse(j.out).at("tables").at(0).at("locks").at(0);
        EXPECT_EQ(lock.at("type"), type);
        const std::string name = lock.at("kind");
        EXPECT_EQ(name, korvane::model::lock_kind_name(c.kind));
        // The name and the type byte lead back to the kind.
        EXPECT_EQ(korvane::model::lock_kind(static_cast<std::uint8_t>(lock.at("type").get<unsigned>())), c.kind);
        if (c.kind != LockKind::unknown) {
            EXPECT_TRUE(names.insert(name).second) << name << " names two kinds";
        }
    }
    for (int k = 0; k <= static_cast<int>(LockKind::unknown); ++k)
        EXPECT_TRUE(seen.count(static_cast<LockKind>(k))) << "no case for kind " << k;
    // The five type bytes above are the only ones with a kind of their own.
    int known = 0;
    for (int type = 0; type < 256; ++type)
        if (korvane::model::lock_kind(static_cast<std::uint8_t>(type)) != LockKind::unknown) ++known;
    EXPECT_EQ(known, 5);
}
#endif

TEST(Hex, UpperCaseDigits) {
    EXPECT_EQ(korvane::hex_of(std::string("\x00\x7F\xA5\xFF", 4)), "007FA5FF");
    EXPECT_EQ(korvane::hex_of(""), "");
    const struct {
        unsigned v;
        const char* want;
    } cases[] = {{0x0, "00"}, {0x5, "05"}, {0xAB, "AB"}, {0x1AB, "1AB"}, {0xFFF, "FFF"}, {0x1234, "1234"}};
    for (const auto& c : cases) EXPECT_EQ(korvane::hex_min2(static_cast<std::uint16_t>(c.v)), c.want) << c.v;
}
