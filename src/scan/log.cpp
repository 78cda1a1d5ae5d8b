/*
 * Turns a finished scan into journal lines, each opening with its priority and ending in a
 * newline. The single-scan path writes the summary and then the findings in the order
 * for_each_finding visits them. The repeated path goes through FindingBook, which compares each
 * scan's findings with those remembered from the call before and writes just the differences. Its
 * calls must therefore follow the order of the scans, since each one replaces the memory that the
 * next is compared with.
 */
#include "scan/log.h"

#include <cstdint>
#include <set>

#include "common/control_bytes.h"
#include "scan/texts.h"
#include "watch/events.h"

namespace korvane {
namespace scan {

namespace {

std::string count(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The finding's paths, joined by ", ", escaped.
std::string paths_text(const Scan& scan, const Finding& f) {
    std::string s;
    for (const std::string* p : finding_paths(scan, f)) {
        if (!s.empty()) s += ", ";
        append_escaped(s, *p);
    }
    return s;
}

}  // namespace

const char* log_priority(Severity severity) {
    switch (severity) {
        case Severity::error: return watch::log_error;
        case Severity::warning: return watch::log_warning;
        case Severity::info: return watch::log_info;
    }
    return watch::log_info;
}

std::string summary_log_line(const Scan& scan) {
    std::uint64_t locks = 0, stale = 0, incomplete = 0, users = 0, not_judged = 0;
    for (const LockSummary& l : scan.locks) {
        locks += l.locks;
        if (l.stale_known())
            stale += l.stale_count;
        else
            ++not_judged;
        if (!l.complete) ++incomplete;
    }
    // A lock file whose users were not read adds no zero to the stale count.
    std::string stale_part = std::to_string(stale) + " stale";
    // With one file not judged, a stale sum of 0 gives "stale not known (1 lock file not judged)",
    // and a sum of 2 gives "at least 2 stale (1 lock file not judged)".
    if (not_judged) {
        const std::string unjudged = count(not_judged, "lock file", "lock files") + " not judged";
        stale_part = stale == 0 ? "stale not known (" + unjudged + ")"
                                       : "at least " + stale_part + " (" + unjudged + ")";
    }
    for (const NetSummary& n : scan.nets) users += logged_in(n);
    // Indexed by the numeric value of Severity, so its values must stay within 0 to 2.
    std::uint64_t by_severity[3] = {0, 0, 0};
    for_each_finding(scan, [&](const Finding& f) { ++by_severity[static_cast<int>(f.severity)]; });
    std::string s = watch::log_info;
    s += "scan: " + count(scan.roots.size(), "tree", "trees") + ", " +
         count(scan.locks.size(), "lock file", "lock files") + ", " + count(locks, "lock", "locks") + ", " +
         stale_part + ", " + std::to_string(incomplete) + " incomplete, " +
         count(users, "user", "users") + " logged in; " +
         count(by_severity[static_cast<int>(Severity::error)], "error", "errors") + ", " +
         count(by_severity[static_cast<int>(Severity::warning)], "warning", "warnings") + ", " +
         std::to_string(by_severity[static_cast<int>(Severity::info)]) + " info\n";
    return s;
}

std::string finding_log_line(const Scan& scan, const Finding& f) {
    std::string s = log_priority(f.severity);
    s += code_name(f.code);
    s += ": ";
    append_escaped(s, f.message);
    const std::string paths = paths_text(scan, f);
    if (!paths.empty()) s += ": " + paths;
    s += '\n';
    return s;
}

std::string scan_log(const Scan& scan) {
    std::string s = summary_log_line(scan);
    for_each_finding(scan, [&](const Finding& f) { s += finding_log_line(scan, f); });
    return s;
}

std::string FindingBook::changes(const Scan& scan, bool first) {
    std::string lines = first ? summary_log_line(scan) : std::string();
    std::set<std::string> torn;  // the lock files not read to their end
    for (const LockSummary& l : scan.locks)
        if (!l.complete) torn.insert(l.path);
    std::map<std::string, Known> now;
    for_each_finding(scan, [&](const Finding& f) {
        const std::string paths = paths_text(scan, f);
        // The message is not part of the key: a finding whose wording alone changes counts as the
        // same one and gives no new line.
        std::string key = std::string(code_name(f.code)) + '\n' + paths;
        if (now.count(key)) return;
        const std::string* lock = f.lock >= 0 ? &scan.locks[static_cast<std::size_t>(f.lock)].path : nullptr;
        // A partial read proves nothing new about this file, so the finding is neither said nor
        // stored here; the loop below carries over what was known before.
        if (!first && lock && f.code != Code::lock_file_incomplete && torn.count(*lock)) return;
        if (first || !last_.count(key)) lines += finding_log_line(scan, f);
        // The key is moved away here, so the lookup in last_ has to come first. The cleared text
        // is built now because the finding itself is gone by the time it is needed.
        now.emplace(std::move(key), Known{std::string(code_name(f.code)) + " cleared" + (paths.empty() ? "" : ": " + paths),
                                          lock ? *lock : std::string()});
    });
    for (auto& was : last_) {
        if (now.count(was.first)) continue;
        // Missing from a partial read does not mean cleared: the entry is kept silently until a
        // complete read settles it.
        if (!was.second.lock_file.empty() && torn.count(was.second.lock_file)) {
            now.insert(std::move(was));
            continue;
        }
        lines += std::string(watch::log_info) + was.second.cleared + '\n';
    }
    last_ = std::move(now);
    return lines;
}

}  // namespace scan
}  // namespace korvane
