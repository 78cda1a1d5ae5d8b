// Names and tables of the lock model.
#include "model/report_sink.h"

namespace korvane {
namespace model {

// In the order of LockKind, the kinds not named there after unknown.  An
// entry's size, type, session and slot are 7 bytes; a record number at 7
// ends at 11, a table lock's kind byte at 7 at 8 (its target, read only when
// the entry is 12 bytes long, lies inside it), a group lock's key length at
// 9 at 11.
constexpr LockKindRow lock_kind_rows[] = {
    {lock_type_spacer, "spacer", LockShape::plain, LockClass::table_type, CountedKind::unknown, "Lock Spacer, size=", LineValue::size,
     "    ", 7, 0, {}},
    {lock_type_prevent_record, "prevent_record_lock", LockShape::plain, LockClass::record_type, CountedKind::prevent_record,
     "Prevent Record Lock on record number ", LineValue::first_field, "", 11, 1,
     {{"record_number", 7, 4, LockFieldType::s32}}},
    {lock_type_table, "table_lock", LockShape::table_lock, LockClass::table_type, CountedKind::table, "Unknown table lock", LineValue::none,
     "", 8, 0, {}},
    {lock_type_record, "record_lock", LockShape::plain, LockClass::record_type, CountedKind::record, "Record Lock on record number ",
     LineValue::first_field, "", 11, 1, {{"record_number", 7, 4, LockFieldType::s32}}},
    {lock_type_group, "group_lock", LockShape::group, LockClass::record_type, CountedKind::group, "Group Lock", LineValue::none, "", 11, 0,
     {}},
    {0, "unknown", LockShape::plain, LockClass::either, CountedKind::unknown, "Unknown lock of type ", LineValue::type_hex, "", 7, 0, {}},
};

namespace {

constexpr const LockKindRow* kind_rows = lock_kind_rows;

constexpr std::size_t kind_count = sizeof lock_kind_rows / sizeof lock_kind_rows[0];
constexpr std::size_t unknown_row = static_cast<std::size_t>(LockKind::unknown);

// A field's name is a JSON key written as it is: lower-case letters, digits
// and underscores, at most 32 of them.
constexpr bool plain_key(std::string_view s) {
    for (const char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return !s.empty() && s.size() <= 32;
}

// Every row reads at least its fields, names them plainly, and has a type
// byte of its own.
constexpr bool rows_consistent() {
    if (kind_count <= unknown_row || kind_count > 256) return false;
    bool seen[256] = {};
    for (std::size_t i = 0; i < kind_count; ++i) {
        const LockKindRow& r = kind_rows[i];
        if (r.field_count > max_lock_fields) return false;
        if (r.line == LineValue::first_field && r.field_count == 0) return false;
        for (std::size_t f = 0; f < r.field_count; ++f) {
            if (std::size_t{r.field[f].offset} + r.field[f].width > r.fields) return false;
            if (!plain_key(r.field[f].name)) return false;
        }
        if (i == unknown_row) continue;
        if (seen[r.type]) return false;
        seen[r.type] = true;
    }
    return true;
}
static_assert(rows_consistent(), "each kind row reads its fields and has a type byte of its own");

// The kind of each lock type byte, looked up once an entry.
constexpr LockKindsByType kinds_by_type() {
    LockKindsByType t{};
    for (LockKind& k : t.kinds) k = LockKind::unknown;
    for (std::size_t i = 0; i < kind_count; ++i)
        if (i != unknown_row) t.kinds[kind_rows[i].type] = static_cast<LockKind>(i);
    return t;
}

// The record format's family lock, which no block-format entry is.
constexpr const char* family_lock_name = "family_lock";

// Each counted kind's name: that of the first row counted as it.
struct CountedNames {
    const char* names[counted_kind_count];
    constexpr CountedNames() : names() {
        for (const char*& n : names) n = nullptr;
        names[static_cast<std::size_t>(CountedKind::family)] = family_lock_name;
        names[static_cast<std::size_t>(CountedKind::unknown)] = kind_rows[unknown_row].name;
        for (std::size_t i = 0; i < kind_count; ++i) {
            const auto c = static_cast<std::size_t>(kind_rows[i].counted);
            if (!names[c]) names[c] = kind_rows[i].name;
        }
    }
    constexpr bool complete() const {
        for (const char* n : names)
            if (!n) return false;
        return true;
    }
};
constexpr CountedNames counted_names;
static_assert(counted_names.complete(), "a kind row for every counted kind");

constexpr TableLockKind table_lock_kinds[] = {
    {0x00, "FL"},
    {0x53, "PWL"},
    {0x67, "WL"},
    {0x77, "PFL"},
};

}  // namespace

const char* layout_name(Layout layout) { return layout == Layout::block ? "block" : "record"; }

const std::size_t lock_kind_rows_count = kind_count;

constexpr LockKindsByType lock_kinds_by_type = kinds_by_type();



const char* lock_kind_name(LockKind kind) { return lock_kind_row(kind).name; }

const char* counted_kind_name(CountedKind kind) {
    const auto at = static_cast<std::size_t>(kind);
    return counted_names.names[at < counted_kind_count ? at : static_cast<std::size_t>(CountedKind::unknown)];
}

bool LockFilter::leaves_out(LockKind kind) const {
    switch (lock_kind_row(kind).filter_class) {
        case LockClass::table_type: return record_only;
        case LockClass::record_type: return table_only;
        case LockClass::either: return false;
    }
    return false;
}

const TableLockKind* table_lock_kind(std::uint8_t code) {
    for (const TableLockKind& k : table_lock_kinds)
        if (k.code == code) return &k;
    return nullptr;
}

}  // namespace model
}  // namespace korvane
