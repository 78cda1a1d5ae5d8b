// The repeated list of locks: the trees scanned again and again, each
// scan's locks told from the last one's by their identity (lock file,
// table, session, slot, kind and what), the changes handed to a printer.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/control_bytes.h"
#include "common/program_exit.h"
#include "common/text_out.h"
#include "scan/scan.h"
#include "scan/trees.h"
#include "watch/clock.h"

namespace korvane {

namespace {

// A lock of one scan, with what it needs past that scan.
struct Held {
    std::string path;  // the lock file's host path
    std::uint32_t directory_length = 0;
    scan::LockFact fact;
    std::int64_t first_seen_ms = -1;  // -1: in the first list, since when not known

    auto key() const {
        return std::tie(path, fact.table, fact.session, fact.slot, fact.kind, fact.what);
    }
    bool operator<(const Held& o) const { return key() < o.key(); }
};

std::vector<Held> held_of(const scan::Scan& s) {
    std::vector<Held> held;
    held.reserve(s.lock_list.size());
    for (const scan::LockFact& f : s.lock_list) {
        const scan::LockSummary& l = s.locks[f.file];
        if (!l.complete) continue;
        held.push_back(Held{l.path, l.directory_length, f, -1});
    }
    return held;
}

// The locks that went (first) and those that came, as a scan for the printer.
scan::Scan change_of(const scan::Scan& like, const std::vector<Held>& gone, const std::vector<Held>& came) {
    scan::Scan c;
    c.codepage = like.codepage;
    c.lock_format = like.lock_format;
    c.lock_format.headings = false;
    std::vector<std::string> paths;
    for (const std::vector<Held>* list : {&gone, &came})
        for (const Held& h : *list) {
            auto at = std::find(paths.begin(), paths.end(), h.path);
            if (at == paths.end()) {
                paths.push_back(h.path);
                c.locks.emplace_back();
                c.locks.back().path = h.path;
                c.locks.back().directory_length = h.directory_length;
                at = paths.end() - 1;
            }
            c.lock_list.push_back(h.fact);
            c.lock_list.back().file = static_cast<std::uint32_t>(at - paths.begin());
            c.lock_marks.push_back(list == &gone ? '-' : '+');
        }
    return c;
}

// Says each lock file newly not read to its end; keeps which are.
void say_incomplete(const scan::Scan& s, std::set<std::string>& failing, std::FILE* err) {
    std::set<std::string> now;
    for (const scan::LockSummary& l : s.locks) {
        if (l.complete) continue;
        now.insert(l.path);
        if (failing.count(l.path)) continue;
        std::string line = "korvane: " + l.path + ": not read to its end";
        if (l.failure) line += ": " + l.failure->message;
        std::fprintf(err, "%s\n", escape_controls(line).c_str());
    }
    std::fflush(err);
    failing = std::move(now);
}

}  // namespace

int run_locks_watch(platform::Host& host, const ScanOptions& options, std::int64_t interval_ms, int codepage,
                    const std::vector<std::string>& paths, const LockPrinters& printers, watch::Clock& clock,
                    TextOut& out, std::FILE* err) {
    std::vector<Held> last;
    std::set<std::string> failing;
    bool first = true;
    while (!clock.stop_requested()) {
        scan::Scan now;
        now.collect_locks = true;
        now.lock_format = options.lock_format;
        scan_trees(host, options, codepage, paths, nullptr, now);
        const std::int64_t at = clock.steady_ms();
        std::vector<Held> held = held_of(now);
        // A lock file not read to its end keeps what it held.
        for (const Held& h : last)
            if (std::any_of(now.locks.begin(), now.locks.end(),
                            [&](const scan::LockSummary& l) { return !l.complete && l.path == h.path; }))
                held.push_back(h);
        std::sort(held.begin(), held.end());
        std::vector<Held> gone, came;
        std::size_t i = 0;
        for (Held& h : held) {
            while (i < last.size() && last[i] < h) gone.push_back(last[i++]);
            if (i < last.size() && !(h < last[i])) {
                h.first_seen_ms = last[i++].first_seen_ms;
            } else if (!first) {
                h.first_seen_ms = at;
                came.push_back(h);
            }
            h.fact.age_ms = h.first_seen_ms < 0 ? -1 : at - h.first_seen_ms;
        }
        while (i < last.size()) gone.push_back(last[i++]);
        for (Held& h : gone) h.fact.age_ms = h.first_seen_ms < 0 ? -1 : at - h.first_seen_ms;
        for (Held& h : came) h.fact.age_ms = 0;
        if (first) {
            printers.list(now, out);
        } else if (!gone.empty() || !came.empty()) {
            // Each by directory, table and session, as the list is.
            const auto by_place = [](const Held& a, const Held& b) {
                const int dir = a.path.compare(0, a.directory_length, b.path, 0, b.directory_length);
                if (dir != 0) return dir < 0;
                return std::tie(a.fact.table, a.fact.session) < std::tie(b.fact.table, b.fact.session);
            };
            std::stable_sort(gone.begin(), gone.end(), by_place);
            std::stable_sort(came.begin(), came.end(), by_place);
            printers.change(change_of(now, gone, came), out);
        }
        out.flush();
        if (!out.ok()) break;
        say_incomplete(now, failing, err);
        last = std::move(held);
        first = false;
        platform::inputs_compared(host);  // standard error's hold lets go
        if (clock.stop_requested()) break;
        clock.sleep_ms(interval_ms);
    }
    return status_complete;
}

}  // namespace korvane
