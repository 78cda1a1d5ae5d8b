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
#include "scan/list_ages.h"
#include "scan/scan.h"
#include "scan/trees.h"
#include "watch/clock.h"

namespace korvane {

using scan::Ref;
using scan::compare_id;

namespace {

// One scan's locks kept to the next: the scan's own list (and the locks
// kept of lock files not read to their end, added to it), its lock files'
// paths, the places in it of the locks told apart in the identities' order,
// and since when each has been seen: 20 bytes a lock.
struct Kept {
    scan::LockList list;
    std::vector<std::string> paths;  // by a place's file
    std::vector<std::uint32_t> dir_lengths;
    std::vector<std::uint32_t> order;       // places in list, in the identities' order
    std::vector<std::int64_t> first_seen;   // by place in list; -1: in the first list, since when not known
    Ref ref(std::uint32_t i) const {
        const std::uint32_t file = list.file(i);
        return Ref{&list, i, &paths[file], dir_lengths[file]};
    }
};

// The locks that went (first) and those that came, as a scan for the printer.
scan::Scan change_of(const scan::Scan& like, const std::vector<Ref>& gone, const std::vector<Ref>& came,
                     const std::vector<std::int64_t>& gone_ages, const std::vector<std::int64_t>& came_ages) {
    scan::Scan c;
    c.codepage = like.codepage;
    c.lock_format = like.lock_format;
    c.lock_format.headings = false;
    std::vector<const std::string*> paths;
    for (const std::vector<Ref>* list : {&gone, &came}) {
        const std::vector<std::int64_t>& ages = list == &gone ? gone_ages : came_ages;
        for (std::size_t i = 0; i < list->size(); ++i) {
            const Ref& h = (*list)[i];
            auto at = std::find_if(paths.begin(), paths.end(), [&](const std::string* p) { return *p == *h.path; });
            if (at == paths.end()) {
                paths.push_back(h.path);
                c.locks.emplace_back();
                c.locks.back().path = *h.path;
                c.locks.back().directory_length = h.dir_length;
                at = paths.end() - 1;
            }
            c.lock_list.add_copy(static_cast<std::uint32_t>(at - paths.begin()), *h.list, h.fact());
            c.lock_list.ages.push_back(ages[i]);
            c.lock_marks.push_back(list == &gone ? '-' : '+');
        }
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
    Kept last;
    std::set<std::string> failing;
    bool first = true;
    while (!clock.stop_requested()) {
        scan::Scan now;
        now.collect_locks = true;
        now.lock_format = options.lock_format;
        scan_trees(host, options, codepage, paths, nullptr, now);
        const std::int64_t at = clock.steady_ms();
        if (first) printers.list(now, out);
        // This scan's locks of lock files read to their end; a lock file not
        // read to its end keeps what it held.
        Kept next;
        for (const scan::LockSummary& l : now.locks) {
            next.paths.push_back(l.path);
            next.dir_lengths.push_back(l.directory_length);
        }
        next.list = std::move(now.lock_list);
        now.lock_list.clear();
        next.order.reserve(next.list.size());
        for (std::uint32_t i = 0; i < next.list.size(); ++i)
            if (now.locks[next.list.file(i)].complete) next.order.push_back(i);
        // Each lock file of the last scan: its place in this one when this
        // one did not read it to its end, else -1.
        std::vector<std::ptrdiff_t> carried(last.paths.size(), -1);
        for (std::size_t f = 0; f < last.paths.size(); ++f) {
            const auto in = std::find_if(now.locks.begin(), now.locks.end(), [&](const scan::LockSummary& l) {
                return !l.complete && l.path == last.paths[f];
            });
            if (in != now.locks.end()) carried[f] = in - now.locks.begin();
        }
        for (const std::uint32_t i : last.order) {
            const std::ptrdiff_t in = carried[last.list.file(i)];
            if (in < 0) continue;
            next.list.add_copy(static_cast<std::uint32_t>(in), last.list, last.list.facts[i]);
            next.order.push_back(static_cast<std::uint32_t>(next.list.size() - 1));
        }
        std::stable_sort(next.order.begin(), next.order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return compare_id(next.ref(a), next.ref(b)) < 0; });
        next.first_seen.assign(next.list.size(), -1);
        std::vector<Ref> gone, came;
        std::vector<std::int64_t> gone_ages, came_ages;
        const auto age = [&](std::int64_t first_seen) { return first_seen < 0 ? std::int64_t{-1} : at - first_seen; };
        std::size_t i = 0;
        for (const std::uint32_t h : next.order) {
            const Ref r = next.ref(h);
            while (i < last.order.size() && compare_id(last.ref(last.order[i]), r) < 0) {
                gone.push_back(last.ref(last.order[i]));
                gone_ages.push_back(age(last.first_seen[last.order[i++]]));
            }
            if (i < last.order.size() && compare_id(r, last.ref(last.order[i])) == 0) {
                next.first_seen[h] = last.first_seen[last.order[i++]];
            } else if (!first) {
                next.first_seen[h] = at;
                came.push_back(r);
                came_ages.push_back(0);
            }
        }
        while (i < last.order.size()) {
            gone.push_back(last.ref(last.order[i]));
            gone_ages.push_back(age(last.first_seen[last.order[i++]]));
        }
        if (!first && (!gone.empty() || !came.empty())) {
            // Each by directory, table and session, as the list is.
            const auto by_place = [](const std::pair<Ref, std::int64_t>& x, const std::pair<Ref, std::int64_t>& y) {
                const Ref& a = x.first;
                const Ref& b = y.first;
                const int dir = a.path->compare(0, a.dir_length, *b.path, 0, b.dir_length);
                if (dir != 0) return dir < 0;
                const int table = a.list->table(a.fact()).compare(b.list->table(b.fact()));
                if (table != 0) return table < 0;
                return a.list->place(a.fact()).session < b.list->place(b.fact()).session;
            };
            for (auto pair : {std::make_pair(&gone, &gone_ages), std::make_pair(&came, &came_ages)}) {
                std::vector<std::pair<Ref, std::int64_t>> both;
                for (std::size_t k = 0; k < pair.first->size(); ++k)
                    both.emplace_back((*pair.first)[k], (*pair.second)[k]);
                std::stable_sort(both.begin(), both.end(), by_place);
                pair.first->clear();
                pair.second->clear();
                for (const auto& b : both) {
                    pair.first->push_back(b.first);
                    pair.second->push_back(b.second);
                }
            }
            printers.change(change_of(now, gone, came, gone_ages, came_ages), out);
        }
        out.flush();
        if (!out.ok()) break;
        say_incomplete(now, failing, err);
        last = std::move(next);
        first = false;
        platform::inputs_compared(host);  // standard error's hold lets go
        if (clock.stop_requested()) break;
        clock.sleep_ms(interval_ms);
    }
    return status_complete;
}

}  // namespace korvane
