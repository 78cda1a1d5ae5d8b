// The repeated scan (--scan with --interval): a scan every interval, read
// again only where change notifications say, its findings' changes in the
// log, and its exposition file renewed.
#include "scan/scan.h"
#include "scan/walker.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockfile/blockfile.h"
#include "common/codepage.h"
#include "common/control_bytes.h"
#include "common/dos_text.h"
#include "common/hex.h"
#include "common/program_exit.h"
#include "common/sha256.h"
#include "common/text_out.h"
#include "formats/formats.h"
#include "formats/host_neighbours.h"
#include "model/lock_text.h"
#include "model/reader.h"
#include "netfile/netfile.h"
#include "recordfile/recordfile.h"
#include "samba/audit.h"
#include "scan/ages.h"
#include "scan/byte_log.h"
#include "scan/log.h"
#include "scan/memory.h"
#include "scan/facts.h"
#include "scan/texts.h"
#include "scan/trees.h"
#include "watch/changes.h"
#include "watch/clock.h"
#include "watch/snapshot.h"
#include "watch/watch.h"

namespace korvane {

using namespace scan_walk;

int run_scan_watch(platform::Host& host, const ScanOptions& options, std::int64_t interval_ms, std::int64_t alert_ms,
                   int codepage, const std::vector<std::string>& paths, ScanPrinter exposition, watch::Clock& clock,
                   std::FILE* err, bool log) {
    const std::string& name = options.prometheus_file;
    std::string file;  // its host path
    if (!exposition_path(host, name, file, err)) return status_help;
    std::string lines;  // the log's, of one scan
    AgeBook ages(clock, alert_ms, log ? &lines : nullptr);
    scan::FindingBook findings;
    bool first = true;
    bool failing = false;
    WrittenExposition last_written;
    // Its failures are errors in the log, and its recovery is information.
    const char* const error_mark = log ? watch::log_error : "";
    const char* const info_mark = log ? watch::log_info : "";
    // With change notifications, a scan reads again only the directories
    // that changed (or cannot be watched), and walks the trees whole only
    // every options.rescan_ms; without them, every scan is a whole walk.
    watch::Changes changes(clock, err, log ? watch::log_warning : "");
    scan::ScanMemory memories[2];
    scan::ScanMemory* last = &memories[0];
    scan::ScanMemory* keep = &memories[1];
    const scan::MustRead must_read = [&changes](const std::string& dir) { return changes.must_read(dir); };
    std::int64_t next_walk = clock.steady_ms();
    while (!clock.stop_requested()) {
        {
            // Each scan's summaries live for that scan only, and those it
            // did not read again came from the scan before.
            scan::Scan result;
            result.ages = true;
            result.alert_ms = alert_ms;
            ages.begin_scan();
            // Each input this scan opens is compared with the file as it is now.
            platform::forget_inputs(host);
            platform::guard_path(host, file, name);
            const bool whole = !changes.notified() || clock.steady_ms() >= next_walk;
            if (whole) next_walk = clock.steady_ms() + options.rescan_ms;
            if (changes.notified()) {
                scan_trees(host, options, codepage, paths, &ages, result, keep, whole ? nullptr : last, &must_read,
                           changes.quiet());
                changes.forget();
            } else {
                scan_trees(host, options, codepage, paths, &ages, result);
            }
            ages.end_scan();
            if (log) {
                lines += findings.changes(result, first);
                first = false;
                std::fwrite(lines.data(), 1, lines.size(), err);
                lines.clear();
            }
            // The file is judged again every time: a link made meanwhile is
            // refused as it would be at the start.
            std::string reason;
            const std::string why = refusal(file);
            const bool written =
                why.empty() && renew_exposition(host, result, exposition, name, file, clock.steady_ms(), last_written, reason);
            if (!written) last_written = WrittenExposition();
            if (!written && !failing)
                std::fprintf(err, "%skorvane: %s %s: %s (tried again every interval)\n", error_mark,
                             why.empty() ? "error writing" : "refusing to write", escape_controls(name).c_str(),
                             why.empty() ? reason.c_str() : why.c_str());
            if (written && failing)
                std::fprintf(err, "%skorvane: %s written again\n", info_mark, escape_controls(name).c_str());
            failing = !written;
            std::fflush(err);
            if (changes.notified()) {
                keep_scan(result, *keep);
                std::swap(keep, last);
                // Every directory that holds a Paradox file, and those of the
                // network control files the lock files name, after a walk or
                // a scan that read any again (a watch that ended is added anew).
                if (whole || last->read_again > 0) {
                    for (const scan::DirRecord& r : last->dirs)
                        if (r.paradox) changes.watch(r.dir);
                    for (const scan::KeptLock& k : last->kept)
                        if (!k.net_host_dir.empty()) changes.watch(k.net_host_dir);
                }
            }
        }
        platform::inputs_compared(host);  // standard error's hold lets go
        if (clock.stop_requested()) break;
        changes.wait_until(clock.steady_ms() + interval_ms, false);
    }
    return status_complete;
}

}  // namespace korvane
