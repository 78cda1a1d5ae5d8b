// The Samba settings audit's findings joined to a scan's (--check-samba).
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

// The Samba settings audit's findings among the scan's: each share's, or
// the one warning that the settings could not be read.  The scan's roots
// are Paradox data in the shares they lie in.
void add_samba_findings(const ScanOptions& options, scan::Scan& s) {
    samba::Audit audit;
    samba::check_samba(options.samba_config, s.roots, audit);
    s.samba_checked = true;
    if (!audit.read) {
        std::vector<std::string> paths;
        if (!options.samba_config.empty()) paths.push_back(options.samba_config);
        s.findings.push_back(scan::Finding{Code::samba_config_unreadable,
                                           scan::code_severity(Code::samba_config_unreadable, false),
                                           "the Samba settings could not be read: " + audit.error, -1, -1,
                                           std::move(paths), nullptr});
    }
    for (samba::Finding& f : audit.findings) {
        const Code code = scan::scan_code(f.code);
        std::vector<std::string> paths{f.path};
        std::string message = samba::finding_text(f);
        s.findings.push_back(scan::Finding{code, scan::code_severity(code, false), std::move(message), -1, -1,
                                           std::move(paths), std::make_shared<const samba::Finding>(std::move(f))});
    }
    s.samba_shares = std::move(audit.shares);
    s.status = scan_status(s);
}

}  // namespace scan_walk
}  // namespace korvane
