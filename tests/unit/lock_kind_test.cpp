// The table of lock kinds, as the reports show it, and the hex helper every
// output writes bytes with.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <nlohmann/json.hpp>
#endif
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/hex.h"
#include "model/report_sink.h"
#include "support/fixtures.h"
#include "support/harness.h"

using korvane::model::LockKind;

// Through the Linux host's drive map (tests/windows/ run the reports on
// Windows).
#ifndef _WIN32
namespace {

using fixtures::Entry;

struct KindCase {
    Entry entry;
    LockKind kind;
    const char* line;  // the text report's lock line, after "User=Unknown "
    bool left_out_by_R;
    bool left_out_by_T;
};

// A lock of every kind, held by session 3 in slot 1.
const std::vector<KindCase>& kind_cases() {
    static const std::vector<KindCase> cases = {
        {fixtures::spacer(3, 1, 40), LockKind::spacer, "Lock Spacer, size=40    ", true, false},
        {fixtures::prevent_record_lock(3, 1, 17), LockKind::prevent_record, "Prevent Record Lock on record number 17",
         false, true},
        {fixtures::table_lock(3, 1, 0x53, "X"), LockKind::table, "PWL on X", true, false},
        {fixtures::table_lock(3, 1, 0x11, "X"), LockKind::table, "Unknown table lock 0C 00 05 03 00 01 00 11 58 00 00 00 \n", true, false},
        {fixtures::record_lock(3, 1, 9), LockKind::record, "Record Lock on record number 9", false, true},
        {fixtures::group_lock(3, 1, {}), LockKind::group, "Group Lock on the following fields:", false, true},
        {fixtures::raw_entry(11, 0x7F, 3, 1), LockKind::unknown, "Unknown lock of type 7F", false, false},
        {fixtures::raw_entry(11, 0x00, 3, 1), LockKind::unknown, "Unknown lock of type 00", false, false},
    };
    return cases;
}

}  // namespace

// Every kind decodes from its type byte in a lock file, prints its own text
// line, is named in the JSON report by a name that leads back to it, and
// is left out by -R or -T as its class says.  Every type byte of no kind
// is an unknown lock.
TEST(LockKindTable, EachKindDecodesPrintsAndRoundTripsThroughJson) {
    const std::vector<KindCase>& cases = kind_cases();
    std::set<LockKind> seen;
    std::map<std::string, LockKind> names;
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
        EXPECT_EQ(names.emplace(name, c.kind).first->second, c.kind) << name << " names two kinds";
    }
    for (std::size_t k = 0; k < korvane::model::lock_kind_count(); ++k)
        EXPECT_TRUE(seen.count(static_cast<LockKind>(k))) << "no case for kind " << k;
    // The type bytes of the rows but unknown are the only ones with a kind of their own.
    std::size_t known = 0;
    for (int type = 0; type < 256; ++type)
        if (korvane::model::lock_kind(static_cast<std::uint8_t>(type)) != LockKind::unknown) ++known;
    EXPECT_EQ(known, korvane::model::lock_kind_count() - 1);
}

// The JSON report writes a lock whose texts need no escape straight into its
// buffer, and any other through its general writer: for every kind the two
// give the same object, key for key in the same order, but the user's name.
TEST(LockKindTable, TheJsonFastPathWritesWhatTheGeneralWriterWrites) {
    for (const KindCase& c : kind_cases()) {
        SCOPED_TRACE(c.line);
        std::vector<nlohmann::ordered_json> locks;
        for (const char* holder : {"ALICE", "AL\"ICE"}) {  // the quote takes the general writer
            harness::TempDir t;
            t.write("pdox/PDOXUSRS.LCK",
                    fixtures::BlockLockFile().net_dir("N:\\").table("ORDERS", fixtures::block({c.entry})).build());
            t.mkdir("net");
            t.write("net/PDOXUSRS.NET", fixtures::NetFile(4).user(1, holder, 3).build());
            const harness::Result j =
                harness::run({"--json", "P:"}, t.path(), "N=" + (t / "net") + ";P=" + (t / "pdox"));
            ASSERT_EQ(j.status, 0) << j.err;
            nlohmann::ordered_json lock = nlohmann::ordered_json::parse(j.out).at("tables").at(0).at("locks").at(0);
            EXPECT_EQ(lock.at("user"), holder);
            lock.erase("user");
            locks.push_back(lock);
        }
        EXPECT_EQ(locks.at(0).dump(), locks.at(1).dump());
    }
}

#endif

TEST(Hex, UpperCaseDigits) {
    // The explicit length is needed because the first byte is NUL: built from the pointer alone,
    // the string would be empty.
    EXPECT_EQ(korvane::hex_of(std::string("\x00\x7F\xA5\xFF", 4)), "007FA5FF");
    EXPECT_EQ(korvane::hex_of(""), "");
    // Two digits is a minimum, not a width: 0x5 is padded to 05, while 0x1AB keeps its three
    // digits.
    const struct {
        unsigned v;
        const char* want;
    } cases[] = {{0x0, "00"}, {0x5, "05"}, {0xAB, "AB"}, {0x1AB, "1AB"}, {0xFFF, "FFF"}, {0x1234, "1234"}};
    for (const auto& c : cases) EXPECT_EQ(korvane::hex_min2(static_cast<std::uint16_t>(c.v)), c.want) << c.v;
}
