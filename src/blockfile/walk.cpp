// Block-format lock file walk.
//
// The file is a run of 1024-byte blocks.  Block 0 is the header: the net-file
// directory (text at 110), the table list's block number (16-bit at 242) and
// the directory-lock flag (byte 268).  The table list and each table's lock
// block are extents of block_count blocks (byte 2 of the extent's 12-byte
// block header).  Table-list entry i is the 20 bytes at 20 * i: its lock
// block's number (16-bit at 6) and the table's name (text at 12).  A lock
// block holds entry_count entries (16-bit at 10) in two runs: the first from
// 24 for first_run_length bytes (16-bit at 14), the second from
// resume_offset + 6 (16-bit at 12).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "blockfile/blockfile.h"
#include "common/program_exit.h"
#include "keys/keys.h"
#include "netfile/netfile.h"

namespace korvane {

namespace {

constexpr std::size_t block_size = 1024;
constexpr std::size_t block_header_size = 12;
constexpr std::size_t net_dir_offset = 110;
constexpr std::size_t table_list_block_offset = 242;
constexpr std::size_t dir_lock_flag_offset = 268;
constexpr std::size_t block_count_word_offset = 264;  // the file's length in blocks
constexpr std::size_t block_count_offset = 2;
constexpr std::uint16_t out_of_date_mark = 0xFFFD;  // bytes FD FF at offset 2
constexpr std::size_t table_entry_size = 20;
constexpr std::size_t table_entry_places_base = 8;
constexpr std::size_t lock_block_no_offset = 6;
constexpr std::size_t table_name_offset = 12;
constexpr std::size_t entry_count_offset = 10;
constexpr std::size_t resume_offset_offset = 12;
constexpr std::size_t first_run_length_offset = 14;
constexpr std::uint16_t first_run_start = 24;
constexpr std::size_t group_key_length_offset = 9;
constexpr std::size_t group_key_offset = 11;
constexpr std::uint16_t resume_bias = 6;
constexpr std::size_t max_file_text = 199;  // net-file directory, table names
constexpr std::uint8_t block_format_mark = 0x23;  // '#'
constexpr std::int64_t record_format_block_length = 110;

// Bytes of an entry that its decode reads, by lock type.
std::size_t entry_fields(std::uint8_t lock_type) { return model::lock_kind_row(model::lock_kind(lock_type)).fields; }

// Damage the walk passes over, as a fact with its text.
model::Damage damage(model::Damage::What what, std::string where, std::string text, std::int64_t counted = 0,
                     std::int64_t found = 0) {
    model::Damage d;
    d.what = what;
    d.where = std::move(where);
    d.counted = counted;
    d.found = found;
    d.text = std::move(text);
    return d;
}

// One reused window onto the lock file.  A request that lies inside it is
// served from it; any other refills it from the request's position, so the
// header, the table list and the lock blocks, which usually follow one
// another, cost a read for every window_size bytes.  A view it hands out
// lasts until the next request.
class ReadWindow {
public:
    explicit ReadWindow(model::ByteSource& f) : f_(f), buf_(new std::uint8_t[window_size]) {}

    // The len bytes at pos (len at most window_size), or as many of them as
    // the file holds: the count, -1 on a read error, or
    // model::ByteSource::unreachable_position.
    // With fresh, the window is refilled whatever it holds.
    long long fetch(std::int64_t pos, std::size_t len, ByteView& out, bool fresh = false) {
        const bool inside = !fresh && pos >= start_ && pos - start_ <= static_cast<std::int64_t>(filled_) &&
                            len <= filled_ - static_cast<std::size_t>(pos - start_);
        if (!inside) {
            filled_ = 0;
            long long got = f_.read_at(pos, buf_.get(), window_size);
            // A read error somewhere in the window need not touch the bytes
            // asked for (a bad sector further on): those alone are read
            // again, so that an error is the error of the step that needs it.
            if (got == -1 && len < window_size) got = f_.read_at(pos, buf_.get(), len);
            if (got < 0) return got;
            start_ = pos;
            filled_ = static_cast<std::size_t>(got);
        }
        const auto at = static_cast<std::size_t>(pos - start_);
        const std::size_t n = std::min(len, filled_ - at);
        out = ByteView(buf_.get() + at, n);
        return static_cast<long long>(n);
    }

    static constexpr std::size_t window_size = 256 * 1024;

private:
    model::ByteSource& f_;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::int64_t start_ = 0;
    std::size_t filled_ = 0;
};

// The part of a lock block that its walk can look at: entry positions are
// 16-bit, and what an entry is read for (its fields, a group lock's key of
// at most 32,767 bytes from 11, a dump of at most 32,767 bytes) ends within
// this many bytes of the block's start.
constexpr std::size_t lock_block_reach = 65535 + 11 + 32767;

// An extent as far as it is kept; size is the extent's own size, which
// bounds its entries as before even where its bytes are not kept.
struct Extent {
    std::int64_t pos = 0;
    std::size_t size = 0;
    ByteView kept;
    bool has(std::size_t off, std::size_t len) const { return len <= size && off <= size - len; }
};

struct ExtentMessages {
    const char* seek;
    const char* header;
    const char* memory;
    const char* read;
};

const ExtentMessages table_list_messages{
    "Error: File seek error in table block list.", "Error: File read error in table block header.",
    "Error: Not enough memory for table list.", "Error: File read error in table list."};
const ExtentMessages lock_block_messages{
    "Error: File seek error in lock list.", "Error: File read error in table block header.",
    "Error: Not enough memory for lock list.", "Error: File read error in lock block list."};

// Reads the extent that starts at block number, its first keep bytes
// through the window (a view into it).  An extent must lie wholly inside
// the file, the part not kept included: known_length is the file's length
// as last measured, measured again only when an extent seems to reach past
// it, since the file may have grown meanwhile.
Extent read_extent(ReadWindow& window, const model::ReadContext& ctx, std::int64_t& known_length,
                   std::uint32_t block, std::size_t keep, const ExtentMessages& msg) {
    Extent e;
    e.pos = static_cast<std::int64_t>(block) * static_cast<std::int64_t>(block_size);
    ByteView h;
    std::uint16_t count = 0;
    for (bool fresh = false;; fresh = true) {
        const long long got = window.fetch(e.pos, block_header_size, h, fresh);
        if (got == model::ByteSource::unreachable_position) fail(msg.seek);
        if (got < static_cast<long long>(block_header_size)) fail(msg.header);
        // block_count is a signed byte widened to 16 bits and taken as unsigned.
        count = static_cast<std::uint16_t>(static_cast<std::int16_t>(h.s8(block_count_offset)));
        // A header that ends the walk is read again from the file first: the
        // window may hold it from a read that another process's truncation
        // cut into, and the walk ends on what the file holds now.
        if (fresh || (count != 0 && h.le16(block_count_offset) != out_of_date_mark)) break;
    }
    if (h.le16(block_count_offset) == out_of_date_mark) fail("Error: Out of date table list.");
    e.size = static_cast<std::size_t>(count) * block_size;
    if (e.size == 0) fail(msg.memory);
    const std::int64_t extent_end = e.pos + static_cast<std::int64_t>(e.size);
    if (extent_end > known_length) {
        known_length = ctx.neighbours.lock_file().length();
        if (known_length >= 0 && extent_end > known_length) fail(msg.read);
    }
    keep = std::min(keep, e.size);
    const long long read = window.fetch(e.pos, keep, e.kept);
    if (read == model::ByteSource::unreachable_position) fail(msg.seek);
    if (read != static_cast<long long>(keep)) fail(msg.read);
    if (keep < e.size && known_length < 0) {
        // The length is not known: the extent's last byte says whether it is there.
        ByteView last;
        if (window.fetch(extent_end - 1, 1, last) != 1) fail(msg.read);
        if (window.fetch(e.pos, keep, e.kept) != static_cast<long long>(keep)) fail(msg.read);
    }
    return e;
}

// The table list, taken through the window a part at a time: each part is
// copied out, so that the lock blocks read between two tables do not send
// the window back and forth.
class TableList {
public:
    TableList(ReadWindow& window, const Extent& list) : window_(window), list_(list) {}

    std::size_t places() const { return (list_.size - table_entry_places_base) / table_entry_size; }

    // Entry i of the list, with the bytes its name may run on into; with
    // fresh, read again from the file.
    ByteView entry(std::size_t i, bool fresh = false) {
        const std::size_t at = i * table_entry_size;
        const std::size_t end = std::min(at + table_name_offset + max_file_text, list_.size);
        if (fresh || at < part_start_ || end > part_start_ + part_.size()) {
            const std::size_t len = std::min(part_size, list_.size - at);
            ByteView got;
            const long long n = window_.fetch(list_.pos + static_cast<std::int64_t>(at), len, got, fresh);
            if (n == model::ByteSource::unreachable_position) fail(table_list_messages.seek);
            if (n != static_cast<long long>(len)) fail(table_list_messages.read);
            part_.assign(got.data, got.data + got.size);
            part_start_ = at;
        }
        return ByteView(part_.data(), part_.size()).sub(at - part_start_, end - at);
    }

private:
    static constexpr std::size_t part_size = 32 * 1024;
    ReadWindow& window_;
    Extent list_;
    std::vector<std::uint8_t> part_;
    std::size_t part_start_ = 0;
};

// The entry positions of one lock block that its walk has reached, so that
// runs that lead back to an entry already walked end the block instead of
// listing the same entries again and again.  Positions are 16-bit: one mark
// for each, and only the words a block marked are cleared for the next.
class EntryStarts {
public:
    // Clears the marks of the block walked before.
    void reset() {
        if (low_ <= high_) std::fill(bits_.begin() + low_, bits_.begin() + high_ + 1, std::uint64_t{0});
        low_ = words;
        high_ = 0;
    }
    // True when pos was reached before; marks it.
    bool seen(std::uint16_t pos) {
        const std::size_t at = pos / 64u;
        low_ = std::min(low_, at);
        high_ = std::max(high_, at);
        std::uint64_t& word = bits_[at];
        const std::uint64_t bit = std::uint64_t{1} << (pos % 64u);
        const bool was = (word & bit) != 0;
        word |= bit;
        return was;
    }

private:
    static constexpr std::size_t words = 65536 / 64;
    std::array<std::uint64_t, words> bits_{};
    std::size_t low_ = words, high_ = 0;  // the words marked since the last reset
};

// The most entries that an insertion into a sorted vector of runs moves up
// to make room; a run that would move more goes to a tree instead, so that
// blocks in any order cost a search and at most this many moves a run.
constexpr std::ptrdiff_t max_shift = 512;

// The file bytes of every entry listed so far, as runs of bytes [from, to),
// merged where they meet.  A lock block's entries follow one another, so a
// run holds a whole run of entries: the runs are as many as the blocks' runs
// of entries, 8 bytes a run, in a sorted vector.  A walk that meets its
// blocks in the order of the file only appends to it or lengthens its last
// run; one that starts again further back in the file (a table list that
// wraps round) inserts in front of the few runs after it.
class ListedBytes {
public:
    // True when any of the bytes from..to was listed before; else lists
    // them all.
    bool seen_any(std::uint32_t from, std::uint32_t to) {
        if (from >= to) return false;
        // The first run that ends after from; runs are disjoint and sorted,
        // so their ends are sorted too.
        auto after = runs_.end();
        if (!runs_.empty() && from < runs_.back().to)
            after = std::partition_point(runs_.begin(), runs_.end(), [from](const Run& r) { return r.to <= from; });
        if (after != runs_.end() && after->from < to) return true;
        if (!behind_.empty() && overlaps_behind(from, to)) return true;
        if (after != runs_.begin() && std::prev(after)->to == from)
            std::prev(after)->to = to;
        else if (after != runs_.end() && after->from == to)
            after->from = from;
        else if (runs_.end() - after <= max_shift)
            runs_.insert(after, Run{from, to});
        else
            add_behind(from, to);
        return false;
    }

private:
    struct Run {
        std::uint32_t from, to;
    };
    bool overlaps_behind(std::uint32_t from, std::uint32_t to) const {
        auto next = behind_.lower_bound(from);
        if (next != behind_.end() && next->first < to) return true;
        return next != behind_.begin() && std::prev(next)->second > from;
    }
    // Adds a run known to overlap none, merged with the tree's runs it meets.
    void add_behind(std::uint32_t from, std::uint32_t to) {
        auto next = behind_.lower_bound(from);
        if (next != behind_.end() && next->first == to) {
            to = next->second;
            next = behind_.erase(next);
        }
        if (next != behind_.begin() && std::prev(next)->second == from) {
            std::prev(next)->second = to;
            return;
        }
        behind_.emplace_hint(next, from, to);
    }

    std::vector<Run> runs_;
    std::map<std::uint32_t, std::uint32_t> behind_;  // from -> to, runs that would move too many
};

// The file position past an entry's bytes is at most the last lock block's
// position, plus the entry's 16-bit position, plus its 16-bit size or what
// the walk reaches for its key: file bytes fit 32 bits.
static_assert(std::uint64_t{65535} * block_size + 65535 + std::max<std::uint64_t>(65535, lock_block_reach) <
                  (std::uint64_t{1} << 32),
              "entry positions fit ListedBytes");

// The lock blocks that the table list names, by block number: the first
// table that names each, and how many tables do.  A mark a block number
// says whether a table named it before; the blocks themselves, 12 bytes
// each, are kept in the order they were first named and looked up only when
// a table names one again, which most lists never do.  For that look-up the
// list is sorted up to its last few, merged in when they grow past
// max_unsorted.
class NamedBlocks {
public:
    struct Block {
        std::uint16_t block_no = 0;
        std::uint32_t first = 0;   // the first table that names it
        std::uint32_t tables = 0;  // the tables that name it
    };

    // Table `table` names block_no: the block's entry, which lasts until
    // the next call.
    Block& name(std::uint16_t block_no, std::uint32_t table) {
        std::uint64_t& word = marks_[block_no / 64u];
        const std::uint64_t bit = std::uint64_t{1} << (block_no % 64u);
        if ((word & bit) == 0) {
            word |= bit;
            blocks_.push_back(Block{block_no, table, 1});
            return blocks_.back();
        }
        Block& b = find(block_no);
        ++b.tables;
        return b;
    }
    // Calls f for every block some table names.
    template <class F> void each(F f) const {
        for (const Block& b : blocks_) f(b);
    }

private:
    static constexpr std::size_t max_unsorted = 64;
    static bool before(const Block& a, const Block& b) { return a.block_no < b.block_no; }

    // The entry of a block named before.
    Block& find(std::uint16_t block_no) {
        const auto sorted_end = blocks_.begin() + static_cast<std::ptrdiff_t>(sorted_);
        if (blocks_.size() - sorted_ > max_unsorted) {
            std::sort(sorted_end, blocks_.end(), before);
            std::inplace_merge(blocks_.begin(), sorted_end, blocks_.end(), before);
            sorted_ = blocks_.size();
        }
        const Block key{block_no, 0, 0};
        const auto mid = blocks_.begin() + static_cast<std::ptrdiff_t>(sorted_);
        const auto it = std::lower_bound(blocks_.begin(), mid, key, before);
        if (it != mid && it->block_no == block_no) return *it;
        return *std::find_if(mid, blocks_.end(), [block_no](const Block& b) { return b.block_no == block_no; });
    }

    std::array<std::uint64_t, 65536 / 64> marks_{};
    std::vector<Block> blocks_;
    std::size_t sorted_ = 0;  // blocks_[0, sorted_) are sorted by number
};

struct Walk {
    Walk(model::ReadContext& c, const model::UserTable& u) : ctx(c), users(u) {}
    model::ReadContext& ctx;
    const model::UserTable& users;
    EntryStarts visited;
    bool cycle_reported = false;
    // The file bytes of the entries listed so far, so that lock blocks that
    // overlap one another, or entries that overlap one another, list no
    // byte twice to a printer that lists a block once (once).
    bool once = false;
    ListedBytes listed;
    bool overlap_reported = false;
    GroupLockDecoding group;
    std::set<std::string> unopened;  // table files already said not to open
    long locks = 0;                  // lock entries walked
    long locks_with_users = 0;       // of them, those whose holder the user table has
};

// A count of bytes with its thousands grouped: "5,119".
std::string grouped(std::int64_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3 && digits[at - 4] != '-'; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

void report_entry(Walk& w, const std::string& table, ByteView entry) {
    model::LockEntry e = decode_lock_entry(entry, w.users);
    ++w.locks;
    if (e.user) ++w.locks_with_users;
    if (w.ctx.filter.leaves_out(e.kind)) return;
    if (e.kind == model::LockKind::group) {
        decode_group_lock(w.ctx, table, entry, w.group);
        e.group = &w.group.group;
        const std::string& failure = w.group.group.failure;
        if (!failure.empty() && w.unopened.insert(w.group.group.table_file).second)
            w.ctx.report.notice(damage(model::Damage::What::table_file_not_opened, w.group.group.table_file, failure));
    }
    w.ctx.report.lock(e);
}

// What the walk learnt of the files around the lock file, said once at its
// end: a network control file that holds none of the sessions that hold
// locks is most likely not this directory's.
void report_users(Walk& w, const model::NetFile& net) {
    if (w.users.loaded && w.locks > 0 && w.locks_with_users == 0)
        w.ctx.report.notice(damage(model::Damage::What::no_lock_holder_in_net, net.path,
                                   net.path + " holds none of the sessions that hold the locks of this lock file",
                                   w.locks));
}

// Tables that name a lock block another table names too, said once at the
// walk's end to a printer that lists each such block once.
void report_shared(Walk& w, const NamedBlocks& named) {
    if (w.ctx.report.lists_every_table()) return;
    std::int64_t tables = 0, blocks = 0;
    named.each([&](const NamedBlocks::Block& b) {
        if (b.tables > 1) {
            tables += b.tables;
            ++blocks;
        }
    });
    if (blocks == 0) return;
    w.ctx.report.notice(damage(
        model::Damage::What::lock_blocks_shared, std::string(),
        "lock blocks shared: " + std::to_string(tables) + " tables share " +
            (blocks == 1 ? std::string("one lock block") : std::to_string(blocks) + " lock blocks") +
            "; each block's locks are listed once, under the first table that names it",
        tables, blocks));
}

// Walks the two runs of entries of one lock block.  Positions are 16-bit and
// wrap; the jump to the second run happens only on an exact match.
void walk_entries(Walk& w, const std::string& table, const Extent& extent) {
    const ByteView block = extent.kept;
    const std::uint16_t entry_count = block.le16(entry_count_offset);
    const auto end = static_cast<std::uint16_t>(block.le16(first_run_length_offset) + first_run_start);
    const auto resume = static_cast<std::uint16_t>(block.le16(resume_offset_offset) + resume_bias);
    std::uint16_t pos = end == first_run_start ? resume : first_run_start;
    w.visited.reset();
    bool listed_before = false;
    for (unsigned taken = 0; taken < entry_count; ++taken) {
        // An entry, or its size word, that would leave the extent ends the block.
        if (!extent.has(pos, 2)) return;
        const std::uint16_t size = block.le16(pos);
        if (size == 0) return;
        const std::size_t need = std::max<std::size_t>(size, entry_fields(block.u8(pos + 2u)));
        if (!extent.has(pos, need)) return;
        if (w.visited.seen(pos)) {
            if (!w.cycle_reported) {
                w.cycle_reported = true;
                w.ctx.report.notice(damage(model::Damage::What::lock_block_cycle, table,
                                           "a lock block leads back to an entry already listed; "
                                           "its walk ends there"));
            }
            return;
        }
        // The entry's bytes, and a group lock's key where it runs past them.
        std::size_t span = size;
        if (block.u8(pos + 2u) == model::lock_type_group) {
            const std::int16_t key_length = block.sle16(pos + group_key_length_offset);
            if (key_length > 0)
                span = std::max(span, std::min<std::size_t>(group_key_offset + static_cast<std::size_t>(key_length),
                                                            block.size - pos));
        }
        const auto at = static_cast<std::uint32_t>(extent.pos + pos);
        if (!listed_before && w.listed.seen_any(at, static_cast<std::uint32_t>(at + span))) {
            // A printer that lists every table's locks has them all; the
            // others are told that the rest are repeats.
            listed_before = true;
            if (w.once) {
                if (!w.overlap_reported) {
                    w.overlap_reported = true;
                    w.ctx.report.notice(damage(model::Damage::What::lock_entry_overlap, table,
                                               "a lock entry overlaps one already listed; its lock block's walk "
                                               "ends there"));
                }
                return;
            }
            w.ctx.report.listed_before();
        }
        report_entry(w, table, block.sub(pos));
        pos = static_cast<std::uint16_t>(pos + size);
        if (pos == end) pos = resume;
    }
}

}  // namespace

bool block_format_bid(std::uint8_t first_byte, std::int64_t length) {
    return first_byte == block_format_mark && length != record_format_block_length;
}

void walk_block_file(model::ReadContext& ctx) {
    ReadWindow window(ctx.neighbours.lock_file());
    ByteView header;
    if (window.fetch(0, block_size, header) != static_cast<long long>(block_size))
        fail_with_help("Error: File read error in header.");
    if (header.u8(dir_lock_flag_offset) != 0) {
        ctx.report.directory_lock();
        return;
    }
    const std::string net_dir = header.text(net_dir_offset, max_file_text);
    const std::uint16_t table_list_block = header.le16(table_list_block_offset);
    ctx.report.net_dir(net_dir);
    model::UserTable users;
    model::NetFile net;
    if (!net_dir.empty()) {
        load_user_table(ctx.neighbours, net_dir, users, net);
        if (!net.failure.empty())
            ctx.report.notice(damage(model::Damage::What::net_file_not_opened, net_dir, net.failure));
        ctx.report.net_file(net);
        if (users.loaded) ctx.report.user_table(users);
    }

    ctx.report.begin_tables();
    if (table_list_block == 0) {
        ctx.report.end_tables();
        fail("Error: Table Block is 0, file appears corrupt!");
    }

    // The walk's marks live on the heap: the entry-start marks are 8 KiB.
    auto walk = std::make_unique<Walk>(ctx, users);
    Walk& w = *walk;
    NamedBlocks named;
    const bool every_table = ctx.report.lists_every_table();
    w.once = !every_table;
    try {
        std::int64_t known_length = -1;
        TableList tables(window, read_extent(window, ctx, known_length, table_list_block, 0, table_list_messages));
        const std::size_t places = tables.places();
        for (std::size_t i = 0; i < places; ++i) {
            ByteView entry = tables.entry(i);
            std::string name = entry.text(table_name_offset, max_file_text);
            if (name.empty()) {
                // The end of the list, as the file holds it now (see read_extent).
                entry = tables.entry(i, true);
                name = entry.text(table_name_offset, max_file_text);
                if (name.empty()) break;
            }
            ctx.report.table(static_cast<int>(i), name);
            const std::uint16_t block_no = entry.le16(lock_block_no_offset);
            const NamedBlocks::Block& first = named.name(block_no, static_cast<std::uint32_t>(i));
            if (first.tables > 1) {
                ctx.report.locks_as(static_cast<int>(first.first));
                if (!every_table) {
                    ctx.report.table_end();
                    continue;
                }
            }
            const Extent block =
                read_extent(window, ctx, known_length, block_no, lock_block_reach, lock_block_messages);
            walk_entries(w, name, block);
            ctx.report.table_end();
        }
    } catch (const ProgramExit& e) {
        ctx.report.end_tables();
        if (e.status == status_damaged) {
            // The header's count of the file's blocks, where the file holds
            // fewer: the file was cut short (a copy that stopped early, a
            // disk that filled while Paradox wrote it).  A file that ends
            // inside a block is told in bytes: a count of blocks rounded
            // either way would hide what is missing.
            const std::int64_t blocks = header.le16(block_count_word_offset);
            const auto size = static_cast<std::int64_t>(block_size);
            if (blocks * size > ctx.length) {
                const std::string holds = ctx.length % size == 0
                                              ? std::to_string(ctx.length / size)
                                              : grouped(ctx.length) + " bytes";
                const std::string counts = ctx.length % size == 0
                                               ? std::to_string(blocks) + " blocks"
                                               : std::to_string(blocks) + " blocks (" + grouped(blocks * size) +
                                                     " bytes)";
                ctx.report.notice(damage(model::Damage::What::cut_short, std::string(),
                                         "the lock file is cut short: its header counts " + counts +
                                             ", the file holds " + holds,
                                         blocks, ctx.length));
            }
            report_users(w, net);
            report_shared(w, named);
        }
        throw;
    } catch (...) {
        ctx.report.end_tables();
        throw;
    }
    ctx.report.end_tables();
    report_users(w, net);
    report_shared(w, named);
}

}  // namespace korvane
