// Fuzz target: the whole program, in-process, on one generated directory per
// input.  The input is split into a lock file, a network control file and a
// table header by the framing described in README.md; the first byte picks
// the switches, the lock file's names, the form of the command line and the
// report's form (text or JSON).  A JSON run's document is checked: one
// well-formed JSON value of valid UTF-8, nothing after it.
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

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "driver/driver.h"

namespace {

std::string root, lock_dir, net_dir, report_json;
std::FILE* sink = nullptr;

enum : std::uint8_t {
    flag_quiet = 0x01,
    flag_record_only = 0x02,
    flag_table_only = 0x04,
    flag_fallback_names = 0x08,  // PARADOX.LCK and PARADOX.NET
    form_mask = 0x30,  // two bits: how the lock file is named on the command line
    flag_json = 0x40,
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
    ::unlink(report_json.c_str());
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

std::string slurp(std::FILE* f) {
    std::string s;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// A JSON run's output must be exactly one JSON value, in valid UTF-8, with
// nothing after it but white space (the Reader says "root not singular"
// otherwise).  The handler takes every event and keeps nothing.
void check_document(const std::string& doc) {
    rapidjson::MemoryStream in(doc.data(), doc.size());
    rapidjson::BaseReaderHandler<> ignore;
    rapidjson::Reader reader;
    const rapidjson::ParseResult ok = reader.Parse<rapidjson::kParseValidateEncodingFlag>(in, ignore);
    if (!ok || doc.front() != '{') {
        std::fprintf(stderr, "korvane_fuzz: not one JSON document: %s at byte %zu of %zu\n",
                     ok ? "not an object" : rapidjson::GetParseError_En(ok.Code()), ok.Offset(), doc.size());
        std::abort();
    }
}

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
    report_json = root + "/report.json";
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

    const bool fallback_lock = (flags & flag_fallback_names) != 0;
    const bool json = (flags & flag_json) != 0;
    const std::string lock_file = lock_dir + (fallback_lock ? "/PARADOX.LCK" : "/PDOXUSRS.LCK");
    ::unlink((lock_dir + (fallback_lock ? "/PDOXUSRS.LCK" : "/PARADOX.LCK")).c_str());
    write_whole(lock_file, lock, lock_len);

    const bool fallback_net = fallback_lock;
    ::unlink((net_dir + "/PDOXUSRS.NET").c_str());
    ::unlink((net_dir + "/PARADOX.NET").c_str());
    if (net_len > 0) write_whole(net_dir + (fallback_net ? "/PARADOX.NET" : "/PDOXUSRS.NET"), net, net_len);

    const std::string table_file = lock_dir + "/FUZZ.DB";
    ::unlink(table_file.c_str());
    if (table_len > 0) write_whole(table_file, table, table_len);

    std::vector<std::string> args{"korvane"};
    if (json) args.push_back("--json");
    if (flags & flag_quiet) args.push_back("-Q");
    switch ((flags & form_mask) >> 4) {
        case 0: args.push_back("L:"); break;
        case 1: args.push_back("L:\\"); break;
        case 2: args.push_back(fallback_lock ? "L:\\PARADOX.LCK" : "L:\\pdoxusrs.lck"); break;
        default: args.push_back(lock_dir + "/"); break;
    }
    // A JSON run's report file is read back and checked.
    if (flags & flag_report_file) args.push_back(json ? report_json : std::string("/dev/null"));
    if (flags & flag_record_only) args.push_back("-R");
    if (flags & flag_table_only) args.push_back("/T");

    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // A JSON run's standard output is a memory-backed stream, read back.
    std::FILE* out = sink;
    char* out_bytes = nullptr;
    std::size_t out_size = 0;
    if (json) {
        ::unlink(report_json.c_str());
        out = ::open_memstream(&out_bytes, &out_size);
        if (!out) std::abort();
    }
    const int status = korvane::run(static_cast<int>(args.size()), argv.data(), out, sink);
    // Every run ends with status 0, 1 or 2; anything else is a finding.
    if (status < 0 || status > 2) std::abort();
    if (json) {
        if (std::fclose(out) != 0) std::abort();
        std::string doc(out_bytes, out_size);
        std::free(out_bytes);
        if (flags & flag_report_file) {
            // The document is in the report file, or on standard output
            // when the report file did not open; never in both.
            std::FILE* f = std::fopen(report_json.c_str(), "rb");
            if (f) {
                if (!doc.empty()) std::abort();
                doc = slurp(f);
                std::fclose(f);
            }
        }
        // Every command line made here gets past the switches, so every
        // JSON run writes its document.
        check_document(doc);
    }
    return 0;
}
