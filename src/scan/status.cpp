// The statuses: a scan's, from the severities of its findings, and a list
// of locks', which says on standard error what it could not read.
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
namespace scan_walk {

int scan_status(const scan::Scan& s) {
    int status = status_complete;
    scan::for_each_finding(s, [&](const scan::Finding& f) {
        if (f.severity == scan::Severity::error) status = 2;
        if (f.severity == scan::Severity::warning && status == status_complete) status = 3;
    });
    return status;
}

// A list of locks says on err each directory that could not be read (status
// 3, as the scan's warning gives) and each lock file that was not read to
// its end (status 2 then, the stronger).  Other findings are the scan's.
int lock_list_status(const scan::Scan& s, std::FILE* err) {
    int status = status_complete;
    static const std::string unreadable_prefix = "unable to read the directory: ";
    for (const scan::Finding& f : s.findings) {
        if (f.code != Code::unreadable_directory) continue;
        status = 3;
        std::string why = f.message;
        if (why.compare(0, unreadable_prefix.size(), unreadable_prefix) == 0) why.erase(0, unreadable_prefix.size());
        const std::string line = "korvane: " + (f.paths.empty() ? std::string() : f.paths[0]) + ": " + why;
        std::fprintf(err, "%s\n", escape_controls(line).c_str());
    }
    for (const scan::LockSummary& l : s.locks) {
        if (l.complete) continue;
        status = 2;
        std::string line = "korvane: " + l.path + ": not read to its end";
        if (l.failure) {
            line += ": " + l.failure->message;
            if (!l.failure->why.empty()) line += " (" + l.failure->why + ")";
        }
        std::fprintf(err, "%s\n", escape_controls(line).c_str());
    }
    return status;
}

}  // namespace scan_walk
}  // namespace korvane
