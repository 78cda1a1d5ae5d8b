// The JSON report, streamed through RapidJSON's Writer into a buffered
// FILE* stream of its own.
//
// The document's shape (every key is described in docs/report.schema.json):
//   {"kind": "report", "schema": 2,
//    "lock_file": {"dos_path", "host_path", "layout", "size"},
//    block layout:  "directory_lock", "net_dir", "net_file", "users",
//                   "tables": [{"index", "name", "locks_as", "locks": [...], "lock_count"}],
//                   ("locks_as" only on a table whose lock block an earlier one names),
//    record layout: "net_dir", "newer_format", "records": [...],
//    "notices": [...], "complete", "status", "error"}
// Keys come in the order the facts arrive, the lists between the sink's
// begin/end pairs; a run that ends early leaves out what it never reached,
// and the object of a lock file or a table it had opened is closed here.  Each lock and each
// record is put together as one object's text (Fragment) and handed to the
// Writer as one value; the rest goes value by value.
#include "report/json_report.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/itoa.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/stream.h>
#include <rapidjson/writer.h>

#include "common/codepage.h"
#include "common/control_bytes.h"
#include "common/hex.h"
#include "common/json_text.h"
#include "common/program_exit.h"
#include "common/text_out.h"

namespace korvane {

namespace json_out {

using rapidjson::PutUnsafe;

// RapidJSON's output stream over the report's buffered writer, which
// gathers the bytes and hands the stream whole buffers.  Every byte goes
// through its checked put, so a reservation needs nothing.
class TextStream {
public:
    typedef char Ch;

    explicit TextStream(TextOut& out) : out_(out) {}

    void Put(char c) { out_.put(c); }
    void Reserve(std::size_t) {}
    void PutUnchecked(char c) { out_.put(c); }
    // n bytes at once.
    void Write(const char* bytes, std::size_t n) { out_.text(std::string_view(bytes, n)); }
    void Flush() { out_.flush(); }

private:
    TextOut& out_;
};

}  // namespace json_out

}  // namespace korvane

// The Writer's reserve-then-put path for the stream above (its own is a
// checked Put a byte).
namespace rapidjson {
template <>
inline void PutReserve<korvane::json_out::TextStream>(korvane::json_out::TextStream& stream, size_t count) {
    stream.Reserve(count);
}
template <>
inline void PutUnsafe<korvane::json_out::TextStream>(korvane::json_out::TextStream& stream, char c) {
    stream.PutUnchecked(c);
}
}  // namespace rapidjson

namespace korvane {

namespace {

using BaseWriter = rapidjson::Writer<json_out::TextStream, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                     rapidjson::CrtAllocator, rapidjson::kWriteDefaultFlags>;

// RapidJSON's Writer, with values whose JSON text is known whole (keys,
// strings that need no escape, hex, integers, literals) copied to the
// stream in one piece: the Writer's own calls put a byte at a time, and a
// byte store through char may alias the stream's position, so each costs a
// reload.  The Writer still places every comma, colon and key, and its
// String() and Double() write the rest.
class Writer : public BaseWriter {
public:
    explicit Writer(json_out::TextStream& os) : BaseWriter(os) {}

    bool Raw(const char* json, std::size_t n, rapidjson::Type type) {
        Prefix(type);
        os_->Write(json, n);
        return EndValue(true);
    }
    // A string of printable ASCII without '"' or '\\', or a key.
    bool PlainString(std::string_view s) {
        Prefix(rapidjson::kStringType);
        os_->Reserve(s.size() + 2);
        os_->PutUnchecked('"');
        os_->Write(s.data(), s.size());
        os_->PutUnchecked('"');
        return EndValue(true);
    }
    bool Integer(long long v) {
        char buf[24];
        const char* end = rapidjson::internal::i64toa(static_cast<std::int64_t>(v), buf);
        return Raw(buf, static_cast<std::size_t>(end - buf), rapidjson::kNumberType);
    }
    bool Boolean(bool v) { return v ? Raw("true", 4, rapidjson::kTrueType) : Raw("false", 5, rapidjson::kFalseType); }
    bool NullValue() { return Raw("null", 4, rapidjson::kNullType); }
};

// The JSON text of one lock or record object, put together in a reused
// buffer and handed to the Writer as one value: half a million locks are
// most of a large document, and a value a call is most of their time.
// Strings that need escapes are escaped by a RapidJSON Writer of their own;
// numbers are RapidJSON's (its shortest round-trip doubles included).
class Fragment {
public:
    Fragment() : buf_(new char[initial_capacity]), cap_(initial_capacity) { clear(); }

    void clear() {
        p_ = buf_.get();
        comma_ = false;
    }
    const char* data() const { return buf_.get(); }
    std::size_t size() const { return static_cast<std::size_t>(p_ - buf_.get()); }

    void start_object() { open('{'); }
    void end_object() { close('}'); }
    void start_array() { open('['); }
    void end_array() { close(']'); }

    template <std::size_t N>
    void key(const char (&k)[N]) {
        char* p = room(N + 3);
        if (comma_) *p++ = ',';
        *p++ = '"';
        std::memcpy(p, k, N - 1);
        p += N - 1;
        *p++ = '"';
        *p++ = ':';
        p_ = p;
        comma_ = false;
    }
    void key(std::string_view k) {
        char* p = room(k.size() + 4);
        if (comma_) *p++ = ',';
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        *p++ = '"';
        *p++ = ':';
        p_ = p;
        comma_ = false;
    }
    void integer(long long v) {
        char* p = value(24);
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
            p_ = rapidjson::internal::i32toa(static_cast<std::int32_t>(v), p);
        else
            p_ = rapidjson::internal::i64toa(static_cast<std::int64_t>(v), p);
    }
    // A finite double, shortest round-trip.
    void number(double v) {
        char* p = value(32);
        p_ = rapidjson::internal::dtoa(v, p);
    }
    void boolean(bool v) { literal(v ? "true" : "false", v ? 4 : 5); }
    void null() { literal("null", 4); }
    // Valid UTF-8; false when the escaping Writer refused it.
    bool string(std::string_view s) {
        if (!json_plain(s)) return escaped(s);
        char* p = value(s.size() + 2);
        *p++ = '"';
        std::memcpy(p, s.data(), s.size());
        p += s.size();
        *p++ = '"';
        p_ = p;
        return true;
    }
    // A string known to need no escapes (a name of the program's own).
    void plain(std::string_view s) {
        char* p = value(s.size() + 2);
        *p++ = '"';
        std::memcpy(p, s.data(), s.size());
        p += s.size();
        *p++ = '"';
        p_ = p;
    }
    void hex(ByteView b) {
        char* p = value(2 * b.size + 2);
        *p++ = '"';
        p = put_hex(p, b.data, b.size);
        *p++ = '"';
        p_ = p;
    }

    static constexpr std::size_t initial_capacity = 4096;

private:
    // Room for n bytes and a comma; where they go.
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(buf_.get() + cap_ - p_) < n + 1) grow(n + 1);
        return p_;
    }
    void grow(std::size_t n) {
        const std::size_t used = size();
        std::size_t cap = cap_;
        while (cap - used < n) cap *= 2;
        std::unique_ptr<char[]> bigger(new char[cap]);
        std::memcpy(bigger.get(), buf_.get(), used);
        buf_ = std::move(bigger);
        cap_ = cap;
        p_ = buf_.get() + used;
    }
    // Room for a value of at most n bytes, after its comma.
    char* value(std::size_t n) {
        char* p = room(n);
        if (comma_) *p++ = ',';
        comma_ = true;
        return p;
    }
    void literal(const char* text, std::size_t n) {
        char* p = value(n);
        std::memcpy(p, text, n);
        p_ = p + n;
    }
    void open(char c) {
        char* p = value(1);
        *p++ = c;
        p_ = p;
        comma_ = false;
    }
    void close(char c) {
        char* p = room(1);
        *p++ = c;
        p_ = p;
        comma_ = true;
    }
    bool escaped(std::string_view s) {
        if (s.size() > std::numeric_limits<rapidjson::SizeType>::max()) return false;
        char* p = value(json_escaped_room(s.size()) + 2);
        *p++ = '"';
        p = put_json_escaped(p, s);
        *p++ = '"';
        p_ = p;
        return true;
    }

    std::unique_ptr<char[]> buf_;
    std::size_t cap_;
    char* p_ = nullptr;
    bool comma_ = false;
};

constexpr char decimal_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Pieces of a value written in place (see JsonReport::Impl::lock_in_place).
template <std::size_t N>
char* put_text(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}
inline char* put_text(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}
inline char* put_quoted(char* p, std::string_view s) {
    *p++ = '"';
    p = put_text(p, s);
    *p++ = '"';
    return p;
}
// A number of more than four digits, or below zero.
char* put_long_integer(char* p, long long v) {
    if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
        return rapidjson::internal::i32toa(static_cast<std::int32_t>(v), p);
    return rapidjson::internal::i64toa(static_cast<std::int64_t>(v), p);
}
// Most of a lock's numbers (sessions, slots, types, sizes, record numbers)
// have at most four digits: those from the table of pairs, by a
// multiplication at most.
inline char* put_integer(char* p, long long v) {
    if (v < 0 || v >= 10000) return put_long_integer(p, v);
    const auto u = static_cast<unsigned>(v);
    if (u < 10) {
        *p = static_cast<char>('0' + u);
        return p + 1;
    }
    if (u < 100) {
        std::memcpy(p, decimal_pairs + 2 * u, 2);
        return p + 2;
    }
    const unsigned high = u / 100, low = u % 100;
    if (u < 1000) {
        *p = static_cast<char>('0' + high);
        std::memcpy(p + 1, decimal_pairs + 2 * low, 2);
        return p + 3;
    }
    std::memcpy(p, decimal_pairs + 2 * high, 2);
    std::memcpy(p + 2, decimal_pairs + 2 * low, 2);
    return p + 4;
}
// The bytes a lock object written in place takes besides its texts and
// hex: its keys, punctuation and numbers.
constexpr std::size_t lock_object_room = 256;
// Room of a plain field: its key (at most 32 characters, model.cpp checks) and its value.
constexpr std::size_t field_room = 64;

std::string_view chars(ByteView b) { return std::string_view(reinterpret_cast<const char*>(b.data), b.size); }

const char* net_state_name(model::NetFile::State s) {
    using State = model::NetFile::State;
    switch (s) {
        case State::opened: return "opened";
        case State::not_found: return "not_found";
        case State::header_error: return "header_error";
        case State::user_list_error: return "user_list_error";
        case State::lock_list_error: return "lock_list_error";
    }
    return "not_found";
}

// What the text report says of a network control file that did not serve.
std::string net_problem(const model::NetFile& net) {
    using State = model::NetFile::State;
    switch (net.state) {
        case State::opened: return std::string();
        case State::not_found: return "Unable to open netfile in directory " + net.dir;
        case State::header_error: return "Error: File read error in netfile header.";
        case State::user_list_error: return "Error: File read error in netfile user list.";
        case State::lock_list_error: return "Error: File seek error in netfile lock list.";
    }
    return std::string();
}

const char* group_state_name(model::GroupLock::Table t) {
    using Table = model::GroupLock::Table;
    switch (t) {
        case Table::decoded: return "decoded";
        case Table::not_available: return "not_available";
        case Table::read_error: return "read_error";
    }
    return "not_available";
}

const char* payload_name(model::RecordPayload p) {
    switch (p) {
        case model::RecordPayload::table: return "table";
        case model::RecordPayload::record: return "record";
        case model::RecordPayload::family: return "family";
        case model::RecordPayload::unknown: return "unknown";
    }
    return "unknown";
}

}  // namespace

class JsonReport::Impl {
public:
    Impl(std::FILE* doc, std::FILE* err, int codepage)
        : text_(doc, false), out_(text_), writer_(out_), err_(err), codepage_(codepage) {}

    void lock_file(const model::LockFile& file) {
        if (!begin()) return;
        close_lock_file();
        if (lock_file_written_) return;
        key("lock_file");
        check(writer_.StartObject());
        lock_file_open_ = lock_file_written_ = true;
        host_text("dos_path", file.dos_path);
        host_text("host_path", file.host_path);
    }

    void layout(model::Layout l, std::int64_t size) {
        if (!begin()) return;
        if (!lock_file_open_) {
            if (lock_file_written_) return;
            key("lock_file");
            check(writer_.StartObject());
            lock_file_open_ = lock_file_written_ = true;
        }
        have_layout_ = true;
        layout_ = l;
        key("layout");
        string(model::layout_name(l));
        key("size");
        check(writer_.Integer(size));
        close_lock_file();
    }

    void directory_lock() {
        if (!begin()) return;
        close_lock_file();
        key("directory_lock");
        check(writer_.Boolean(true));
    }

    void net_dir(std::string_view dir) {
        if (!begin()) return;
        close_lock_file();
        // The walk says directory_lock() or net_dir(), never both.
        if (is_block()) {
            key("directory_lock");
            check(writer_.Boolean(false));
        }
        file_text("net_dir", dir);
    }

    void net_file(const model::NetFile& net) {
        if (!begin()) return;
        close_lock_file();
        key("net_file");
        check(writer_.StartObject());
        key("state");
        string(net_state_name(net.state));
        file_text("dir", net.dir);
        if (net.path.empty()) {
            key("path");
            check(writer_.NullValue());
        } else {
            file_text("path", net.path);
        }
        if (net.host_path.empty()) {
            key("host_path");
            check(writer_.NullValue());
        } else {
            host_text("host_path", net.host_path);
        }
        const std::string problem = net_problem(net);
        if (!problem.empty()) file_text("message", problem);
        check(writer_.EndObject());
        if (!problem.empty()) error_line(problem);
    }

    void user_table(const model::UserTable& users) {
        if (!begin()) return;
        close_lock_file();
        key("users");
        check(writer_.StartArray());
        for (const model::UserSlot& s : users.slots) {
            const std::size_t len = strnlen(s.name, model::user_name_capacity);
            if (len == 0 && s.session_number == 0) continue;
            check(writer_.StartObject());
            key("slot");
            check(writer_.Integer(s.slot_number));
            key("session");
            check(writer_.Integer(s.session_number));
            file_text("name", std::string_view(s.name, len));
            // Session 0: a slot whose user has left, the name kept.
            key("in_use");
            check(writer_.Bool(s.session_number != 0));
            check(writer_.EndObject());
        }
        check(writer_.EndArray());
    }

    void begin_tables() {
        if (!begin()) return;
        close_lock_file();
        key("tables");
        check(writer_.StartArray());
    }

    void end_tables() {
        if (ended_) return;
        close_table();
        check(writer_.EndArray());
    }

    void table(int index, std::string_view name) {
        if (ended_) return;
        close_table();
        check(writer_.StartObject());
        key("index");
        check(writer_.Integer(index));
        file_text("name", name);
        table_open_ = true;
        locks_open_ = false;
        repeat_ = false;
        table_locks_ = 0;
    }

    // The table's locks are those of the earlier table first: it lists none.
    void locks_as(int first) {
        if (ended_ || !table_open_ || locks_open_) return;
        key("locks_as");
        check(writer_.Integer(first));
        repeat_ = true;
    }

    void listed_before() { repeat_ = true; }

    void lock(const model::LockEntry& e) {
        if (ended_ || !table_open_ || repeat_) return;
        open_locks();
        ++table_locks_;
        if (lock_in_place(e)) return;
        Fragment& f = fragment_;
        f.clear();
        f.start_object();
        f.key("session");
        f.integer(e.session);
        f.key("slot");
        f.integer(e.slot);
        f.key("user");
        if (e.user)
            fragment_text("user", e.user);
        else
            f.null();
        f.key("stale");
        if (e.users_known)
            f.boolean(e.user == nullptr);
        else
            f.null();
        f.key("type");
        f.integer(e.type);
        f.key("kind");
        f.plain(model::lock_kind_name(e.kind));
        f.key("size");
        f.integer(e.size);
        f.key("hex");
        f.hex(e.own());
        const model::LockKindRow& row = e.row();
        for (std::size_t i = 0; i < row.field_count; ++i) {
            f.key(row.field[i].name);
            f.integer(e.value(i));
        }
        switch (row.shape) {
            case model::LockShape::table_lock:
                f.key("table_lock");
                if (!e.table_lock_decoded) {
                    f.null();
                    break;
                }
                f.start_object();
                f.key("code");
                f.integer(e.table_lock_code);
                f.key("name");
                if (e.table_lock)
                    f.plain(e.table_lock->name);
                else
                    f.null();
                f.key("target");
                fragment_text("target", e.target);
                f.end_object();
                break;
            case model::LockShape::group:
                if (e.group) group(*e.group);
                break;
            case model::LockShape::plain: break;
        }
        f.end_object();
        put_lock();
    }

    void table_end() {
        if (ended_) return;
        close_table();
    }

    // A lock object whose texts need no escape or conversion (most locks;
    // a group lock never), written straight into the output's buffer in
    // one piece, with the same bytes as the general way below; false when
    // it is not such a lock.
    bool lock_in_place(const model::LockEntry& e) {
        const model::LockKindRow& row = e.row();
        if (row.shape == model::LockShape::group) return false;
        std::string_view user;
        if (e.user) {
            const NameSeen& name = user_name(e);
            if (!name.plain) return false;
            user = std::string_view(e.user, name.length);
        }
        const bool table_lock = row.shape == model::LockShape::table_lock && e.table_lock_decoded;
        const std::string_view target = table_lock ? e.target : std::string_view();
        const std::string_view lock_name = table_lock && e.table_lock ? std::string_view(e.table_lock->name) : "";
        if (!json_plain(target)) return false;
        const std::string_view kind = kind_text(e.kind);
        const ByteView bytes = e.own();
        const std::size_t room = lock_object_room + row.field_count * field_room + user.size() + kind.size() +
                                 2 * bytes.size + target.size() + lock_name.size();
        if (room > TextOut::capacity) return false;
        // The locks of a table are the only values of its list, and each
        // is written here or by put_lock(), which place their commas.
        char* p = text_.room(room);
        if (table_locks_ > 1) *p++ = ',';
        p = put_text(p, "{\"session\":");
        p = put_integer(p, e.session);
        p = put_text(p, ",\"slot\":");
        p = put_integer(p, e.slot);
        p = put_text(p, ",\"user\":");
        p = e.user ? put_quoted(p, user) : put_text(p, "null");
        p = put_text(p, ",\"stale\":");
        p = !e.users_known ? put_text(p, "null") : e.user ? put_text(p, "false") : put_text(p, "true");
        p = put_text(p, ",\"type\":");
        p = put_integer(p, e.type);
        p = put_text(p, ",\"kind\":");
        p = put_quoted(p, kind);
        p = put_text(p, ",\"size\":");
        p = put_integer(p, e.size);
        p = put_text(p, ",\"hex\":\"");
        p = put_hex(p, bytes.data, bytes.size);
        *p++ = '"';
        for (std::size_t i = 0; i < row.field_count; ++i) {
            *p++ = ',';
            p = put_quoted(p, row.field[i].name);
            *p++ = ':';
            p = put_integer(p, e.value(i));
        }
        switch (row.shape) {
            case model::LockShape::table_lock:
                p = put_text(p, ",\"table_lock\":");
                if (!table_lock) {
                    p = put_text(p, "null");
                    break;
                }
                p = put_text(p, "{\"code\":");
                p = put_integer(p, e.table_lock_code);
                p = put_text(p, ",\"name\":");
                p = e.table_lock ? put_quoted(p, lock_name) : put_text(p, "null");
                p = put_text(p, ",\"target\":");
                p = put_quoted(p, target);
                *p++ = '}';
                break;
            case model::LockShape::group:
            case model::LockShape::plain: break;
        }
        *p++ = '}';
        text_.commit(p);
        return true;
    }

    // A user's name as the lock object takes it: its length, and whether
    // it needs no escape, found once a run for each slot of the user table.
    struct NameSeen {
        const char* name = nullptr;
        std::size_t length = 0;
        bool plain = false;
    };
    const NameSeen& user_name(const model::LockEntry& e) {
        NameSeen& n = e.slot >= 0 && e.slot < model::user_slot_count ? users_seen_[static_cast<std::size_t>(e.slot)]
                                                                      : other_user_;
        if (n.name != e.user) {
            n.name = e.user;
            n.length = std::strlen(e.user);
            n.plain = json_plain(std::string_view(e.user, n.length));
        }
        return n;
    }

    // A kind's name, measured once a run.
    std::string_view kind_text(model::LockKind k) {
        const auto at = static_cast<std::size_t>(k);
        if (at >= kind_names_.size()) return model::lock_kind_name(k);
        if (kind_names_[at].empty()) kind_names_[at] = model::lock_kind_name(k);
        return kind_names_[at];
    }

    void newer_format() {
        if (!begin()) return;
        close_lock_file();
        key("newer_format");
        check(writer_.Boolean(true));
        newer_written_ = true;
    }

    void begin_records() {
        if (!begin()) return;
        close_lock_file();
        if (!newer_written_) {
            key("newer_format");
            check(writer_.Boolean(false));
        }
        key("records");
        check(writer_.StartArray());
    }

    void end_records() {
        if (ended_) return;
        check(writer_.EndArray());
    }

    void record(const model::LockRecord& r) {
        if (ended_) return;
        Fragment& f = fragment_;
        f.clear();
        f.start_object();
        f.key("number");
        f.integer(r.number);
        f.key("lock_name");
        fragment_text("lock_name", r.lock_name);
        f.key("size");
        f.integer(r.size);
        f.key("kind_code");
        f.integer(r.kind_code);
        f.key("kind");
        if (r.kind_name)
            f.plain(r.kind_name);
        else
            f.null();
        f.key("session");
        f.integer(r.session);
        f.key("user");
        fragment_text("user", r.user);
        f.key("payload");
        f.plain(payload_name(r.payload));
        switch (r.payload) {
            case model::RecordPayload::table:
                f.key("table");
                fragment_text("table", r.table);
                break;
            case model::RecordPayload::record:
                f.key("record_number");
                f.integer(r.record_number);
                break;
            case model::RecordPayload::family:
                f.key("family");
                f.integer(r.family);
                break;
            case model::RecordPayload::unknown: break;
        }
        f.key("listed");
        f.boolean(r.listed);
        f.key("hex");
        f.hex(r.bytes);
        f.end_object();
        put_fragment();
    }

    void notice(std::string_view text) {
        if (ended_) return;
        if (notices_.size() < max_notices) notices_.emplace_back(text);
        error_line(text);
    }

    void end(const model::RunEnd& e) {
        if (!begin()) return;
        // The message as one line: the text report's line ends are not part of it.
        std::string_view message = e.message;
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
        close_lock_file();
        key("notices");
        check(writer_.StartArray());
        for (const std::string& n : notices_) file_text_value(nullptr, n);
        check(writer_.EndArray());
        key("complete");
        check(writer_.Boolean(e.complete));
        key("status");
        check(writer_.Integer(e.status));
        key("error");
        if (e.complete) {
            check(writer_.NullValue());
        } else {
            check(writer_.StartObject());
            file_text("message", message);
            key("status");
            check(writer_.Integer(e.status));
            check(writer_.EndObject());
        }
        check(writer_.EndObject());
        ended_ = true;
        out_.Put('\n');
        out_.Flush();
        if (!e.complete && !message.empty()) error_line(message);
    }

    bool ok() const { return text_.ok() && !broken_; }
    int error() const { return text_.error(); }

private:
    // Opens the document on its first fact; false once it has ended.
    bool begin() {
        if (ended_) return false;
        if (begun_) return true;
        begun_ = true;
        check(writer_.StartObject());
        key("kind");
        string("report");
        key("schema");
        check(writer_.Integer(report_schema_version));
        return true;
    }

    bool is_block() const { return have_layout_ && layout_ == model::Layout::block; }

    void close_lock_file() {
        if (!lock_file_open_) return;
        check(writer_.EndObject());
        lock_file_open_ = false;
    }

    // A table's list of locks, opened with its first lock or at its end.
    void open_locks() {
        if (locks_open_) return;
        key("locks");
        check(writer_.StartArray());
        locks_open_ = true;
    }

    void close_table() {
        if (!table_open_) return;
        open_locks();
        check(writer_.EndArray());
        key("lock_count");
        check(writer_.Integer(table_locks_));
        check(writer_.EndObject());
        table_open_ = false;
    }

    void group(const model::GroupLock& g) {
        Fragment& f = fragment_;
        f.key("group");
        f.start_object();
        f.key("state");
        f.plain(group_state_name(g.table));
        f.key("table");
        fragment_text("table", g.table_name);
        f.key("table_file");
        fragment_text("table_file", g.table_file);
        f.key("host_path");
        if (g.table_host_path.empty())
            f.null();
        else
            fragment_text("host_path", g.table_host_path, true);
        f.key("table_codepage");
        if (g.table_codepage != 0)
            f.integer(g.table_codepage);
        else
            f.null();
        f.key("key_length");
        f.integer(g.key_length);
        f.key("key_hex");
        f.hex(g.key);
        f.key("fields");
        f.start_array();
        // Field names and alpha values are in the code page the table's
        // header names, when it is one Korvane knows; else in the run's.
        const bool header_page = codepage_known(g.table_codepage);
        if (g.table_codepage != 0 && !header_page) unknown_table_codepage(g);
        const int codepage = header_page ? g.table_codepage : codepage_;
        for (const model::KeyField& k : g.fields) field(k, codepage);
        f.end_array();
        f.end_object();
    }

    // A table whose header names a code page that neither Korvane nor the
    // host converts: said once for each table file and code page.
    void unknown_table_codepage(const model::GroupLock& g) {
        std::string seen = std::to_string(g.table_codepage) + ' ';
        seen.append(g.table_host_path.empty() ? g.table_file : g.table_host_path);
        if (!unknown_codepages_.insert(seen).second) return;
        notice("table " + std::string(g.table_name) + ": its header names code page " +
               std::to_string(g.table_codepage) +
               ", which this host does not convert; its texts are read in code page " + std::to_string(codepage_));
    }

    // A key field: its name and an alpha value in the code page given.
    void field(const model::KeyField& k, int codepage) {
        Fragment& f = fragment_;
        f.start_object();
        f.key("name");
        fragment_text("name", k.name, false, codepage);
        f.key("type");
        f.integer(k.type);
        f.key("type_name");
        if (k.type_name)
            f.plain(k.type_name);
        else
            f.null();
        f.key("size");
        f.integer(k.size);
        f.key("hex");
        f.hex(k.value);
        f.key("value");
        using Form = model::TypedValue::Form;
        const model::TypedValue& v = k.typed;
        switch (v.form) {
            case Form::null: f.null(); break;
            case Form::text: fragment_text(nullptr, chars(v.text), false, codepage); break;
            case Form::integer: f.integer(v.integer); break;
            case Form::number: f.number(v.number); break;
            case Form::boolean: f.boolean(v.boolean); break;
            case Form::iso: f.plain(v.iso); break;
        }
        f.end_object();
    }

    // A text from a file (or, host true, from the host) as the fragment's
    // value; when it is not plain ASCII and hex_key is given, its raw bytes
    // follow under hex_key + "_hex".  A file's text is in codepage, or
    // (codepage 0) in the run's.
    void fragment_text(const char* hex_key, std::string_view raw, bool host = false, int codepage = 0) {
        Fragment& f = fragment_;
        if (is_ascii(raw)) {
            check(f.string(raw));
            return;
        }
        check(f.string(host ? sanitize_utf8(raw) : to_utf8(raw, codepage ? codepage : codepage_)));
        if (!hex_key) return;
        f.key(std::string(hex_key) + "_hex");
        f.hex(ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    }

    // A lock's object of the fragment, after its comma (see lock_in_place()).
    void put_lock() {
        if (table_locks_ > 1) text_.put(',');
        text_.text(std::string_view(fragment_.data(), fragment_.size()));
    }

    void put_fragment() {
        check(writer_.Raw(fragment_.data(), fragment_.size(), rapidjson::kObjectType));
    }

    // ---- Values --------------------------------------------------------

    void check(bool written) {
        if (!written) broken_ = true;
    }

    // Keys, and strings that need no escapes, go to the stream whole.
    void key(std::string_view k) { check(writer_.PlainString(k)); }

    // A string that is valid UTF-8 already.
    void string(std::string_view s) {
        if (s.size() > std::numeric_limits<rapidjson::SizeType>::max()) {
            broken_ = true;
            s = std::string_view();
        }
        if (json_plain(s)) {
            check(writer_.PlainString(s));
            return;
        }
        // Escaped as RapidJSON's String() would, C1 controls as \u0080 to
        // \u009F besides (common/json_text.h).
        scratch_.resize(json_escaped_room(s.size()) + 2);
        scratch_[0] = '"';
        char* end = put_json_escaped(&scratch_[1], s);
        *end++ = '"';
        check(writer_.Raw(scratch_.data(), static_cast<std::size_t>(end - scratch_.data()), rapidjson::kStringType));
    }

    // Upper-case hex of the bytes, as a string.
    void hex(ByteView b) {
        scratch_.resize(2 * b.size + 2);
        scratch_[0] = '"';
        for (std::size_t i = 0; i < b.size; ++i) put_hex2(&scratch_[2 * i + 1], b.data[i]);
        scratch_[2 * b.size + 1] = '"';
        check(writer_.Raw(scratch_.data(), scratch_.size(), rapidjson::kStringType));
    }

    // Text from a file, in the run's code page, as a value; when it is not
    // plain ASCII and hex_key is given, the raw bytes follow as hex_key's
    // "_hex" sibling (the caller is then inside an object).
    void file_text_value(const char* hex_key, std::string_view raw) {
        if (is_ascii(raw)) {
            string(raw);
            return;
        }
        string(to_utf8(raw, codepage_));
        raw_hex(hex_key, raw);
    }

    void host_text_value(const char* hex_key, std::string_view raw) {
        if (is_ascii(raw)) {
            string(raw);
            return;
        }
        string(sanitize_utf8(raw));
        raw_hex(hex_key, raw);
    }

    void raw_hex(const char* hex_key, std::string_view raw) {
        if (!hex_key) return;
        const std::string k = std::string(hex_key) + "_hex";
        check(writer_.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())));
        hex(ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    }

    void file_text(const char* k, std::string_view raw) {
        key(k);
        file_text_value(k, raw);
    }

    void host_text(const char* k, std::string_view raw) {
        key(k);
        host_text_value(k, raw);
    }

    void error_line(std::string_view text) {
        if (!err_) return;
        const std::string line = escape_controls(text);
        std::fputs("korvane: ", err_);
        std::fwrite(line.data(), 1, line.size(), err_);
        std::fputc('\n', err_);
        std::fflush(err_);
    }

    TextOut text_;
    json_out::TextStream out_;
    Writer writer_;
    std::FILE* err_;
    int codepage_;
    std::string scratch_;
    Fragment fragment_;
    std::array<std::string_view, 8> kind_names_{};
    std::array<NameSeen, model::user_slot_count> users_seen_{};
    NameSeen other_user_;
    std::vector<std::string> notices_;
    std::set<std::string> unknown_codepages_;  // code page and table file, as noticed
    model::Layout layout_ = model::Layout::block;
    long long table_locks_ = 0;
    bool begun_ = false;
    bool ended_ = false;
    bool broken_ = false;
    bool lock_file_open_ = false;
    bool lock_file_written_ = false;
    bool have_layout_ = false;
    bool newer_written_ = false;
    bool table_open_ = false;
    bool locks_open_ = false;  // the open table's "locks"
    bool repeat_ = false;      // the open table's locks are an earlier table's
};

JsonReport::JsonReport(std::FILE* doc, std::FILE* err, int codepage) : impl_(new Impl(doc, err, codepage)) {}
JsonReport::~JsonReport() = default;

void JsonReport::lock_file(const model::LockFile& file) { impl_->lock_file(file); }
void JsonReport::layout(model::Layout l, std::int64_t size) { impl_->layout(l, size); }
void JsonReport::directory_lock() { impl_->directory_lock(); }
void JsonReport::net_dir(std::string_view dir) { impl_->net_dir(dir); }
void JsonReport::net_file(const model::NetFile& net) { impl_->net_file(net); }
void JsonReport::user_table(const model::UserTable& users) { impl_->user_table(users); }
// Once the document could not be written, the run ends.
void JsonReport::check_stream() const {
    if (!impl_->ok()) throw ProgramExit{status_help, "", false};
}

void JsonReport::begin_tables() {
    impl_->begin_tables();
    check_stream();
}
void JsonReport::end_tables() { impl_->end_tables(); }
void JsonReport::begin_records() {
    impl_->begin_records();
    check_stream();
}
void JsonReport::end_records() { impl_->end_records(); }
void JsonReport::table(int index, std::string_view name) {
    impl_->table(index, name);
    check_stream();
}
void JsonReport::locks_as(int first) { impl_->locks_as(first); }
void JsonReport::listed_before() { impl_->listed_before(); }
void JsonReport::lock(const model::LockEntry& entry) {
    impl_->lock(entry);
    check_stream();
}
void JsonReport::table_end() { impl_->table_end(); }
void JsonReport::newer_format() { impl_->newer_format(); }
void JsonReport::record(const model::LockRecord& record) {
    impl_->record(record);
    check_stream();
}
void JsonReport::notice(const model::Damage& damage) { impl_->notice(damage.text); }
void JsonReport::end(const model::RunEnd& e) { impl_->end(e); }
bool JsonReport::ok() const { return impl_->ok(); }
int JsonReport::error() const { return impl_->error(); }

}  // namespace korvane
