// Fuzz target: the whole program, in-process, on one generated directory per
// input.  The input is split into a lock file, a network control file and a
// table header by the framing described in README.md; the first byte picks
// the switches, the lock file's name and the form of the command line.
//
// The tree lives in a directory of its own, made once per process:
//   <root>/lock/PDOXUSRS.LCK (or PARADOX.LCK) and FUZZ.DB   drive L:
//   <root>/net/PDOXUSRS.NET (or PARADOX.NET)                drive N:, \\FUZZ\NET
//   <root>                                                  drive C:
// Drive C is mapped too, so that no path a lock file names can reach the
// rest of the machine.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/driver.h"

namespace {

std::string root, lock_dir, net_dir;
std::FILE* sink = nullptr;

enum : std::uint8_t {
    flag_quiet = 0x01,
    flag_record_only = 0x02,
    flag_table_only = 0x04,
    flag_fallback_lock_name = 0x08,
    form_mask = 0x30,  // two bits: how the lock file is named on the command line
    flag_fallback_net_name = 0x40,
    flag_report_file = 0x80,
};

void write_whole(const std::string& path, const std::uint8_t* data, std::size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Removes the tree at exit, so that runs leave nothing behind in /tmp.
void remove_tree() {
    for (const char* name : {"/PDOXUSRS.LCK", "/PARADOX.LCK", "/FUZZ.DB"}) ::unlink((lock_dir + name).c_str());
    for (const char* name : {"/PDOXUSRS.NET", "/PARADOX.NET"}) ::unlink((net_dir + name).c_str());
    ::rmdir(lock_dir.c_str());
    ::rmdir(net_dir.c_str());
    ::rmdir(root.c_str());
}

// Takes the next section: a 16-bit little-endian length, then that many bytes
// (or what is left, when fewer remain).
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    void section(const std::uint8_t*& start, std::size_t& len) {
        std::size_t want = 0;
        if (pos + 2 <= size) {
            want = static_cast<std::size_t>(data[pos] | (data[pos + 1] << 8));
            pos += 2;
        } else {
            pos = size;
        }
        start = data + pos;
        len = want < size - pos ? want : size - pos;
        pos += len;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/korvane-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    lock_dir = root + "/lock";
    net_dir = root + "/net";
    if (::mkdir(lock_dir.c_str(), 0755) != 0 || ::mkdir(net_dir.c_str(), 0755) != 0) std::abort();
    const std::string drives = "C=" + root + ";L=" + lock_dir + ";N=" + net_dir + ";\\\\FUZZ\\NET=" + net_dir;
    ::setenv("KORVANE_DRIVES", drives.c_str(), 1);
    sink = std::fopen("/dev/null", "w");
    if (!sink) std::abort();
    std::atexit(remove_tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    Reader r{data, size, 1};
    const std::uint8_t *lock, *net, *table;
    std::size_t lock_len, net_len, table_len;
    r.section(lock, lock_len);
    r.section(net, net_len);
    r.section(table, table_len);

    const bool fallback_lock = (flags & flag_fallback_lock_name) != 0;
    const std::string lock_file = lock_dir + (fallback_lock ? "/PARADOX.LCK" : "/PDOXUSRS.LCK");
    ::unlink((lock_dir + (fallback_lock ? "/PDOXUSRS.LCK" : "/PARADOX.LCK")).c_str());
    write_whole(lock_file, lock, lock_len);

    const bool fallback_net = (flags & flag_fallback_net_name) != 0;
    ::unlink((net_dir + "/PDOXUSRS.NET").c_str());
    ::unlink((net_dir + "/PARADOX.NET").c_str());
    if (net_len > 0) write_whole(net_dir + (fallback_net ? "/PARADOX.NET" : "/PDOXUSRS.NET"), net, net_len);

    const std::string table_file = lock_dir + "/FUZZ.DB";
    ::unlink(table_file.c_str());
    if (table_len > 0) write_whole(table_file, table, table_len);

    std::vector<std::string> args{"korvane"};
    if (flags & flag_quiet) args.push_back("-Q");
    switch ((flags & form_mask) >> 4) {
        case 0: args.push_back("L:"); break;
        case 1: args.push_back("L:\\"); break;
        case 2: args.push_back(fallback_lock ? "L:\\PARADOX.LCK" : "L:\\pdoxusrs.lck"); break;
        default: args.push_back(lock_dir + "/"); break;
    }
    if (flags & flag_report_file) args.push_back("/dev/null");
    if (flags & flag_record_only) args.push_back("-R");
    if (flags & flag_table_only) args.push_back("/T");

    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int status = korvane::run(static_cast<int>(args.size()), argv.data(), sink, sink);
    // Every run ends with status 0 or 1; anything else is a finding.
    if (status != 0 && status != 1) std::abort();
    return 0;
}
