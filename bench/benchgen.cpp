// Writes large synthetic lock networks for the benchmark.
//
//   korvane_benchgen entries DIR TABLES PER_TABLE
//       DIR/pdox/PDOXUSRS.LCK: TABLES tables of PER_TABLE lock entries each
//       (record locks, prevent-record locks, table locks and spacers of 50
//       users), naming N:\ as its net-file directory; DIR/net/PDOXUSRS.NET
//       with those users.
//   korvane_benchgen groups DIR TABLES LOCKS [FILES]
//       DIR/pdox/PDOXUSRS.LCK: LOCKS group locks spread evenly over TABLES
//       tables T00000, T00001, ...; beside it the table files t00000.db, ...
//       whose names differ in case from the table names, FILES of them
//       (default TABLES; the ones past TABLES hold no lock); DIR/net as above.
//   korvane_benchgen tree DIR DIRS LOCKS NETS
//       A share for the scan: DIRS directories (200 a directory at the top,
//       then 100 in each), LOCKS of them holding a PDOXUSRS.LCK (every
//       tenth also the 110-byte PARADOX.LCK), NETS of them a PDOXUSRS.NET.
//       Each lock file names one of the network control files (by its DOS
//       path on drive C: scan it with KORVANE_DRIVES=C=/, since the scan
//       takes C: from the drive map only), holds a few tables of locks,
//       and one lock in twenty is stale.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"

using namespace fixtures;

namespace {

constexpr int users = 50;
constexpr unsigned text_type = 1;
constexpr unsigned short_type = 3;

std::string table_name(long i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "T%05ld", i);
    return buf;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void write_net(const std::filesystem::path& dir) {
    NetFile net(4);
    for (int u = 0; u < users; ++u) net.user(u + 1, "USER" + std::to_string(u + 1), 100 + u);
    std::filesystem::create_directories(dir / "net");
    write_file((dir / "net" / "PDOXUSRS.NET").string(), net.build());
}

Entry some_entry(long n) {
    const int u = static_cast<int>(n % users);
    const int session = 100 + u, slot = u + 1;
    switch (n % 8) {
        case 0: return table_lock(session, slot, 0x53, "DB");
        case 1: return prevent_record_lock(session, slot, static_cast<std::int32_t>(n));
        case 2: return spacer(session, slot, 24);
        default: return record_lock(session, slot, static_cast<std::int32_t>(n));
    }
}

Bytes entries_file(long tables, long per_table) {
    BlockLockFile f;
    f.net_dir("N:\\");
    long n = 0;
    for (long t = 0; t < tables; ++t) {
        std::vector<Entry> es;
        for (long e = 0; e < per_table; ++e) es.push_back(some_entry(n++));
        f.table(table_name(t), block(std::move(es)));
    }
    return f.build();
}

Bytes groups_file(long tables, long locks) {
    BlockLockFile f;
    f.net_dir("N:\\");
    long n = 0;
    for (long t = 0; t < tables; ++t) {
        std::vector<Entry> es;
        const long here = locks / tables + (t < locks % tables ? 1 : 0);
        for (long e = 0; e < here; ++e, ++n) {
            const int u = static_cast<int>(n % users);
            es.push_back(group_lock(100 + u, u + 1,
                                    concat({key_short(static_cast<int>(n % 30000)),
                                            key_text("NAME" + std::to_string(n), 10)})));
        }
        f.table(table_name(t), block(std::move(es)));
    }
    return f.build();
}

// The scan's share.
void write_tree(const std::filesystem::path& root, long dirs, long locks, long nets) {
    constexpr long per_top = 100;
    std::vector<std::filesystem::path> all;
    for (long i = 0; static_cast<long>(all.size()) < dirs; ++i) {
        const std::filesystem::path top = root / ("a" + std::to_string(i));
        all.push_back(top);
        for (long j = 0; j < per_top - 1 && static_cast<long>(all.size()) < dirs; ++j)
            all.push_back(top / ("b" + std::to_string(j)));
    }
    for (const auto& d : all) std::filesystem::create_directories(d);
    const long step_nets = dirs / nets, step_locks = dirs / locks;
    std::vector<std::string> net_dirs;
    for (long n = 0; n < nets; ++n) {
        const std::filesystem::path d = all[static_cast<std::size_t>(n * step_nets)];
        NetFile net(4);
        for (int u = 0; u < users; ++u) net.user(u + 1, "USER" + std::to_string(u + 1), 100 + u);
        write_file((d / "PDOXUSRS.NET").string(), net.build());
        std::string dos = "C:" + d.string() + "/";
        for (char& c : dos)
            if (c == '/') c = '\\';
        net_dirs.push_back(dos);
    }
    Bytes stub = RecordLockFile().first_byte(0x23).net_dir("a newer file format").build();
    stub.resize(110);
    for (long l = 0; l < locks; ++l) {
        const std::filesystem::path d = all[static_cast<std::size_t>(l * step_locks + 1)];
        BlockLockFile f;
        f.net_dir(net_dirs[static_cast<std::size_t>(l % nets)]);
        long n = l;
        for (long t = 0; t < 3; ++t) {
            std::vector<Entry> es;
            for (long e = 0; e < 5; ++e, ++n) {
                const int u = static_cast<int>(n % users);
                es.push_back(n % 20 == 0 ? record_lock(999, u + 1, static_cast<std::int32_t>(n)) : some_entry(n));
            }
            f.table(table_name(t), block(std::move(es)));
        }
        write_file((d / "PDOXUSRS.LCK").string(), f.build());
        if (l % 10 == 0) write_file((d / "PARADOX.LCK").string(), stub);
    }
}

long number(const char* s) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!*s || *end || v <= 0) throw std::runtime_error(std::string("not a positive number: ") + s);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "tree") {
        try {
            const long dirs = number(argv[3]), locks = number(argv[4]), nets = number(argv[5]);
            if (locks >= dirs || nets >= dirs) throw std::runtime_error("more lock or net files than directories");
            write_tree(std::filesystem::absolute(argv[2]), dirs, locks, nets);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "korvane_benchgen: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    if (argc != 5 && !(argc == 6 && std::string(argv[1]) == "groups")) {
        std::fprintf(stderr, "usage: korvane_benchgen entries|groups DIR TABLES COUNT [FILES]\n"
                             "       korvane_benchgen tree DIR DIRS LOCKS NETS\n");
        return 2;
    }
    try {
        const std::string mode = argv[1];
        const std::filesystem::path dir = argv[2];
        const long tables = number(argv[3]), count = number(argv[4]);
        // The table list's block count is a signed byte: at most 127 blocks
        // of 51 entries.
        if (tables > 6000) throw std::runtime_error("at most 6000 tables");
        std::filesystem::create_directories(dir / "pdox");
        write_net(dir);
        if (mode == "entries") {
            write_file((dir / "pdox" / "PDOXUSRS.LCK").string(), entries_file(tables, count));
        } else if (mode == "groups") {
            write_file((dir / "pdox" / "PDOXUSRS.LCK").string(), groups_file(tables, count));
            const Bytes header = TableHeader(12).field("Id", short_type, 2).field("Name", text_type, 10).build();
            const long files = argc == 6 ? number(argv[5]) : tables;
            for (long t = 0; t < std::max(files, tables); ++t)
                write_file((dir / "pdox" / (lower(table_name(t)) + ".db")).string(), header);
        } else {
            throw std::runtime_error("unknown mode " + mode);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvane_benchgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
