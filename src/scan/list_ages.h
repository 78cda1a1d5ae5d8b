// The ages of a repeated list's locks: each lock's identity (lock file,
// table, session, slot, kind and what) kept from one scan to the next in a
// compact book, with since when it has been seen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scan/facts.h"

namespace korvane {
namespace scan {

// The locks of one scan, kept to the next: compact facts in the order of
// their identity, the lock files' paths, and since when each lock has been
// seen: 24 bytes a lock, and what its places and texts share.
struct Book {
    LockList list;                       // a place's file: index into paths
    std::vector<std::string> paths;      // host paths of the lock files
    std::vector<std::uint32_t> dir_lengths;
    std::vector<std::int64_t> first_seen;  // by place in list; -1: since when not known
};

// A lock of a scan or of a book, as the identities compare it.
struct Ref {
    const LockList* list;
    std::uint32_t at;
    const std::string* path;
    std::uint32_t dir_length;
    const LockFact& fact() const { return list->facts[at]; }
};

// The identities' order: negative, 0 or positive.  What a lock locks
// compares as its text (a number as its digits).
int compare_id(const Ref& a, const Ref& b);
// Adds a lock to a book, last.
void add_to(Book& b, const Ref& r, std::int64_t first_seen);
Ref ref_of(const Book& b, std::size_t i);

// The server's ages of its list of locks: from the scan that first saw
// each.  A lock file not read to its end keeps the ages it had.
class ListAges {
public:
    void update(Scan& s, std::int64_t now);

private:
    Book seen_;
};

}  // namespace scan
}  // namespace korvane
