// The scan's log lines (--log), for a journal that reads a syslog priority
// at a line's start: "<3>" an error, "<4>" a warning, "<6>" information.
// Texts from files in them have every control byte as "\xHH".
//
//   <6>scan: 2 trees, 3 lock files, 5 locks, 1 stale, 0 incomplete, 3 users logged in; 0 errors, 1 warning, 2 info
//   <4>stale_locks: 1 lock is held by sessions that ...: /srv/data/PDOXUSRS.LCK, /srv/net/PDOXUSRS.NET
//   <6>stale_locks cleared: /srv/data/PDOXUSRS.LCK, /srv/net/PDOXUSRS.NET
//
// The repeated scan's lines of locks (taken, released, became stale) come
// from its ages (scan/ages.h).
#pragma once

#include <map>
#include <string>

#include "scan/facts.h"

namespace korvane {
namespace scan {

const char* log_priority(Severity severity);

// The summary line of a finished scan.
std::string summary_log_line(const Scan& scan);

// The line of one finding.
std::string finding_log_line(const Scan& scan, const Finding& finding);

// The summary line and every finding, one line each.
std::string scan_log(const Scan& scan);

// The repeated scan's memory of findings, by code and paths: a finding
// that comes is said with its priority, one that goes as cleared.  The
// findings of a lock file not read to its end (but the one that says so)
// stay as the last read that reached its end left them, as its ages do.
class FindingBook {
public:
    // The lines of what changed since the scan before; with first, the
    // summary and every finding instead.
    std::string changes(const Scan& scan, bool first);

private:
    struct Known {
        std::string cleared;    // "code cleared: paths"
        std::string lock_file;  // the host path of the lock file it is about; empty when none
    };
    std::map<std::string, Known> last_;  // by code and paths
};

}  // namespace scan
}  // namespace korvane
