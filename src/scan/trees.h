// One scan of the trees that paths name (the current directory when none),
// shared by the scan's runs (walk.cpp) and the repeated list of locks
// (locks_watch.cpp).
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "scan/ages.h"
#include "scan/facts.h"
#include "scan/scan.h"

namespace korvane {

// ages: a repeated scan's, or null.
void scan_trees(platform::Host& host, const ScanOptions& options, int codepage, const std::vector<std::string>& paths,
                scan::AgeBook* ages, scan::Scan& result);

}  // namespace korvane
