// What the scan's printers share: the totals over a finished scan, and a
// small text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/hex.h"
#include "scan/facts.h"

namespace korvane {
namespace scan {
namespace printing {

// ---- Counts ----------------------------------------------------------------

struct Totals {
    std::uint64_t locks = 0;
    std::uint64_t stale = 0;
    std::uint64_t incomplete = 0;
    std::uint64_t by_severity[3] = {0, 0, 0};
    std::uint64_t by_code[code_count] = {};
};

inline Totals totals(const Scan& s) {
    Totals t;
    for (const LockSummary& l : s.locks) {
        t.locks += l.locks;
        t.stale += l.stale_count;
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

// A time in seconds since 1970 as ISO 8601 in UTC ("2026-12-21T10:36:34Z").
inline std::string utc_text(std::int64_t t) {
    std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    const std::int64_t secs = t - days * 86400;
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return buf;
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
