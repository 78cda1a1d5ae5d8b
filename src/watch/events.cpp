/*
 * Writes each event of the watch once it has been found elsewhere: as a log line when a log is
 * set, and as either a text line or one JSON object on out_. The event methods share the two time
 * stamps that at() fills, so at() has to come before the events it dates. A JSON event is opened
 * by begin_json, gets its own keys, and is closed by end_json, all through the single writer_, so
 * one event must be finished before the next begins. watch_started goes only to the JSON output
 * and watching only to the log.
 */
#include "watch/events.h"

#include <cstdio>

#include "common/codepage.h"
#include "common/hex.h"
#include "watch/clock.h"

namespace korvane {
namespace watch {

namespace {

// Pads to at least two digits, 5 to "05"; callers pass remainders below 60 or 24, so the width
// stays fixed. The buffer has room for any 64-bit value with its sign.
std::string two_digits(std::int64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
    return buf;
}

// An age limit as it is written on the command line: "30m", "1h", "90s".
std::string limit_text(std::int64_t s) {
    // The largest unit that divides the limit exactly is used, so nothing is rounded: 7200 gives
    // "2h", 5400 gives "90m" and 90 gives "90s". Zero divides by everything, so the s > 0 tests
    // send it on to "0s".
    if (s > 0 && s % 3600 == 0) return std::to_string(s / 3600) + "h";
    if (s > 0 && s % 60 == 0) return std::to_string(s / 60) + "m";
    return std::to_string(s) + "s";
}

// A lock whose session the network control file, read with the lock file,
// does not hold: its JSON "stale" is true, its line says "(stale)".
bool stale(const Lock& l) { return !l.record_layout && l.stale_known && !l.user_known; }

// The payload is kept as a plain byte; one that matches no enumerator leaves the switch and also
// ends as "unknown".
const char* payload_name(std::uint8_t payload) {
    switch (static_cast<model::RecordPayload>(payload)) {
        case model::RecordPayload::table: return "table";
        case model::RecordPayload::record: return "record";
        case model::RecordPayload::family: return "family";
        case model::RecordPayload::unknown: break;
    }
    return "unknown";
}

}  // namespace

// Whole seconds only, cut and not rounded: 5999 ms reads "held 5s".
std::string held_text(const Lock& lock, std::int64_t held_ms) {
    return std::string(lock.age_at_least ? "held at least " : "held ") + duration_text(held_ms / 1000);
}

// Shows at most the two largest units and drops the rest: 7384 s is "2h03m", its 4 seconds lost,
// and 100000 s is "1d03h". A negative duration counts as 0.
std::string duration_text(std::int64_t s) {
    if (s < 0) s = 0;
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m" + two_digits(s % 60) + "s";
    if (s < 86400) return std::to_string(s / 3600) + "h" + two_digits(s / 60 % 60) + "m";
    return std::to_string(s / 86400) + "d" + two_digits(s / 3600 % 24) + "h";
}

// writer_ is built on stream_, and members are initialised in the order of their declaration, so
// stream_ must stay declared before writer_. out is held by reference and has to outlive this
// object.
EventWriter::EventWriter(TextOut& out, bool json, int codepage, std::int64_t alert_ms)
    : out_(out), json_(json), codepage_(codepage), alert_ms_(alert_ms), stream_(out), writer_(stream_) {}

// Both stamps are formatted once here, so events written between two calls carry the same time. tm
// must be the local time of wall, since the UTC offset is worked out from the pair.
void EventWriter::at(std::time_t wall, const std::tm& tm) {
    std::snprintf(text_time_, sizeof text_time_, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The sign is taken off before the division and written by itself: -12600 s becomes a = 12600
    // and prints "-03:30". Dividing the signed value would lose the sign for offsets of less than
    // an hour, where the hours are 0.
    const long off = utc_offset(wall, tm);
    const long a = off < 0 ? -off : off;
    std::snprintf(json_time_, sizeof json_time_, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', a / 3600,
                  a / 60 % 60);
}

// ---- Text lines ------------------------------------------------------------

void EventWriter::text_line(char mark, const std::string& body) {
    // line_ is a member so that its storage is used again from line to line. body still holds
    // bytes as they came from the files; they are escaped here, together with the stamp and the
    // mark.
    line_.assign(text_time_);
    line_ += ' ';
    line_ += mark;
    line_ += ' ';
    line_ += body;
    out_.escaped(line_);
    out_.line_end();
}

void EventWriter::log_line(const char* priority, const std::string& body) {
    if (!log_) return;
    // The priority has to be the first thing on the line to be read as one, and is written as it
    // stands; only the body, which may hold bytes from a file, is escaped.
    log_->text(priority);
    log_->escaped(body);
    log_->line_end();
}

// An unknown user has two forms: "Unknown (stale)" when the network control file was read and
// lacks the session, and plain "Unknown" when that could not be told.
std::string lock_text(const Lock& l) {
    std::string s = l.table;
    s += "  Session ";
    s += std::to_string(l.session);
    s += ' ';
    s += l.user_known ? l.user : std::string("Unknown");
    if (stale(l)) s += " (stale)";
    s += "  ";
    s += l.text;
    return s;
}

// ---- JSON Lines ------------------------------------------------------------

void EventWriter::begin_json(const char* event) {
    // A RapidJSON writer accepts one root value, so it is reset before each event's object. The
    // object is left open: the caller adds its keys and must then call end_json.
    writer_.Reset(stream_);
    writer_.StartObject();
    writer_.Key("kind");
    writer_.String("watch_event");
    writer_.Key("schema");
    writer_.Int(watch_schema_version);
    writer_.Key("time");
    writer_.String(json_time_);
    writer_.Key("event");
    writer_.String(event);
}

void EventWriter::end_json() {
    writer_.EndObject();
    // line_end() writes to out_ directly, past stream_, so whatever stream_ still holds has to go
    // out first or the line could end before its object does.
    stream_.Flush();
    out_.line_end();
}

// The length is passed along, so a zero byte inside a name does not cut the string short.
void EventWriter::json_text(const std::string& bytes) {
    const std::string utf8 = to_utf8(bytes, codepage_);
    writer_.String(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
}

// The keys up to "description" are common to both layouts, except "slot", which only block locks
// have; after them come keys that depend on the lock's kind. A new kind needs a case here as well
// as in SnapshotSink, which decides what number and detail hold.
void EventWriter::json_lock(const Lock& l) {
    writer_.StartObject();
    writer_.Key("layout");
    writer_.String(l.record_layout ? "record" : "block");
    writer_.Key("table");
    json_text(l.table);
    writer_.Key("session");
    writer_.Int(l.session);
    if (!l.record_layout) {
        writer_.Key("slot");
        writer_.Int(l.slot);
    }
    writer_.Key("user");
    if (l.user_known)
        json_text(l.user);
    else
        writer_.Null();
    writer_.Key("stale");
    // Null means that staleness cannot be told, which differs from false: a record-format lock has
    // no such state, and for a block lock the users may not have been known.
    if (l.record_layout || !l.stale_known)
        writer_.Null();
    else
        writer_.Bool(stale(l));
    writer_.Key("type");
    writer_.Uint(l.type);
    writer_.Key("description");
    json_text(l.text);
    if (l.record_layout) {
        writer_.Key("kind");
        writer_.String("record_format_lock");
        writer_.Key("payload");
        writer_.String(payload_name(l.payload));
        // number is one field with three meanings, chosen by the payload: the record number, the
        // family or the size. The same choice is made in SnapshotSink::record, and the two must
        // agree.
        switch (static_cast<model::RecordPayload>(l.payload)) {
            case model::RecordPayload::table:
                writer_.Key("target");
                json_text(l.detail);
                break;
            case model::RecordPayload::record:
                writer_.Key("record_number");
                writer_.Int(l.number);
                break;
            case model::RecordPayload::family:
                writer_.Key("family");
                writer_.Int(l.number);
                break;
            case model::RecordPayload::unknown:
                writer_.Key("size");
                writer_.Int(l.number);
                break;
        }
    } else {
        const model::LockKind kind = model::lock_kind(l.type);
        writer_.Key("kind");
        writer_.String(model::lock_kind_name(kind));
        switch (kind) {
            case model::LockKind::spacer:
                writer_.Key("size");
                writer_.Int(l.number);
                break;
            case model::LockKind::prevent_record:
            case model::LockKind::record:
                writer_.Key("record_number");
                writer_.Int(l.number);
                break;
            case model::LockKind::table: {
                const model::TableLockKind* k = model::table_lock_kind(l.payload);
                writer_.Key("table_lock");
                // An entry that was not decoded leaves detail empty, and its payload is then only
                // the default, so the name is given only when there is a target too. A code
                // without a known kind gives null as well.
                if (k && !l.detail.empty())
                    writer_.String(k->name);
                else
                    writer_.Null();
                writer_.Key("target");
                json_text(l.detail);
                break;
            }
            case model::LockKind::group: {
                // detail holds the raw key bytes, which need not be text in any code page, hence
                // the hex digits. "fields" is an empty array when the table header was not
                // decoded.
                const std::string key = hex_of(l.detail);
                writer_.Key("key_hex");
                writer_.String(key.data(), static_cast<rapidjson::SizeType>(key.size()));
                writer_.Key("fields");
                writer_.StartArray();
                for (const auto& f : l.fields) {
                    writer_.StartObject();
                    writer_.Key("name");
                    json_text(f.first);
                    writer_.Key("value");
                    json_text(f.second);
                    writer_.EndObject();
                }
                writer_.EndArray();
                break;
            }
            case model::LockKind::unknown: break;
        }
    }
    writer_.EndObject();
}

void EventWriter::json_user(const User& u) {
    writer_.StartObject();
    writer_.Key("slot");
    writer_.Int(u.slot);
    writer_.Key("session");
    writer_.Int(u.session);
    writer_.Key("name");
    json_text(u.name);
    writer_.EndObject();
}

// ---- Events ----------------------------------------------------------------

void EventWriter::watch_started(std::int64_t interval_ms) {
    if (!json_) return;
    begin_json("watch_started");
    writer_.Key("interval_seconds");
    // A double keeps parts of a second: 1500 ms is written as 1.5. The alert age below is in whole
    // seconds, and null when no limit is set.
    writer_.Double(static_cast<double>(interval_ms) / 1000.0);
    writer_.Key("alert_age_seconds");
    if (alert_ms_ > 0)
        writer_.Int64(alert_ms_ / 1000);
    else
        writer_.Null();
    end_json();
}

void EventWriter::watching(std::size_t locks, std::size_t users) {
    log_line(log_info, "watch started: " + std::to_string(locks) + (locks == 1 ? " lock, " : " locks, ") +
                           std::to_string(users) + (users == 1 ? " user" : " users") + " logged in");
}

void EventWriter::lock_acquired(const Lock& l) {
    // Only the log's priority tells a stale lock apart here; the mark and the event's name are
    // those of any other lock.
    log_line(stale(l) ? log_warning : log_info, "lock taken: " + lock_text(l));
    if (!json_) return text_line('+', lock_text(l));
    begin_json("lock_acquired");
    writer_.Key("lock");
    json_lock(l);
    end_json();
}

void EventWriter::lock_released(const Lock& l, std::int64_t held_ms) {
    log_line(log_info, "lock released: " + lock_text(l) + "  " + held_text(l, held_ms));
    if (!json_) return text_line('-', lock_text(l) + "  " + held_text(l, held_ms));
    begin_json("lock_released");
    writer_.Key("lock");
    json_lock(l);
    writer_.Key("held_seconds");
    writer_.Int64(held_ms / 1000);
    writer_.Key("held_at_least");
    // Tells a reader that held_seconds is a lower bound, as "at least" does in the text line.
    writer_.Bool(l.age_at_least);
    end_json();
}

void EventWriter::lock_alert(const Lock& l, std::int64_t held_ms) {
    log_line(log_warning, "lock held past " + limit_text(alert_ms_ / 1000) + ": " + lock_text(l) + "  " +
                              held_text(l, held_ms));
    if (!json_)
        return text_line('!', lock_text(l) + "  " + held_text(l, held_ms) + ", past " + limit_text(alert_ms_ / 1000));
    begin_json("lock_alert");
    writer_.Key("lock");
    json_lock(l);
    writer_.Key("held_seconds");
    writer_.Int64(held_ms / 1000);
    writer_.Key("held_at_least");
    writer_.Bool(l.age_at_least);
    writer_.Key("alert_age_seconds");
    writer_.Int64(alert_ms_ / 1000);
    end_json();
}

void EventWriter::table(bool added, const std::string& name) {
    log_line(log_info, (added ? "table opened: " : "table closed: ") + name);
    if (!json_) return text_line(added ? '+' : '-', "table " + name);
    begin_json(added ? "table_added" : "table_removed");
    writer_.Key("table");
    json_text(name);
    end_json();
}

void EventWriter::user(bool logged_in, const User& u) {
    log_line(log_info, (logged_in ? "user logged in: " : "user logged out: ") + u.name + " (session " +
                           std::to_string(u.session) + ")");
    if (!json_) return text_line(logged_in ? '+' : '-', "user " + u.name + " (session " + std::to_string(u.session) + ")");
    begin_json(logged_in ? "user_login" : "user_logout");
    writer_.Key("user");
    json_user(u);
    end_json();
}

void EventWriter::client(bool opened, const WatchClient& c) {
    std::string body = "client " + (c.user.empty() ? std::string("(no session)") : c.user) + " at " +
                       (c.machine.empty() ? std::string("?") : c.machine) + " (";
    if (!c.address.empty()) body += c.address + ", ";
    body += "smbd pid " + std::to_string(c.pid) + ")";
    // body begins with "client ", 7 characters, which are cut here because the log's own prefix
    // already says it: "client opened: ALICE at WS1 (...". Changing the start of body means
    // changing this number.
    log_line(log_info, (opened ? "client opened: " : "client left: ") + body.substr(7));
    if (!json_) return text_line(opened ? '+' : '-', body);
    begin_json(opened ? "client_opened" : "client_left");
    writer_.Key("client");
    writer_.StartObject();
    writer_.Key("pid");
    writer_.Uint64(c.pid);
    // The pairs hold pointers, so the strings are not copied for the loop. An empty value is
    // written as null, where the text line has "(no session)", "?" or nothing.
    for (const auto& kv : {std::make_pair("user", &c.user), std::make_pair("machine", &c.machine),
                           std::make_pair("address", &c.address)}) {
        writer_.Key(kv.first);
        if (kv.second->empty()) {
            writer_.Null();
        } else {
            // These texts do not come from the lock file, so they are not converted from the run's
            // code page as json_text would do.
            const std::string v = sanitize_utf8(*kv.second);
            writer_.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
        }
    }
    writer_.EndObject();
    end_json();
}

void EventWriter::directory_lock(bool locked) {
    log_line(log_info, locked ? "directory lock taken" : "directory lock released");
    if (!json_) return text_line(locked ? '+' : '-', "directory lock");
    begin_json(locked ? "directory_locked" : "directory_unlocked");
    end_json();
}

void EventWriter::lock_file(bool created) {
    log_line(log_info, created ? "lock file created" : "lock file removed: every lock released");
    if (!json_) return text_line(created ? '+' : '-', created ? "lock file created" : "lock file removed: every lock released");
    begin_json(created ? "lock_file_created" : "lock_file_removed");
    end_json();
}

void EventWriter::read_failed(const model::RunEnd& end) {
    // The message is copied because end is const, and only the line breaks at its end are removed,
    // so that the event stays on one line; those inside are left to the escaping.
    std::string message = end.message;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    log_line(log_error, "read failed: " + message);
    if (!json_) return text_line('!', "read failed: " + message);
    begin_json("read_failed");
    writer_.Key("message");
    json_text(message);
    writer_.Key("status");
    writer_.Int(end.status);
    end_json();
}

void EventWriter::read_again(std::int64_t failed_ms) {
    log_line(log_info, "read again after " + duration_text(failed_ms / 1000));
    // Carries the '!' mark of the failure it ends, though its log priority is only that of
    // information.
    if (!json_) return text_line('!', "read again after " + duration_text(failed_ms / 1000));
    begin_json("read_again");
    writer_.Key("failed_seconds");
    writer_.Int64(failed_ms / 1000);
    end_json();
}

}  // namespace watch
}  // namespace korvane
