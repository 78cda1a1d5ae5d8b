// Writes a small share for the page's server tests:
//
//   korvane_serve_fixture DIR TABLE...
//       DIR/data/PDOXUSRS.LCK: a record lock of ALICE (session 12, slot 1)
//       on each TABLE, and on the first a record lock of session 9 (slot 3),
//       which the network control file does not hold: stale.  It names N:
//       (map N to DIR/net); DIR/net/PDOXUSRS.NET holds ALICE.  The lock file
//       is written beside and renamed into place, so a scan running meanwhile
//       reads the old file or the new one: run it again with one more TABLE
//       to take a lock while a server watches.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "support/fixtures.h"

using namespace fixtures;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: korvane_serve_fixture DIR TABLE...\n");
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        std::filesystem::create_directories(dir / "data");
        std::filesystem::create_directories(dir / "net");
        BlockLockFile lock;
        lock.net_dir("N:\\");
        for (int i = 2; i < argc; ++i) {
            std::vector<Entry> entries{record_lock(12, 1, 40 + i)};
            if (i == 2) entries.push_back(record_lock(9, 3, 7));
            lock.table(argv[i], block(entries));
        }
        write_file((dir / "net" / "PDOXUSRS.NET").string(), NetFile().user(1, "ALICE", 12).build());
        const std::string target = (dir / "data" / "PDOXUSRS.LCK").string();
        write_file(target + ".new", lock.build());
        std::filesystem::rename(target + ".new", target);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvane_serve_fixture: %s\n", e.what());
        return 1;
    }
    return 0;
}
