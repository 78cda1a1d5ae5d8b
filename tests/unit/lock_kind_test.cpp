// The table of lock kinds, and the hex helper every output writes bytes with.
#include <gtest/gtest.h>

#include <string>

#include "common/hex.h"
#include "model/report_sink.h"

using korvane::model::LockKind;

TEST(LockKindTable, EachKindItsTypeNameFieldsAndFilter) {
    // 0x00 and 0x7F stand for type bytes without a kind of their own: they map to unknown, and
    // neither filter drops them. Each known kind is dropped by exactly one filter, so a spacer
    // goes with the table locks.
    const struct {
        int type;
        LockKind kind;
        const char* name;
        std::size_t fields;
        bool left_out_by_R;
        bool left_out_by_T;
    } cases[] = {
        {0x01, LockKind::spacer, "spacer", 7, true, false},
        {0x03, LockKind::prevent_record, "prevent_record_lock", 11, false, true},
        {0x05, LockKind::table, "table_lock", 8, true, false},
        {0x83, LockKind::record, "record_lock", 11, false, true},
        {0x84, LockKind::group, "group_lock", 11, false, true},
        {0x00, LockKind::unknown, "unknown", 7, false, false},
        {0x7F, LockKind::unknown, "unknown", 7, false, false},
    };
    korvane::model::LockFilter r, t;
    r.record_only = true;
    t.table_only = true;
    for (const auto& c : cases) {
        const LockKind kind = korvane::model::lock_kind(static_cast<std::uint8_t>(c.type));
        EXPECT_EQ(kind, c.kind) << c.type;
        EXPECT_STREQ(korvane::model::lock_kind_name(kind), c.name) << c.type;
        EXPECT_EQ(korvane::model::lock_kind_row(kind).fields, c.fields) << c.type;
        EXPECT_EQ(r.leaves_out(kind), c.left_out_by_R) << c.type;
        EXPECT_EQ(t.leaves_out(kind), c.left_out_by_T) << c.type;
        // A default filter has neither flag set and must keep every kind listed here.
        EXPECT_FALSE(korvane::model::LockFilter{}.leaves_out(kind)) << c.type;
    }
}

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
