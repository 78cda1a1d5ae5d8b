// The list of locks' compact store: texts and places kept once, each lock
// in 16 bytes.
#include <algorithm>
#include <functional>
#include <string>

#include "common/program_exit.h"
#include "scan/facts.h"
#include "scan/list_ages.h"

namespace korvane {
namespace scan {

namespace {

// Mixes the fields in turn and folds the high bits into the low ones at the end, because place_of
// masks off everything but the low bits. Places that compare equal must hash alike, or one place
// would be stored twice.
std::size_t hash_place(const LockPlace& p) {
    std::uint64_t h = p.file;
    h = h * 0x9E3779B97F4A7C15ull + p.table;
    h = h * 0x9E3779B97F4A7C15ull + p.user;
    // Both are narrowed to 16 bits before they are widened: a slot of -1 becomes 0xFFFF and leaves
    // the session's half alone, where sign extension would overwrite it.
    h = h * 0x9E3779B97F4A7C15ull + (static_cast<std::uint32_t>(static_cast<std::uint16_t>(p.session)) << 16 |
                                     static_cast<std::uint16_t>(p.slot));
    h = h * 0x9E3779B97F4A7C15ull + (p.user_known ? 1u : 0u);
    return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace

// place_slots_ and last_place_ refer to elements of places, so they are reset with it; a has_last_
// left set would make place_of read from an emptied store.
void LockList::clear() {
    facts.clear();
    places.clear();
    texts.clear();
    ages.clear();
    runs.clear();
    place_slots_.clear();
    has_last_ = false;
}

// Finds the index of p in places, adding p if it is new. place_slots_ is a hash table with linear
// probing that holds index + 1, so that 0 can mean a free slot.
std::uint32_t LockList::place_of(const LockPlace& p) {
    // Locks come in runs of one place: the last one first.
    if (has_last_ && places[last_place_] == p) return last_place_;
    // Keeps the table at most half full, so a probe always meets a free slot and ends. With 64
    // slots, the call that finds 32 places stored doubles it to 128, since 33 * 2 > 64. Sizes stay
    // powers of two, as the mask needs.
    if ((places.size() + 1) * 2 > place_slots_.size()) {
        place_slots_.assign(std::max<std::size_t>(64, place_slots_.size() * 2), 0);
        const std::size_t mask = place_slots_.size() - 1;
        for (std::uint32_t id = 0; id < places.size(); ++id) {
            std::size_t i = hash_place(places[id]) & mask;
            while (place_slots_[i] != 0) i = (i + 1) & mask;
            // The stored places are all different, so rehashing looks for a free slot without
            // comparing them.
            place_slots_[i] = id + 1;
        }
    }
    const std::size_t mask = place_slots_.size() - 1;
    std::size_t i = hash_place(p) & mask;
    while (place_slots_[i] != 0 && !(places[place_slots_[i] - 1] == p)) i = (i + 1) & mask;
    if (place_slots_[i] == 0) {
        // Only a new place can hit the limit; one already stored is still found when places is
        // full.
        if (places.size() >= max_lock_places)
            throw ProgramExit{status_damaged, "more locks than a list of locks holds (" +
                                                  std::to_string(max_lock_places) + " holders and tables)"};
        place_slots_[i] = static_cast<std::uint32_t>(places.size()) + 1;
        places.push_back(p);
    }
    last_place_ = place_slots_[i] - 1;
    has_last_ = true;
    return last_place_;
}

LockFact& LockList::add(std::uint32_t file, std::string_view table, std::string_view user, bool user_known, Kind kind,
                        Stale stale, std::int16_t session, std::int16_t slot) {
    // Checked before any text or place is stored, so a refused lock leaves the list as it was.
    if (facts.size() >= max_listed_locks)
        throw ProgramExit{status_damaged, "more locks than a list of locks holds (" +
                                              std::to_string(max_listed_locks) + ")"};
    LockPlace p;
    p.file = file;
    p.table = texts.intern(table);
    // The text given for an unknown user is dropped, so it cannot split otherwise equal locks into
    // several places.
    p.user = user_known ? texts.intern(user) : 0;
    p.session = session;
    p.slot = slot;
    p.user_known = user_known;
    const std::uint32_t at = place_of(p);
    facts.emplace_back();
    LockFact& f = facts.back();
    f.set(at, kind, stale, true);
    return f;
}

// Cuts the facts into runs of one file and table, orders each run by session in place, then orders
// only the runs by rank. Ages go by a fact's index and are not moved along, so they must be set
// after sorting. Facts added later belong to no run, and in_order passes over them until the next
// sort.
void LockList::sort(const std::function<std::uint64_t(const LockPlace&)>& rank) {
    runs.clear();
    std::vector<std::uint64_t> key(places.size());
    for (std::size_t i = 0; i < places.size(); ++i) key[i] = rank(places[i]);
    const auto session = [&](const LockFact& a, const LockFact& b) {
        return places[a.place()].session < places[b.place()].session;
    };
    std::size_t begin = 0;
    // Goes one past the last fact to close the final run. Facts of tables A, A, B, A in one file
    // give the runs [0,2), [2,3) and [3,4).
    for (std::size_t i = 1; i <= facts.size(); ++i) {
        if (i < facts.size()) {
            const LockPlace& a = places[facts[i - 1].place()];
            const LockPlace& b = places[facts[i].place()];
            if (a.file == b.file && a.table == b.table) continue;
        }
        const auto from = facts.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto to = facts.begin() + static_cast<std::ptrdiff_t>(i);
        if (!std::is_sorted(from, to, session)) std::stable_sort(from, to, session);
        // The run takes the rank of its first fact's place, so rank should depend on the file and
        // table, not on session or slot.
        runs.push_back(Run{key[facts[begin].place()], static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(i)});
        begin = i;
    }
    if (facts.empty()) runs.clear();
    std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.key < b.key; });
}

// Passes indexes into facts, not positions in the output. Before any sort there are no runs, and
// the facts come in the order they were added.
void LockList::in_order(const std::function<void(std::size_t)>& each) const {
    if (runs.empty()) {
        for (std::size_t i = 0; i < facts.size(); ++i) each(i);
        return;
    }
    // The runs of one rank, merged by session; of two facts of one
    // session, the earlier run's first (the walk's order).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> at;  // (next, end) of each run of a rank
    for (std::size_t r = 0; r < runs.size();) {
        std::size_t e = r + 1;
        while (e < runs.size() && runs[e].key == runs[r].key) ++e;
        if (e == r + 1) {
            for (std::uint32_t i = runs[r].begin; i < runs[r].end; ++i) each(i);
            r = e;
            continue;
        }
        at.clear();
        for (std::size_t k = r; k < e; ++k) at.emplace_back(runs[k].begin, runs[k].end);
        // A heap of the runs by their next fact's session, then their place among the runs.
        const auto later = [&](std::size_t a, std::size_t b) {
            const std::int16_t sa = places[facts[at[a].first].place()].session;
            const std::int16_t sb = places[facts[at[b].first].place()].session;
            return sa != sb ? sa > sb : a > b;
        };
        // The standard heap keeps its greatest element in front, so ordering by "later" brings out
        // the earliest. With sessions 1, 4, 4 in run [0,3) and 2, 4 in run [3,5), the indexes come
        // out as 0, 3, 1, 2, 4.
        std::vector<std::size_t> heap;
        for (std::size_t k = 0; k < at.size(); ++k) heap.push_back(k);
        std::make_heap(heap.begin(), heap.end(), later);
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), later);
            const std::size_t k = heap.back();
            // The heap's order reads at[k].first, so it may only advance while k is popped from
            // the heap; push_heap then puts k back under its new session.
            each(at[k].first++);
            if (at[k].first < at[k].second)
                std::push_heap(heap.begin(), heap.end(), later);
            else
                heap.pop_back();
        }
        r = e;
    }
}

std::string LockList::what(const LockFact& f) const {
    if (f.what_is_number()) return std::to_string(static_cast<std::int32_t>(f.what));
    return std::string(texts.text(f.what));
}

LockView LockList::view(std::size_t i) const {
    const LockFact& f = facts[i];
    const LockPlace& p = place(f);
    LockView v;
    v.file = p.file;
    v.table = texts.text(p.table);
    v.session = p.session;
    v.slot = p.slot;
    v.user = texts.text(p.user);
    v.user_known = p.user_known;
    v.kind = f.kind();
    v.what = what(f);
    v.stale = f.stale();
    v.age_ms = age_ms(i);
    return v;
}

}  // namespace scan
}  // namespace korvane

namespace korvane {
namespace scan {

namespace {

int compare_what(const Ref& a, const Ref& b) {
    const LockFact& fa = a.fact();
    const LockFact& fb = b.fact();
    // Text numbers belong to their own list, so the texts themselves are compared. Two numbers
    // also go by their digits, 10 before 9: by value, 9 < 10 would form a cycle with the text "5",
    // which lies between "10" and "9".
    if (!fa.what_is_number() && !fb.what_is_number())
        return a.list->texts.text(fa.what).compare(b.list->texts.text(fb.what));
    return a.list->what(fa).compare(b.list->what(fb));
}

}  // namespace

// The user and the stale mark are left out, so a lock whose user becomes known or which turns
// stale keeps its identity and its age.
int compare_id(const Ref& a, const Ref& b) {
    if (const int c = a.path->compare(*b.path)) return c;
    const LockFact& fa = a.fact();
    const LockFact& fb = b.fact();
    if (const int c = a.list->table(fa).compare(b.list->table(fb))) return c;
    const LockPlace& pa = a.list->place(fa);
    const LockPlace& pb = b.list->place(fb);
    if (pa.session != pb.session) return pa.session < pb.session ? -1 : 1;
    if (pa.slot != pb.slot) return pa.slot < pb.slot ? -1 : 1;
    if (fa.kind() != fb.kind()) return fa.kind() < fb.kind() ? -1 : 1;
    return compare_what(a, b);
}

// Text and place numbers mean nothing outside their own list, so the texts are looked up in from
// and stored anew here. The age is not copied; callers keep it themselves.
LockFact& LockList::add_copy(std::uint32_t file, const LockList& from, const LockFact& f) {
    const LockPlace& p = from.place(f);
    LockFact& l = add(file, from.texts.text(p.table), from.texts.text(p.user), p.user_known, f.kind(), f.stale(),
                      p.session, p.slot);
    if (f.what_is_number())
        l.set_number(static_cast<std::int32_t>(f.what));
    else
        set_what(l, from.texts.text(f.what));
    return l;
}

// Looks only at the last path, so the locks of one file must be added one after another, as update
// does by adding in the identities' order. Otherwise the path would be stored again.
void add_to(Book& b, const Ref& r, std::int64_t first_seen) {
    auto file = static_cast<std::uint32_t>(b.paths.size());
    if (!b.paths.empty() && b.paths.back() == *r.path) {
        file = file - 1;
    } else {
        b.paths.push_back(*r.path);
        b.dir_lengths.push_back(r.dir_length);
    }
    b.list.add_copy(file, *r.list, r.fact());
    b.first_seen.push_back(first_seen);
}

// The result points into the book and holds only while the book is neither changed nor replaced.
Ref ref_of(const Book& b, std::size_t i) {
    const std::uint32_t file = b.list.file(i);
    return Ref{&b.list, static_cast<std::uint32_t>(i), &b.paths[file], b.dir_lengths[file]};
}

void ListAges::update(Scan& s, std::int64_t now) {
    // This scan's locks in the identities' order, with those the book keeps
    // of lock files not read to their end.
    std::vector<Ref> held;
    held.reserve(s.lock_list.size());
    for (std::size_t i = 0; i < s.lock_list.size(); ++i) {
        const LockSummary& l = s.locks[s.lock_list.file(i)];
        held.push_back(Ref{&s.lock_list, static_cast<std::uint32_t>(i), &l.path, l.directory_length});
    }
    std::vector<std::string> incomplete;
    for (const LockSummary& l : s.locks)
        if (!l.complete) incomplete.push_back(l.path);
    std::sort(incomplete.begin(), incomplete.end());
    // Carries over the known locks of files that this scan read only in part; without this they
    // would leave the book and start again at age 0 when next read. A file that is not in the scan
    // at all loses its locks here.
    for (std::size_t i = 0; i < seen_.list.size(); ++i)
        if (std::binary_search(incomplete.begin(), incomplete.end(), seen_.paths[seen_.list.file(i)]))
            held.push_back(ref_of(seen_, i));
    // Being stable, it leaves this scan's lock ahead of the book's equal one, so the new book
    // takes the fresh copy.
    std::stable_sort(held.begin(), held.end(), [](const Ref& a, const Ref& b) { return compare_id(a, b) < 0; });
    Book next;
    s.lock_list.ages.assign(s.lock_list.size(), 0);
    std::size_t i = 0;
    const Ref* prev = nullptr;
    std::int64_t prev_first = 0;
    // Merges two sorted sequences, so i only moves forward; this relies on the book having been
    // filled in the identities' order. A lock first seen at 1000 and met again at 4000 gets the
    // age 3000, and a new one 0.
    for (const Ref& h : held) {
        while (i < seen_.list.size() && compare_id(ref_of(seen_, i), h) < 0) ++i;
        std::int64_t first = now;
        if (i < seen_.list.size() && compare_id(h, ref_of(seen_, i)) == 0) first = seen_.first_seen[i];
        // The same identity twice: one age, the first one's.
        if (prev && compare_id(*prev, h) == 0) first = prev_first;
        // For a lock carried over from the book, h.at is an index into the book's list, not the
        // scan's, and must not be used here.
        if (h.list == &s.lock_list) s.lock_list.ages[h.at] = now - first;
        if (!prev || compare_id(*prev, h) != 0) add_to(next, h, first);
        prev = &h;
        prev_first = first;
    }
    // Replaced only now, because held has pointers into the old book until the loop ends.
    seen_ = std::move(next);
}

}  // namespace scan
}  // namespace korvane
