// The watch's events, as text lines or as JSON Lines (docs/watch.schema.json:
// the first line is the report of the first read as --json writes it, then
// a watch_started event, then one event a line).
//
// A text line is the local time, a mark and what happened:
//   2026-12-20 11:05:02 + CUSTOMER  Session 12 ALICE  Record Lock on record number 42
//   2026-12-20 11:10:14 - CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held 5m12s
//   2026-12-20 11:35:03 ! CUSTOMER  Session 12 ALICE  Record Lock on record number 42  held 30m01s, past 30m
//   2026-12-20 11:05:02 + table ORDERS          - table ORDERS
//   2026-12-20 11:05:02 + user ALICE (session 12)    - user ALICE (session 12)
//   2026-12-20 11:05:02 + directory lock        - directory lock
//   2026-12-20 11:05:02 - lock file removed: every lock released
//   2026-12-20 11:05:04 + lock file created
//   2026-12-20 11:05:02 ! read failed: Error: Out of date table list.
//   2026-12-20 11:05:12 ! read again after 10s
//   2026-12-20 11:05:14 + client ALICE at WS1 (ipv4:192.0.2.7:49712, smbd pid 4242)
//   2026-12-20 11:09:30 - client ALICE at WS1 (ipv4:192.0.2.7:49712, smbd pid 4242)
// A lock held by a session the network control file does not hold is
// marked "Unknown (stale)" after its session.
// A lock that was there when its age could not be known (at the start of
// the watch, or after reads that failed) is "held at least".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "common/json_stream.h"
#include "common/text_out.h"
#include "watch/snapshot.h"
#include "watch/watch.h"

namespace korvane {
namespace watch {

// "45s", "5m12s", "2h03m", "3d04h".
std::string duration_text(std::int64_t seconds);

// A lock as an event line shows it: "CUSTOMER  Session 12 ALICE  Record
// Lock on record number 42" (bytes from the file, not escaped).
std::string lock_text(const Lock& lock);

// "held 5m12s", or "held at least 5m12s" when the lock was there before its
// age could be known.
std::string held_text(const Lock& lock, std::int64_t held_ms);

// The syslog priorities that a journal reads at a log line's start.
inline const char* const log_error = "<3>";
inline const char* const log_warning = "<4>";
inline const char* const log_info = "<6>";

// The version of the JSON Lines events' schema.
constexpr int watch_schema_version = 1;

class EventWriter {
public:
    EventWriter(TextOut& out, bool json, int codepage, std::int64_t alert_ms);

    // With --log: every event also goes to log as one line with its syslog
    // priority ("<6>lock taken: ...", "<3>read failed: ..."), without the
    // time stamp, which the journal keeps.
    void log_to(TextOut* log) { log_ = log; }

    // The time stamp of the events that follow.
    void at(std::time_t wall, const std::tm& local);

    // JSON Lines only: the line after the first report's document, with
    // its time and the watch's settings.
    void watch_started(std::int64_t interval_ms);
    // The log's first line, after the first read that succeeds.
    void watching(std::size_t locks, std::size_t users);
    void lock_acquired(const Lock& lock);
    void lock_released(const Lock& lock, std::int64_t held_ms);
    void lock_alert(const Lock& lock, std::int64_t held_ms);
    void table(bool added, const std::string& name);
    void user(bool logged_in, const User& user);
    void directory_lock(bool locked);
    // The lock file deleted (its releases follow), or there again.
    void lock_file(bool created);
    void read_failed(const model::RunEnd& end);
    void read_again(std::int64_t failed_ms);
    // --smb: a client of the file server that has files open in the
    // directory now, or no more.
    void client(bool opened, const WatchClient& client);

private:
    using Writer = json_stream::Writer;
    void text_line(char mark, const std::string& body);
    void log_line(const char* priority, const std::string& body);
    void begin_json(const char* event);
    void end_json();
    void json_text(const std::string& bytes);  // a text from a file, in the run's code page
    void json_lock(const Lock& lock);
    void json_user(const User& user);

    TextOut& out_;
    TextOut* log_ = nullptr;
    bool json_;
    int codepage_;
    std::int64_t alert_ms_;
    char text_time_[80] = {};
    char json_time_[128] = {};
    std::string line_;
    json_stream::OutStream stream_;  // straight into out_, C1 controls escaped
    Writer writer_;
};

}  // namespace watch
}  // namespace korvane
