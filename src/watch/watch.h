// The watch: the lock file read again and again, and one event for each
// change between two reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "model/report_sink.h"
#include "common/text_out.h"
#include "watch/clock.h"

namespace korvane {
namespace watch {

// A client of the file server with files open in the watched lock file's
// directory (--watch --smb).
struct WatchClient {
    std::uint64_t pid = 0;  // the smbd process that serves it
    std::string user, machine, address;
    bool operator<(const WatchClient& o) const {
        return std::tie(pid, user, machine, address) < std::tie(o.pid, o.user, o.machine, o.address);
    }
};

// Fills the clients in sight now, sorted; false when the server's
// evidence could not be had this time (nothing is told then).
using ClientsNow = std::function<bool(std::vector<WatchClient>& clients)>;

struct Settings {
    std::int64_t interval_ms = 2000;
    std::int64_t alert_ms = 0;  // 0: no alerts
    bool json = false;
    int codepage = 1252;
    TextOut* log = nullptr;  // --log: one line per event, with its syslog priority
    std::FILE* err = nullptr;  // where a change notification's fallback is said (null: stderr)
    ClientsNow clients;      // --smb: client_opened and client_left at each interval
};

constexpr std::int64_t default_interval_ms = 2000;
constexpr std::int64_t shortest_interval_ms = 200;
// The pause before a read that failed is tried once more: a lock file is
// rewritten while it is read, and a torn read is no failure of the file.
constexpr std::int64_t retry_pause_ms = 100;

// What a read found of the lock file.
enum class Found {
    file,     // the lock file, read to its end or not (the sink's end() says)
    no_file,  // the lock file read before is not there at all: deleted, as when its last user leaves
};

// Reads the lock file once, handing its facts to the sink; every read ends
// with the sink's end(), complete or not.
using ReadOnce = std::function<Found(model::ReportSink& sink)>;

// Runs until the clock says stop or out fails.  The first read also goes
// to first_report when one is given: the full text report, or the JSON
// report, which writes its document to out's stream itself (out holds
// nothing then) as the first line of the JSON Lines.  A read
// that fails, and its retry, leave the last good snapshot in place: one
// read_failed event says so, and one read_again when a read succeeds.  A
// lock file that is not there any more is a file without locks: one
// lock_file_removed event and the release of everything it held, and
// lock_file_created when it is back.
void run_watch(const Settings& settings, Clock& clock, const ReadOnce& read, model::ReportSink* first_report,
               TextOut& out);

}  // namespace watch
}  // namespace korvane
