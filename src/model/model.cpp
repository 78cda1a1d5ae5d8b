// Names and tables of the lock model.
#include "model/report_sink.h"

namespace korvane {
namespace model {

namespace {

struct KindRow {
    std::uint8_t type;
    LockKind kind;
    const char* name;
};

constexpr KindRow kind_rows[] = {
    {lock_type_spacer, LockKind::spacer, "spacer"},
    {lock_type_prevent_record, LockKind::prevent_record, "prevent_record_lock"},
    {lock_type_table, LockKind::table, "table_lock"},
    {lock_type_record, LockKind::record, "record_lock"},
    {lock_type_group, LockKind::group, "group_lock"},
};

constexpr TableLockKind table_lock_kinds[] = {
    {0x00, "FL"},
    {0x53, "PWL"},
    {0x67, "WL"},
    {0x77, "PFL"},
};

}  // namespace

const char* layout_name(Layout layout) { return layout == Layout::block ? "block" : "record"; }

LockKind lock_kind(std::uint8_t lock_type) {
    for (const KindRow& r : kind_rows)
        if (r.type == lock_type) return r.kind;
    return LockKind::unknown;
}

const char* lock_kind_name(LockKind kind) {
    for (const KindRow& r : kind_rows)
        if (r.kind == kind) return r.name;
    return "unknown";
}

bool LockFilter::leaves_out(LockKind kind) const {
    switch (kind) {
        case LockKind::spacer:
        case LockKind::table: return record_only;
        case LockKind::prevent_record:
        case LockKind::record:
        case LockKind::group: return table_only;
        case LockKind::unknown: return false;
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
