// One scan of the trees that paths name (the current directory when none),
// shared by the scan's runs (walk.cpp, scan_watch.cpp) and the repeated list of locks
// (locks_watch.cpp).
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "scan/ages.h"
#include "scan/facts.h"
#include "scan/memory.h"
#include "scan/scan.h"

namespace korvane {

// ages: a repeated scan's, or null.  With keep, what the scan finds is
// kept there for the next; with last (the scan before's keep) and
// must_read too, the directories the last scan kept are taken from it,
// except those must_read names, which are read again (the trees are not
// walked: a directory that held nothing of Paradox's is found only by a
// scan without last).  quiet says that must_read names no directory:
// then, when the last scan read every lock file to its end, result is that
// scan with its ages renewed.
void scan_trees(platform::Host& host, const ScanOptions& options, int codepage, const std::vector<std::string>& paths,
                scan::AgeBook* ages, scan::Scan& result, scan::ScanMemory* keep = nullptr,
                scan::ScanMemory* last = nullptr, const scan::MustRead* must_read = nullptr, bool quiet = false);

}  // namespace korvane
