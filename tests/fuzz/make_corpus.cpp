// Writes the fuzz seed corpus: each seed is one framed input (see README.md)
// built from the real files or from the fixture builder.
//
//   korvane_fuzz_corpus OUT_DIR [REALDATA_DIR]
//
// When REALDATA_DIR is not there (a clone without the real data), the seeds
// made from real files (real-*) are left out and one line says so; a real
// file missing from a REALDATA_DIR that is there is an error.
// The output is the same on every run, so the committed corpus can be
// rebuilt and compared.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fixtures.h"

using fixtures::Bytes;

namespace {

enum : unsigned {
    quiet = 0x01, record_only = 0x02, table_only = 0x04, fallback_lock = 0x08,
    form_drive = 0x00, form_root = 0x10, form_file = 0x20, form_host = 0x30,
    fallback_net = 0x40, report_file = 0x80,
    json_report = 0x40,  // what bit 0x40 means now (see README.md)
};

constexpr std::size_t max_section = 65535;
constexpr std::size_t block_bytes = 1024;
constexpr std::size_t summary_limit = 48 * 1024;  // leaves room for a network control file

std::string out_dir;
int written = 0;

void section(Bytes& f, const Bytes& s) {
    const std::size_t n = s.size() < max_section ? s.size() : max_section;
    f.push_back(static_cast<std::uint8_t>(n & 0xFF));
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.insert(f.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

void seed(const std::string& name, unsigned flags, const Bytes& lock, const Bytes& net = {},
          const Bytes& table = {}) {
    Bytes f{static_cast<std::uint8_t>(flags)};
    section(f, lock);
    section(f, net);
    section(f, table);
    fixtures::write_file(out_dir + "/" + name, f);
    ++written;
}

bool exists(const std::string& path) {
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
        return true;
    }
    return false;
}

// A block-format file too long for one section, cut down to block 0, its
// table list and as many whole lock blocks as fit, renumbered to follow on.
Bytes summarise(const Bytes& in) {
    if (in.size() <= summary_limit || in.size() < block_bytes || in[0] != '#') return in;
    const unsigned list_at = static_cast<unsigned>(in[242] | (in[243] << 8));
    if ((list_at + 1) * block_bytes > in.size()) return Bytes(in.begin(), in.begin() + block_bytes);
    const unsigned list_count = in[list_at * block_bytes + 2] ? in[list_at * block_bytes + 2] : 1u;
    Bytes out(in.begin(), in.begin() + block_bytes);
    fixtures::put16(out, 242, 1);
    Bytes list(in.begin() + list_at * block_bytes, in.begin() + (list_at + list_count) * block_bytes);
    const std::size_t first_lock = 1 + list_count;
    Bytes locks;
    std::size_t i = 0;
    for (; 20 * i + 20 <= list.size() && list[20 * i + 12] != 0; ++i) {
        const unsigned at = static_cast<unsigned>(list[20 * i + 6] | (list[20 * i + 7] << 8));
        const unsigned count = at * block_bytes + 2 < in.size() && in[at * block_bytes + 2] ? in[at * block_bytes + 2] : 1u;
        if ((at + count) * block_bytes > in.size()) break;
        if ((first_lock * block_bytes) + locks.size() + count * block_bytes > summary_limit) break;
        fixtures::put16(list, 20 * i + 6, static_cast<unsigned>(first_lock + locks.size() / block_bytes));
        locks.insert(locks.end(), in.begin() + at * block_bytes, in.begin() + (at + count) * block_bytes);
    }
    if (20 * i + 12 < list.size()) list[20 * i + 12] = 0;  // the list ends after the tables kept
    out.insert(out.end(), list.begin(), list.end());
    out.insert(out.end(), locks.begin(), locks.end());
    return out;
}

// The same lock file with its net-file directory naming the fuzz tree's N:.
Bytes with_net_dir(Bytes lock, const std::string& dir) {
    const std::size_t at = !lock.empty() && lock[0] == '#' && lock.size() > 110 ? 110 : 12;
    for (std::size_t i = at; i < at + 40 && i < lock.size(); ++i) lock[i] = 0;
    fixtures::put_text(lock, at, dir);
    return lock;
}

// A file of the real data, which must be there when the real data is.
Bytes read_real(const std::string& path) {
    if (!exists(path)) throw std::runtime_error("cannot read " + path);
    return fixtures::read_file(path);
}

void real_seeds(const std::string& real) {
    const Bytes net9 = read_real(real + "/site9/PDOXUSRS.NET");
    const char* const sites[] = {"site1", "site2", "site3", "site4", "site5", "site5/banco",
                                 "site6", "site6/Dados", "site7"};
    unsigned variant = 0;
    for (const char* site : sites) {
        const std::string dir = real + "/" + site;
        std::string tag = site;
        for (char& c : tag)
            if (c == '/') c = '-';
        const Bytes lock = summarise(read_real(dir + "/PDOXUSRS.LCK"));
        const Bytes net = exists(dir + "/PDOXUSRS.NET") ? read_real(dir + "/PDOXUSRS.NET") : net9;
        // As found (its net-file directory lies outside the tree), then with
        // the net-file directory pointed at the tree, under varied switches.
        seed("real-" + tag, quiet, lock, net);
        const unsigned switches[] = {0, quiet | form_file, quiet | record_only | form_root,
                                     quiet | table_only | form_host, report_file | form_drive};
        seed("real-" + tag + "-net", switches[variant++ % 5], with_net_dir(lock, "N:\\"), net);
    }
    // The record-format file, under both names.
    const Bytes rec = read_real(real + "/site1/PARADOX.LCK");
    seed("real-paradox-lck", quiet | fallback_lock, rec);
    seed("real-paradox-lck-default-name", 0, rec);
    // A real table header behind a group lock.
    const Bytes db = read_real(real + "/site8/ANIMFORM.DB");
    const Bytes key(40, 0x41);
    seed("real-db-group-lock", quiet,
         fixtures::BlockLockFile().net_dir("N:\\").table("FUZZ", fixtures::block({fixtures::group_lock(5, 1, key)})).build(),
         fixtures::NetFile(4).user(1, "ANNA", 5).build(), db);
}

void fixture_seeds() {
    using namespace fixtures;
    const Bytes net4 = NetFile(4).user(0, "ANNA", 3).user(1, "BORIS", 7).user(299, "LAST", 9).build();
    const Bytes net3 = NetFile(3).user(0, "ANNA", 3).user(149, "LAST", 9).build();
    const Bytes header12 = TableHeader(12)
                               .field("Name", 1, 10)
                               .field("Born", 2, 4)
                               .field("Count", 3, 2)
                               .field("Amount", 5, 8)
                               .field("Price", 6, 8)
                               .field("Blob", 0x0C, 6)
                               .build();
    const Bytes key = concat({key_text("SMITH", 10), key_date(1994, 7, 14), key_short(-12), key_number(3.25),
                              key_number(-1e300), Bytes{1, 2, 3, 4, 5, 6}});

    seed("fix-all-kinds", 0,
         BlockLockFile()
             .net_dir("N:\\")
             .table("ORDERS", block({spacer(3, 0), prevent_record_lock(3, 0, 17), record_lock(7, 1, -1),
                                     table_lock(3, 0, 0x00, "ORD"), table_lock(7, 1, 0x53, "X"),
                                     table_lock(7, 1, 0x67, ""), table_lock(7, 1, 0x77, "ABCD"),
                                     table_lock(7, 1, 0x12, "Q"), table_lock(7, 1, 0x00, "LONG", 14),
                                     raw_entry(9, 0x42, 1, 2)}))
             .table("FUZZ", block({group_lock(3, 0, key)}))
             .build(),
         net4, header12);
    seed("fix-group-v4", quiet,
         BlockLockFile().net_dir("N:\\").table("FUZZ", block({group_lock(9, 299, key)})).build(), net4,
         TableHeader(4).field("Name", 1, 10).field("Born", 2, 4).field("Count", 3, 2).build());
    seed("fix-group-v9-short-header", quiet | form_root,
         BlockLockFile().net_dir("N:\\").table("FUZZ", block({group_lock(9, 1, key, 200)})).build(), net4,
         TableHeader(9).field("A", 1, 10).field("B", 5, 8).header_size(1500).build());
    seed("fix-group-long-header", quiet | form_file,
         BlockLockFile().net_dir("N:\\").table("FUZZ", block({group_lock(3, 0, key)})).build(), net4,
         TableHeader(12).field("Name", 1, 10).field("Born", 2, 4).header_size(6000).build());
    // A group lock that ends exactly at the end of its lock block, its key
    // claimed longer than the entry: the last value ends on the block's
    // last byte.
    seed("fix-group-at-block-end", quiet,
         BlockLockFile()
             .net_dir("N:\\")
             .table("FUZZ", block({spacer(3, 0, 1024 - 24 - 24), group_lock(3, 0, concat({key_text("AB", 9),
                                                                                        key_date(2001, 2, 3)}),
                                                                         40)}))
             .build(),
         net4, TableHeader(12).field("Name", 1, 9).field("Born", 2, 4).field("More", 3, 2).build());
    // Every type code from 1 to 24 in one header, under the JSON report: a
    // key of values, one of blank values, one of values without a typed
    // form (NaN, a time past midnight, years past 9999, a logical of 0x82).
    {
        TableHeader all(12);
        const unsigned sizes[25] = {0, 6, 4, 2, 4, 8, 8, 4, 4, 1, 2, 2, 10, 10, 10, 10, 10, 2, 2, 2, 4, 8, 4, 17, 3};
        for (unsigned type = 1; type <= 24; ++type) all.field("F" + std::to_string(type), type, sizes[type]);
        Bytes values, blank, odd;
        const Bytes timestamp{0xC2, 0xCC, 0xE1, 0xD8, 0x59, 0xC3, 0xE3, 0x80};
        const Bytes nan{0xFF, 0xF8, 0, 0, 0, 0, 0, 0};
        for (unsigned type = 1; type <= 24; ++type) {
            Bytes v(sizes[type], 0x5A), o(sizes[type], 0x5A);
            switch (type) {
                case 1: v = key_text("AB\xE9", 6); o = key_text("", 6); o[5] = 1; break;
                case 2: v = key_date(2013, 5, 7); o = key_day_number(3652060); break;
                case 3: v = key_short(-7); o = key_short(0); break;
                case 4: v = Bytes{0x80, 0, 0, 0x0C}; o = Bytes{0x7F, 0xFF, 0xFF, 0xFF}; break;
                case 5: v = key_number(8.99); o = nan; break;
                case 6: v = key_number(-1e-300); o = Bytes{0xFF, 0xF0, 0, 0, 0, 0, 0, 0}; break;
                case 9: v = Bytes{0x81}; o = Bytes{0x82}; break;
                case 20: v = Bytes{0x80, 0x5A, 0xF7, 0xC7}; o = Bytes{0x85, 0x26, 0x5C, 0x00}; break;
                case 21: v = timestamp; o = Bytes{0xC2, 0xF1, 0xEF, 0xAE, 0x97, 0x31, 0, 0}; break;
                case 22: v = Bytes{0x80, 0, 0x02, 0xEB}; o = Bytes{0, 0, 0, 1}; break;
                default: break;
            }
            values.insert(values.end(), v.begin(), v.end());
            odd.insert(odd.end(), o.begin(), o.end());
            blank.resize(blank.size() + sizes[type], 0);
        }
        seed("fix-group-all-types", quiet | json_report,
             BlockLockFile()
                 .net_dir("N:\\")
                 .table("FUZZ", block({group_lock(3, 0, values), group_lock(3, 0, blank), group_lock(7, 1, odd)}))
                 .build(),
             net4, all.build());
    }
    seed("fix-group-no-table", quiet,
         BlockLockFile().net_dir("N:\\").table("MISSING", block({group_lock(3, 0, key, -5)})).build(), net4);

    LockBlock two_runs = block({record_lock(3, 0, 1), record_lock(3, 0, 2)});
    two_runs.second = {record_lock(7, 1, 3), spacer(7, 1, 40)};
    two_runs.resume_at = 600;
    seed("fix-two-runs", quiet | form_host, BlockLockFile().net_dir("N:\\").table("T", two_runs).build(), net3);
    LockBlock second_only;
    second_only.second = {prevent_record_lock(3, 0, 5)};
    second_only.resume_at = 100;
    seed("fix-second-run-only", quiet | fallback_net, BlockLockFile().net_dir("N:\\").table("T", second_only).build(),
         net4);
    LockBlock wide = block({});
    for (int i = 0; i < 12; ++i) wide.first.push_back(spacer(3, 0, 232));
    seed("fix-multi-block-extent", quiet | record_only, BlockLockFile().net_dir("\\\\FUZZ\\NET\\").table("WIDE", wide).build(),
         net4);
    BlockLockFile many;
    many.net_dir("N:\\");
    for (int i = 0; i < 51; ++i) many.table("T" + std::to_string(i), block({record_lock(3, 0, i)}));
    seed("fix-many-tables", quiet | table_only, many.build(), NetFile(4).user(0, "ANNA", 3).length(8077).build());

    seed("fix-dir-lock", 0, BlockLockFile().dir_lock().build());
    seed("fix-table-list-zero", quiet, BlockLockFile().table_list_block(0).build());
    Bytes stale = BlockLockFile().net_dir("N:\\").table("T", block({record_lock(3, 0, 1)})).build();
    put16(stale, 2 * block_bytes + 2, 0xFFFD);
    seed("fix-out-of-date", quiet, stale, net4);
    Bytes cut = BlockLockFile().net_dir("N:\\").table("T", block({record_lock(3, 0, 1)})).build();
    cut.resize(block_bytes + 500);
    seed("fix-cut-table-list", quiet, cut, net4);
    seed("fix-header-only", quiet, Bytes(700, '#'));
    seed("fix-empty", quiet, Bytes{});
    seed("fix-unknown-first-byte", quiet, Bytes{0x42, 0, 0});
    seed("fix-net-cut", quiet, BlockLockFile().net_dir("N:\\").table("T", block({record_lock(3, 0, 1)})).build(),
         NetFile(4).user(0, "ANNA", 3).length(30).build());

    seed("fix-record-format", 0,
         RecordLockFile()
             .net_dir("N:\\")
             .record(table_record(0x00, 3, "ANNA", "ORDERS"))
             .record(table_record(0x43, 3, "ANNA", "X"))
             .record(record_record(0x53, 7, "BORIS", 42))
             .record(family_record(0x67, 7, "BORIS", 9))
             .record(raw_record(40, 0x77, 1, "ODD"))
             .build(),
         net4);
    seed("fix-record-newer", quiet | fallback_lock,
         RecordLockFile().net_dir("a newer file format").first_byte(0x23).build());
    seed("fix-record-length-past-end", quiet,
         RecordLockFile().records_length(5000).record(record_record(0x00, 1, "A", 1)).build());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR [REALDATA_DIR]\n", argv[0]);
        return 2;
    }
    out_dir = argv[1];
    const std::string real = argc > 2 ? argv[2] : KORVANE_REALDATA;
    try {
        // A clone without the real data gets the generated seeds only; with
        // it, every real file named below must be there.
        if (std::filesystem::is_directory(real))
            real_seeds(real);
        else
            std::fprintf(stderr, "no real data at %s: the real-file seeds are left out\n", real.c_str());
        fixture_seeds();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%d seeds written to %s\n", written, out_dir.c_str());
    return 0;
}
