// Names and tables of the lock model.
#include "model/report_sink.h"

namespace korvane {
namespace model {

namespace {

// In the order of LockKind.  An entry's size, type, session and slot are 7
// bytes; a record number at 7 ends at 11, a table lock's kind byte at 7 at
// 8 (its target, read only when the entry is 12 bytes long, lies inside
// it), a group lock's key length at 9 at 11.
constexpr LockKindRow kind_rows[] = {
    {lock_type_spacer, LockKind::spacer, "spacer", 7, LockClass::table_type, "Lock Spacer, size="},
    {lock_type_prevent_record, LockKind::prevent_record, "prevent_record_lock", 11, LockClass::record_type,
     "Prevent Record Lock on record number "},
    {lock_type_table, LockKind::table, "table_lock", 8, LockClass::table_type, "Unknown table lock"},
    {lock_type_record, LockKind::record, "record_lock", 11, LockClass::record_type, "Record Lock on record number "},
    {lock_type_group, LockKind::group, "group_lock", 11, LockClass::record_type, "Group Lock"},
    {0, LockKind::unknown, "unknown", 7, LockClass::either, "Unknown lock of type "},
};

constexpr bool rows_in_kind_order() {
    std::size_t i = 0;
    for (const LockKindRow& r : kind_rows)
        if (static_cast<std::size_t>(r.kind) != i++) return false;
    return i == static_cast<std::size_t>(LockKind::unknown) + 1;
}
static_assert(rows_in_kind_order(), "one kind row for each LockKind, in its order");

// The kind of each lock type byte, looked up once an entry.
struct KindsByType {
    LockKind kinds[256];
    constexpr KindsByType() : kinds() {
        for (LockKind& k : kinds) k = LockKind::unknown;
        for (const LockKindRow& r : kind_rows)
            if (r.kind != LockKind::unknown) kinds[r.type] = r.kind;
    }
};
constexpr KindsByType kinds_by_type;

constexpr TableLockKind table_lock_kinds[] = {
    {0x00, "FL"},
    {0x53, "PWL"},
    {0x67, "WL"},
    {0x77, "PFL"},
};

}  // namespace

const char* layout_name(Layout layout) { return layout == Layout::block ? "block" : "record"; }

const LockKindRow& lock_kind_row(LockKind kind) { return kind_rows[static_cast<std::size_t>(kind)]; }

LockKind lock_kind(std::uint8_t lock_type) { return kinds_by_type.kinds[lock_type]; }

const char* lock_kind_name(LockKind kind) { return lock_kind_row(kind).name; }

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
