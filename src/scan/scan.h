// The scan of whole directory trees: every lock file and network control
// file in them, read by the same readers as a single report but summarised,
// with findings, as text, one JSON document or the Prometheus exposition
// format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "scan/facts.h"

namespace korvane {

class TextOut;

namespace watch {
class Clock;
}

// The interval of a repeated scan's whole walk without --rescan.
constexpr std::int64_t default_rescan_ms = 10 * 60 * 1000;

// --smb: where the server's evidence comes from.
struct SmbRequest {
    bool enabled = false;     // --smb or --smb=FILE
    std::string file;         // --smb=FILE: a saved document; empty: run smbstatus
    std::int64_t max_age_s = 120;  // --smb-max-age
    // Set by the first read of a saved document: a document that cannot be
    // used ends that first scan with status 1, and is smb_unavailable later.
    mutable bool file_checked = false;
};

struct ScanOptions;
// Called when the walk has ended, before the findings are counted: joins
// the server's evidence to the scan (src/evidence/, set by the driver).
using EvidenceHook = void (*)(platform::Host& host, const ScanOptions& options, scan::Scan& scan);

struct ScanOptions {
    bool enabled = false;       // --scan
    bool follow = false;        // --follow: symbolic links to directories are walked
    bool require_idle = false;  // --require-idle: locks held and users logged in are warnings
    bool one_application = false;  // --one-application: every PATH is one application's
    bool prometheus = false;    // --prometheus[=FILE]
    std::string prometheus_file;  // empty: standard output
    bool locks = false;         // --locks: one line per lock
    scan::LockListFormat lock_format;  // --columns, --no-headings, --raw
    bool samba = false;         // --check-samba: the Samba settings audit's findings join the scan's
    std::string samba_config;   // --check-samba=SMB.CONF; empty: testparm's default configuration
    std::int64_t rescan_ms = default_rescan_ms;  // --rescan: how often a repeated scan walks the trees whole
    SmbRequest smb;
    EvidenceHook evidence = nullptr;
};

// A printer of a finished scan (src/report/scan_*.cpp); the driver chooses them.
using ScanPrinter = void (*)(const scan::Scan& scan, TextOut& out);

struct ScanPrinters {
    ScanPrinter out;         // to standard output
    ScanPrinter exposition;  // to the exposition file that --prometheus=FILE names
};

// Scans the trees that the file arguments name (the current directory
// when there are none), writes the exposition file when one is named, then
// has printers.out write to out.  Returns the exit status: 0 nothing
// above info, 3 a warning, 2 an error, 1 the exposition file refused or not
// written.  With log (--log), err also gets the scan's summary line and
// its findings, one line each with its syslog priority (scan/log.h).
int run_scan(platform::Host& host, const ScanOptions& options, int codepage, const std::vector<std::string>& paths,
             const ScanPrinters& printers, TextOut& out, std::FILE* err, bool log = false);

// The alert age of a repeated scan without --alert-age.
constexpr std::int64_t default_scan_alert_ms = 30 * 60 * 1000;

// The repeated scan: the scan of run_scan every interval_ms on clock, the
// exposition (with the locks' ages) written by exposition to options.prometheus_file
// atomically when it changes (and once a minute when it does not: see
// exposition_file.cpp), nothing on standard output.  Ages count from the
// scan that first saw a lock.  Runs until the clock says stop, then
// returns 0; returns 1 at once when the exposition file is refused.  A
// file not written is said on err once until it is written again.  With
// log (--log), err gets the first scan's summary line and findings, then
// one line for each change a scan finds (a lock taken, released or become
// stale, a lock file found or gone, a finding that comes or goes), each
// with its syslog priority, and nothing while nothing changes.
int run_scan_watch(platform::Host& host, const ScanOptions& options, std::int64_t interval_ms, std::int64_t alert_ms,
                   int codepage, const std::vector<std::string>& paths, ScanPrinter exposition, watch::Clock& clock,
                   std::FILE* err, bool log = false);

// The printers of the repeated list of locks: the whole list first, then
// each change, a scan whose lock_list holds the locks that went, then those
// that came, lock_marks saying which.
struct LockPrinters {
    ScanPrinter list;
    ScanPrinter change;
};

// --locks --watch: the list once, then the trees scanned again every
// interval_ms on clock and each change written, nothing when nothing
// changed.  A lock file not read to its end keeps the locks of the last
// read that reached its end, and is said on err once until it is read to
// its end again.  Runs until the clock says stop, then returns 0.
int run_locks_watch(platform::Host& host, const ScanOptions& options, std::int64_t interval_ms, int codepage,
                    const std::vector<std::string>& paths, const LockPrinters& printers, watch::Clock& clock,
                    TextOut& out, std::FILE* err);

}  // namespace korvane
