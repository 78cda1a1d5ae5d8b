// The lock model: the typed facts that the readers decode from a lock file,
// its network control file and its tables' headers, and the interface they
// hand them to, in file order, as they decode them.
//
// The readers never print.  A printer (the text report, the JSON report)
// implements ReportSink and turns the facts into output; the same walk
// writes either by being handed the other printer.  Views and pointers in
// a fact are valid only during the call that carries it: a printer that
// needs a value later copies it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_view.h"
#include "model/user_table.h"

namespace korvane {
namespace model {

// The two layouts of lock file.
enum class Layout { block, record };

const char* layout_name(Layout layout);

// The lock file that opened.
struct LockFile {
    std::string dos_path;   // as the report names it
    std::string host_path;  // where it lies on this host
};

// Kinds of block-format lock entry, by lock type: each is the index of its
// row in the kind table (model.cpp), the one description of a kind.  The
// kinds named here are those the program treats apart (a spacer is no lock,
// a table lock and a group lock have more than plain fields, an unknown
// type is the rest).  Adding a kind: its row at the table's end, with its
// type byte, its names, its words and its fields; a decode of its fields
// only if their type is new (LockFieldType, blockfile/entry.cpp).
enum class LockKind : std::uint8_t { spacer, prevent_record, table, record, group, unknown };

constexpr std::uint8_t lock_type_spacer = 0x01;
constexpr std::uint8_t lock_type_prevent_record = 0x03;
constexpr std::uint8_t lock_type_table = 0x05;
constexpr std::uint8_t lock_type_record = 0x83;
constexpr std::uint8_t lock_type_group = 0x84;

// Which of -R and -T leaves a kind out: -R leaves out the table-type
// locks, -T the record-type locks; neither leaves out an unknown kind.
enum class LockClass { table_type, record_type, either };

// What an entry holds past its plain fields: nothing, the table lock's kind
// and target (decoded when the entry is 12 bytes long), a group lock's key
// (decoded by the walk, with its table's header).
enum class LockShape : std::uint8_t { plain, table_lock, group };

// The type of a plain field of an entry, as its decode reads it.
enum class LockFieldType : std::uint8_t { s16, s32 };

// A plain field of an entry: the JSON report's key for it, where it lies.
struct LockField {
    std::string_view name;
    std::uint8_t offset = 0;
    std::uint8_t width = 0;
    LockFieldType type = LockFieldType::s16;
};

constexpr std::size_t max_lock_fields = 2;

// The kinds a scan counts, over both layouts, in the order its documents
// list them: those of the block format's kinds (their rows say which) and
// the record format's family lock.
enum class CountedKind : std::uint8_t { record, prevent_record, table, group, family, unknown };
constexpr std::size_t counted_kind_count = 6;
const char* counted_kind_name(CountedKind kind);

// What the lock's line gives after the kind's words: nothing, the entry's
// size, its first field, its type byte as two hex digits.
enum class LineValue : std::uint8_t { none, size, first_field, type_hex };

// What each part of the program reads of a kind.
struct LockKindRow {
    std::uint8_t type;         // the lock type byte (unknown: 0)
    const char* name;          // the JSON report's and the watch's name
    LockShape shape;
    LockClass filter_class;
    CountedKind counted;       // what a scan counts it as (a spacer: never counted)
    const char* description;   // how the lock's one-line description begins
    LineValue line;            // what follows the description
    std::string_view line_tail;  // what the text report writes after the line's value
    std::size_t fields;        // bytes of the entry its decode reads
    std::size_t field_count;
    LockField field[max_lock_fields];
};

// The kind table (model.cpp), its rows in the order of LockKind.
extern const LockKindRow lock_kind_rows[];
extern const std::size_t lock_kind_rows_count;

// The row of a kind (unknown included), the number of kinds.
inline const LockKindRow& lock_kind_row(LockKind kind) {
    const auto at = static_cast<std::size_t>(kind);
    return lock_kind_rows[at < lock_kind_rows_count ? at : static_cast<std::size_t>(LockKind::unknown)];
}
inline std::size_t lock_kind_count() { return lock_kind_rows_count; }
// The kind of each lock type byte, made from the kind table.
struct LockKindsByType {
    LockKind kinds[256];
};
extern const LockKindsByType lock_kinds_by_type;
inline LockKind lock_kind(std::uint8_t lock_type) { return lock_kinds_by_type.kinds[lock_type]; }
const char* lock_kind_name(LockKind kind);

// Which locks -R and -T leave out.
struct LockFilter {
    bool record_only = false;  // -R: table-type locks are left out
    bool table_only = false;   // -T: record-type locks are left out
    bool leaves_out(LockKind kind) const;
};

// The kinds of table lock, by the kind byte of a 12-byte table lock.
struct TableLockKind {
    std::uint8_t code;
    const char* name;  // "FL", "PWL", "WL", "PFL"
};
// The known kind, or nullptr.
const TableLockKind* table_lock_kind(std::uint8_t code);

// A key value as a typed report gives it: null for a blank value (all
// bytes zero), for one without a typed form, and for the types that are
// not decoded (memo, BLOB, formatted memo, OLE, graphic, BCD, bytes, and
// codes that name no type).
struct TypedValue {
    enum class Form { null, text, integer, number, boolean, iso };
    Form form = Form::null;
    ByteView text;              // alpha: the bytes before the first NUL
    std::int64_t integer = 0;   // short, long, autoincrement
    double number = 0;          // number, money: finite
    bool boolean = false;       // logical
    std::string iso;            // date, time, timestamp
};

// One field of a group lock's key: its description from the table header,
// the bytes of its value in the key, and the value decoded, by the reader,
// as the typed report and the text report give it.
struct KeyField {
    std::string_view name;   // from the table header
    std::uint8_t type = 0;   // the field type code
    std::uint8_t size = 0;   // the field's size in the table
    ByteView value;          // the bytes the value is read from
    const char* type_name = nullptr;  // "alpha", "date", ...; nullptr: a code that names no type
    TypedValue typed;
    // The value as the text report writes it ("03/14/97 " for a date, the
    // alpha text as stored); empty with dumped, when it is shown as its bytes.
    std::string text;
    bool dumped = false;
};

// The fields of a group lock's key, held by its reader from one lock to the
// next, so that their texts keep their room.
struct KeyFields {
    const KeyField* first = nullptr;
    std::size_t count = 0;
    const KeyField* begin() const { return first; }
    const KeyField* end() const { return first + count; }
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
};

// A group lock's key values, with the table header that names them.
struct GroupLock {
    enum class Table { decoded, not_available, read_error };
    Table table = Table::not_available;
    std::string table_name;   // the table whose lock block holds the lock
    std::string table_file;   // DOS path of its .DB file
    std::string table_host_path;  // where it was found (empty when not)
    int table_codepage = 0;   // the code page the header names (0: none)
    std::string failure;      // why the table file did not open: "PATH: REASON"
    std::int16_t key_length = 0;  // as the entry gives it
    ByteView key;             // the key bytes there are (never past the lock block)
    KeyFields fields;         // decoded only
};

// One lock entry of a block-format lock block.
struct LockEntry {
    ByteView to_block_end;      // from the entry's first byte to the block's end
    std::uint16_t size = 0;     // entry_size
    std::uint8_t type = 0;      // lock_type
    LockKind kind = LockKind::unknown;
    std::int16_t session = 0;
    std::int16_t slot = 0;
    const char* user = nullptr;  // the holder's name; nullptr when the user table has none
    bool users_known = false;    // a user table was loaded, so a missing user is stale
    // The plain fields' values, in the order of the kind's row: the first
    // is record_number (prevent_record and record: the record number; the
    // watch's snapshot gives a lock back by it), the others follow.
    std::int32_t record_number = 0;
    std::int32_t more_values[max_lock_fields - 1] = {};
    // Table locks: decoded only when the entry is 12 bytes long.
    bool table_lock_decoded = false;
    std::uint8_t table_lock_code = 0;
    const TableLockKind* table_lock = nullptr;  // nullptr: kind not known
    std::string_view target;
    const GroupLock* group = nullptr;  // group locks only
    const LockKindRow& row() const { return lock_kind_row(kind); }
    std::int32_t value(std::size_t i) const { return i == 0 ? record_number : more_values[i - 1]; }
    void set_value(std::size_t i, std::int32_t v) { (i == 0 ? record_number : more_values[i - 1]) = v; }
    // The entry's own bytes: its size, or the bytes its fields were read from when more.
    ByteView own() const {
        const std::size_t fields = row().fields;
        return to_block_end.sub(0, size > fields ? size : fields);
    }
};

// One lock record of a record-format lock file.
enum class RecordPayload { table, record, family, unknown };

struct LockRecord {
    int number = 0;               // counted from 1
    std::string_view lock_name;   // name part of the lock file's path
    std::uint16_t size = 0;
    std::uint8_t kind_code = 0;
    const char* kind_name = nullptr;  // nullptr: not a known kind
    std::int16_t session = 0;
    std::string_view user;
    RecordPayload payload = RecordPayload::unknown;
    std::string_view table;       // table locks
    std::int32_t record_number = 0;
    std::int16_t family = 0;
    bool listed = true;           // false when -R or -T leaves its lock line out
    ByteView bytes;               // the whole record
};

// What became of the network control file.
struct NetFile {
    enum class State { opened, not_found, header_error, user_list_error, lock_list_error };
    State state = State::not_found;
    std::string dir;      // the net-file directory
    std::string path;     // the file that opened (empty when none did)
    std::string host_path;
    std::string failure;  // why none opened: "PATH: REASON" (empty when one did)
};

// Damage, or a gap around the lock file, that the walk passes over without
// ending the run: what it is, what it is said of, the counts it gives, and
// the text a report says it in.
struct Damage {
    enum class What {
        net_file_not_opened,     // where: the directory named for it
        table_file_not_opened,   // where: the table's file
        several_table_files,     // where: the cut table name; names: the files it begins
        no_lock_holder_in_net,   // where: the network control file; counted: the locks
        lock_blocks_shared,      // counted: the tables; found: the lock blocks they share
        lock_block_cycle,        // where: the table whose lock block leads back to an entry already listed
        lock_entry_overlap,      // where: the table whose lock entry overlaps one already listed
        cut_short,               // counted: the blocks the header counts; found: the bytes the file holds
    };
    What what = What::cut_short;
    std::string where;
    std::int64_t counted = 0;
    std::int64_t found = 0;
    std::vector<std::string> names;
    std::string text;  // as the reports say it
};

// The end of a run.
struct RunEnd {
    bool complete = true;
    int status = 0;
    std::string message;  // the failure's message, as the text report prints it
};

// The printer interface.  Calls come in this order: lock_file, layout, then
// for the block format directory_lock or (net_dir, net_file, user_table,
// begin_tables, each table with its locks and table_end, end_tables), for
// the record format (net_dir, newer_format, begin_records, each record,
// end_records); end comes last, once, on every run that reaches the report,
// also when it fails part-way.  The pairs nest: a walk that fails part-way
// closes what it opened (a table's table_end may be missing then, never
// end_tables or end_records) before end.
//
// A lock block that more than one table names is walked once, for the
// first table that names it: each later table that names it gets
// locks_as(first table's index) after its table call, and no locks, unless
// the printer lists every table's locks (lists_every_table(): the text
// report), when the walk lists them again after locks_as under each table.
// Likewise a lock block that runs into an entry that an earlier table's
// block listed ends there, or, for a printer that lists every table's
// locks, goes on after listed_before().  A printer that lists a block once
// passes over those repeats.
class ReportSink {
public:
    virtual ~ReportSink() = default;
    virtual void lock_file(const LockFile& file) = 0;
    virtual void layout(Layout layout, std::int64_t size) = 0;
    virtual void directory_lock() = 0;
    virtual void net_dir(std::string_view dir) = 0;
    virtual void net_file(const NetFile& net) = 0;
    virtual void user_table(const UserTable& users) = 0;
    // The table list, its tables in it; opened also when it lists none.
    virtual void begin_tables() = 0;
    virtual void end_tables() = 0;
    virtual void table(int index, std::string_view name) = 0;
    // This table names the lock block of the earlier table first.
    virtual void locks_as(int first) = 0;
    // The locks that follow, to table_end, were listed under an earlier table.
    virtual void listed_before() = 0;
    virtual bool lists_every_table() const = 0;
    virtual void lock(const LockEntry& entry) = 0;
    virtual void table_end() = 0;
    virtual void newer_format() = 0;
    // The lock records, each record in them; opened also when there are none.
    virtual void begin_records() = 0;
    virtual void end_records() = 0;
    virtual void record(const LockRecord& record) = 0;
    // Damage that the walk passes over without ending the run, said once.
    virtual void notice(const Damage& damage) = 0;
    virtual void end(const RunEnd& end) = 0;
};

}  // namespace model
}  // namespace korvane
