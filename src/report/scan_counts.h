// What the scan's printers share: the totals over a finished scan, and a
// small text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/civil_date.h"
#include "common/hex.h"
#include "scan/facts.h"

namespace korvane {
namespace scan {
namespace printing {

// ---- Counts ----------------------------------------------------------------

// A lock file whose users could not be read is not judged: none of its
// locks can be told stale or not.  stale counts the stale locks of the lock
// files judged only, so it is the whole count only when not_judged is 0,
// and a lower bound otherwise.
struct Totals {
    std::uint64_t locks = 0;
    std::uint64_t stale = 0;
    std::uint64_t not_judged = 0;  // lock files
    std::uint64_t incomplete = 0;
    std::uint64_t by_severity[3] = {0, 0, 0};
    std::uint64_t by_code[code_count] = {};
};

inline Totals totals(const Scan& s) {
    Totals t;
    for (const LockSummary& l : s.locks) {
        t.locks += l.locks;
        if (l.stale_known())
            t.stale += l.stale_count;
        else
            ++t.not_judged;
        if (!l.complete) ++t.incomplete;
    }
    for_each_finding(s, [&](const Finding& f) {
        ++t.by_severity[static_cast<int>(f.severity)];
        ++t.by_code[static_cast<std::size_t>(f.code)];
    });
    return t;
}

inline std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The stale locks as the text says them: "2 stale locks" when every lock
// file was judged; "at least 2 stale locks, 1 lock file not judged" when
// some were not; "stale locks not known, 3 lock files not judged" when
// the lock files judged hold none (a lower bound of 0 says nothing).
inline std::string stale_text(const Totals& t, const char* one, const char* many) {
    if (t.not_judged == 0) return plural(t.stale, one, many);
    const std::string unjudged = plural(t.not_judged, "lock file", "lock files") + " not judged";
    if (t.stale == 0) return std::string(many) + " not known, " + unjudged;
    return "at least " + plural(t.stale, one, many) + ", " + unjudged;
}

// The part of a path below a directory ("a/X.DB" below "/srv"), or the
// whole path when it is not below it.
inline std::string_view below(const std::string& path, const std::string& dir) {
    if (path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/')
        return std::string_view(path).substr(dir.size() + 1);
    return path;
}

}  // namespace printing
}  // namespace scan
}  // namespace korvane
