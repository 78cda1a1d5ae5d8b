// The example network.
//
// A shared data directory pdox/ (drive P: in the examples) whose lock file
// names its network control file through drive N:, which is net/.  Three
// users are logged in; a fourth slot holds a session that has since ended,
// so its locks show as held by "Unknown".
//
//   slot  user   session
//      1  ALICE       12
//      2  BOB          7
//      3  CAROL       31
//      4  DAVE        40   (the lock file still has session 39 in slot 4)
//
// pdox/PDOXUSRS.LCK, the block-format lock file, holds locks on four tables:
//   PARADOX   the directory locks every session takes (PFL on DIR)
//   CUSTOMER  a spacer, a full lock, record locks, a prevent-record lock and
//             a group lock on its text key (customer.db)
//   ORDERS    write locks and two group locks on a key of text, date, short
//             and number fields (orders.db)
//   ARCHIVE   a group lock whose table file is missing, a table lock of an
//             unknown kind, an entry of an unknown type and a stale session
// The table files are written with lower-case names: the lock file names
// them in upper case, and the match ignores case as MS-DOS does.
//
// pdox/PARADOX.LCK is a record-format lock file of the older layout, each
// lock record carrying its holder's name itself.
#include "network.h"

namespace example {

using namespace fixtures;

namespace {

// Table-lock kinds (byte 7 of a table-lock entry).
constexpr unsigned full_lock = 0x00;
constexpr unsigned prevent_write_lock = 0x53;
constexpr unsigned write_lock = 0x67;
constexpr unsigned prevent_full_lock = 0x77;
constexpr unsigned unknown_kind = 0x41;
constexpr unsigned unknown_entry_type = 0x07;

// Field types of a table header.
constexpr unsigned text_type = 1;
constexpr unsigned date_type = 2;
constexpr unsigned short_type = 3;
constexpr unsigned number_type = 5;

Bytes net_file() {
    return NetFile(4)
        .user(1, "ALICE", 12)
        .user(2, "BOB", 7)
        .user(3, "CAROL", 31)
        .user(4, "DAVE", 40)
        .build();
}

Bytes orders_key(const std::string& customer, int y, int m, int d, int line, double amount) {
    return concat({key_text(customer, 10), key_date(y, m, d), key_short(line), key_number(amount)});
}

Bytes block_lock_file() {
    return BlockLockFile()
        .net_dir("N:\\")
        .table("PARADOX", block({
                              table_lock(12, 1, prevent_full_lock, "DIR"),
                              table_lock(7, 2, prevent_full_lock, "DIR"),
                              table_lock(31, 3, prevent_full_lock, "DIR"),
                          }))
        .table("CUSTOMER", block({
                               spacer(12, 1),
                               table_lock(12, 1, full_lock, "DB"),
                               record_lock(12, 1, 42),
                               prevent_record_lock(7, 2, 17),
                               record_lock(31, 3, 108),
                               group_lock(7, 2, key_text("Baker & Sons", 20)),
                           }))
        .table("ORDERS", block({
                             table_lock(7, 2, prevent_write_lock, "DB"),
                             table_lock(31, 3, write_lock, "DB"),
                             group_lock(12, 1, orders_key("SMITH", 2024, 3, 15, 7, 1234.5)),
                             group_lock(31, 3, orders_key("JONES", 1999, 12, 31, -3, 0.1)),
                         }))
        .table("ARCHIVE", block({
                              group_lock(12, 1, concat({key_short(2023), key_short(4)})),
                              table_lock(7, 2, unknown_kind, "DB"),
                              raw_entry(9, unknown_entry_type, 31, 3),
                              record_lock(39, 4, 5),
                          }))
        .build();
}

Bytes customer_table() {
    return TableHeader(9).field("Name", text_type, 20).field("City", text_type, 24).build();
}

Bytes orders_table() {
    return TableHeader(12)
        .field("Customer", text_type, 10)
        .field("Order date", date_type, 4)
        .field("Line", short_type, 2)
        .field("Amount", number_type, 8)
        .field("Note", text_type, 40)
        .build();
}

Bytes record_lock_file() {
    return RecordLockFile()
        .net_dir("N:\\")
        .record(table_record(0x00, 12, "ALICE", "ORDERS"))
        .record(table_record(0x43, 7, "BOB", "CUST"))
        .record(table_record(0x53, 31, "CAROL", "CUST"))
        .record(table_record(0x67, 7, "BOB", "ITEMS"))
        .record(table_record(0x77, 12, "ALICE", "ITEMS"))
        .record(table_record(0x01, 31, "CAROL", "STOCK"))
        .record(record_record(0x00, 12, "ALICE", 42))
        .record(family_record(0x77, 7, "BOB", 3))
        .record(raw_record(40, 0x00, 31, "CAROL"))
        .build();
}

}  // namespace

std::vector<File> network() {
    return {
        {"net/PDOXUSRS.NET", net_file()},
        {"pdox/PDOXUSRS.LCK", block_lock_file()},
        {"pdox/PARADOX.LCK", record_lock_file()},
        {"pdox/customer.db", customer_table()},
        {"pdox/orders.db", orders_table()},
    };
}

}  // namespace example
