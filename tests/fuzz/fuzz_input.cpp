// The fuzz target's input as an installation (see README.md): the framing,
// the tree it is written into, the run it makes and the checks of a JSON
// run's document.  Shared by the fuzz target, which ends on the first
// finding, and the replay of the corpus in the test suite, which reports it.
#include "fuzz/fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "driver/driver.h"

namespace fuzzinput {

namespace {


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
    if (fd < 0) fail("cannot write " + path);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) fail("cannot write " + path);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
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
}  // namespace

void check_document(const std::string& doc) {
    rapidjson::MemoryStream in(doc.data(), doc.size());
    rapidjson::BaseReaderHandler<> ignore;
    rapidjson::Reader reader;
    const rapidjson::ParseResult ok = reader.Parse<rapidjson::kParseValidateEncodingFlag>(in, ignore);
    if (!ok || doc.front() != '{') {
        fail(std::string("not one JSON document: ") +
             (ok ? "not an object" : rapidjson::GetParseError_En(ok.Code())) + " at byte " +
             std::to_string(ok.Offset()) + " of " + std::to_string(doc.size()));
    }
}

namespace {

[[noreturn]] void bad_field(const char* what, const rapidjson::Value& field) {
    const char* hex = field.HasMember("hex") && field["hex"].IsString() ? field["hex"].GetString() : "?";
    fail(std::string("group-lock field: ") + what + " (hex " + hex + ")");
}

// The names of the type codes, written out here apart from the program's.
const char* type_name_of(int code) {
    static const char* const names[25] = {nullptr, "alpha", "date", "short", "long", "money", "number", nullptr,
                                          nullptr, "logical", nullptr, nullptr, "memo", "blob", "formatted_memo",
                                          "ole", "graphic", nullptr, nullptr, nullptr, "time", "timestamp",
                                          "autoincrement", "bcd", "bytes"};
    return code >= 0 && code < 25 ? names[code] : nullptr;
}

// Two digits of a text at i, within lo..hi.
bool digits(const char* s, std::size_t i, int n, int lo, int hi) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
        const char c = s[i + static_cast<std::size_t>(k)];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v >= lo && v <= hi;
}
bool iso_date(const char* s) {
    return std::strlen(s) >= 10 && digits(s, 0, 4, 1, 9999) && s[4] == '-' && digits(s, 5, 2, 1, 12) &&
           s[7] == '-' && digits(s, 8, 2, 1, 31);
}
bool iso_time(const char* s) {
    return std::strlen(s) == 12 && digits(s, 0, 2, 0, 23) && s[2] == ':' && digits(s, 3, 2, 0, 59) && s[5] == ':' &&
           digits(s, 6, 2, 0, 59) && s[8] == '.' && digits(s, 9, 3, 0, 999);
}

// A field's value against its raw bytes: blank bytes are null, integers and
// numbers are those the bytes hold (decoded here on their own), logicals
// and ISO forms have their shapes, undecoded types are null.
void check_field(const rapidjson::Value& f) {
    if (!f.IsObject() || !f.HasMember("type") || !f["type"].IsInt() || !f.HasMember("hex") || !f["hex"].IsString() ||
        !f.HasMember("value") || !f.HasMember("type_name"))
        bad_field("members missing", f);
    const int type = f["type"].GetInt();
    const char* want_name = type_name_of(type);
    const rapidjson::Value& name = f["type_name"];
    if (want_name ? !(name.IsString() && std::strcmp(name.GetString(), want_name) == 0) : !name.IsNull())
        bad_field("type_name", f);
    const std::string hex = f["hex"].GetString();
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) bad_field("hex", f);
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    bool blank = true;
    for (std::uint8_t x : b) blank = blank && x == 0;
    const rapidjson::Value& v = f["value"];
    if (blank && !v.IsNull()) bad_field("a blank value that is not null", f);
    if (v.IsNull()) return;
    auto be = [&](std::size_t n) {
        if (b.size() < n) bad_field("a value from too few bytes", f);
        std::uint64_t u = 0;
        for (std::size_t i = 0; i < n; ++i) u = u << 8 | b[i];
        return u;
    };
    switch (type) {
        case 1:
            if (!v.IsString()) bad_field("alpha", f);
            break;
        case 3: {
            const std::uint64_t u = be(2) ^ 0x8000u;
            const int want = u >= 0x8000u ? static_cast<int>(u) - 0x10000 : static_cast<int>(u);
            if (!v.IsInt() || v.GetInt() != want) bad_field("short", f);
            break;
        }
        case 4:
        case 22: {
            const std::uint64_t u = be(4) ^ 0x80000000u;
            const long long want = u >= 0x80000000u ? static_cast<long long>(u) - 0x100000000LL : static_cast<long long>(u);
            if (!v.IsInt64() || v.GetInt64() != want) bad_field("long", f);
            break;
        }
        case 5:
        case 6: {
            std::uint64_t u = be(8);
            u = u & 0x8000000000000000ULL ? u & ~0x8000000000000000ULL : ~u;
            double want;
            std::memcpy(&want, &u, sizeof want);
            // Read back with full precision, the JSON number is the same double.
            if (!v.IsNumber() || !(v.GetDouble() == want)) bad_field("number", f);
            break;
        }
        case 9:
            if (!v.IsBool() || b.empty() || b[0] != (v.GetBool() ? 0x81 : 0x80)) bad_field("logical", f);
            break;
        case 2:
            if (!v.IsString() || std::strlen(v.GetString()) != 10 || !iso_date(v.GetString())) bad_field("date", f);
            break;
        case 20:
            if (!v.IsString() || !iso_time(v.GetString())) bad_field("time", f);
            break;
        case 21:
            if (!v.IsString() || std::strlen(v.GetString()) != 23 || !iso_date(v.GetString()) ||
                v.GetString()[10] != 'T' || !iso_time(v.GetString() + 11))
                bad_field("timestamp", f);
            break;
        default:
            bad_field("a value of a type not decoded", f);
    }
}

}  // namespace

// Every group lock's fields in the document.
void check_fields(const std::string& doc) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag>(doc.data(), doc.size());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("tables") || !d["tables"].IsArray()) return;
    for (const rapidjson::Value& t : d["tables"].GetArray()) {
        if (!t.HasMember("locks")) continue;
        for (const rapidjson::Value& l : t["locks"].GetArray()) {
            if (!l.HasMember("group")) continue;
            for (const rapidjson::Value& f : l["group"]["fields"].GetArray()) check_field(f);
        }
    }
}

Tree::Tree(const std::string& root) : root_(root), lock_dir_(root + "/lock"), net_dir_(root + "/net"),
                                      report_json_(root + "/report.json") {
    if (::mkdir(lock_dir_.c_str(), 0755) != 0 || ::mkdir(net_dir_.c_str(), 0755) != 0)
        fail("cannot make the tree in " + root);
}

std::string Tree::drives() const {
    return "C=" + root_ + ";L=" + lock_dir_ + ";N=" + net_dir_ + ";\\\\FUZZ\\NET=" + net_dir_;
}

void Tree::remove() const {
    for (const char* name : {"/PDOXUSRS.LCK", "/PARADOX.LCK", "/FUZZ.DB"}) ::unlink((lock_dir_ + name).c_str());
    for (const char* name : {"/PDOXUSRS.NET", "/PARADOX.NET"}) ::unlink((net_dir_ + name).c_str());
    ::unlink(report_json_.c_str());
    ::rmdir(lock_dir_.c_str());
    ::rmdir(net_dir_.c_str());
    ::rmdir(root_.c_str());
}

std::vector<std::string> Tree::install(const std::uint8_t* data, std::size_t size) const {
    const std::uint8_t flags = size > 0 ? data[0] : 0;
    Reader r{data, size, 1};
    const std::uint8_t *lock, *net, *table;
    std::size_t lock_len, net_len, table_len;
    r.section(lock, lock_len);
    r.section(net, net_len);
    r.section(table, table_len);

    const bool fallback_lock = (flags & flag_fallback_names) != 0;
    const bool json = (flags & flag_json) != 0;
    const std::string lock_file = lock_dir_ + (fallback_lock ? "/PARADOX.LCK" : "/PDOXUSRS.LCK");
    ::unlink((lock_dir_ + (fallback_lock ? "/PDOXUSRS.LCK" : "/PARADOX.LCK")).c_str());
    write_whole(lock_file, lock, lock_len);

    const bool fallback_net = fallback_lock;
    ::unlink((net_dir_ + "/PDOXUSRS.NET").c_str());
    ::unlink((net_dir_ + "/PARADOX.NET").c_str());
    if (net_len > 0) write_whole(net_dir_ + (fallback_net ? "/PARADOX.NET" : "/PDOXUSRS.NET"), net, net_len);

    const std::string table_file = lock_dir_ + "/FUZZ.DB";
    ::unlink(table_file.c_str());
    if (table_len > 0) write_whole(table_file, table, table_len);

    std::vector<std::string> args{"korvane"};
    if (json) args.push_back("--json");
    if (flags & flag_quiet) args.push_back("-Q");
    switch ((flags & form_mask) >> 4) {
        case 0: args.push_back("L:"); break;
        case 1: args.push_back("L:\\"); break;
        case 2: args.push_back(fallback_lock ? "L:\\PARADOX.LCK" : "L:\\pdoxusrs.lck"); break;
        default: args.push_back(lock_dir_ + "/"); break;
    }
    // A JSON run's report file is read back and checked.
    if (flags & flag_report_file) args.push_back(json ? report_json_ : std::string("/dev/null"));
    if (flags & flag_record_only) args.push_back("-R");
    if (flags & flag_table_only) args.push_back("/T");

    return args;
}

void Tree::run(const std::uint8_t* data, std::size_t size, std::FILE* sink) const {
    if (size == 0) return;
    const std::uint8_t flags = data[0];
    const bool json = (flags & flag_json) != 0;
    const std::vector<std::string> args = install(data, size);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // A JSON run's standard output is a memory-backed stream, read back.
    std::FILE* out = sink;
    char* out_bytes = nullptr;
    std::size_t out_size = 0;
    if (json) {
        ::unlink(report_json_.c_str());
        out = ::open_memstream(&out_bytes, &out_size);
        if (!out) fail("open_memstream");
    }
    const int status = korvane::run(static_cast<int>(args.size()), argv.data(), out, sink);
    // Every run ends with status 0, 1 or 2; anything else is a finding.
    if (status < 0 || status > 2) fail("status " + std::to_string(status));
    if (json) {
        if (std::fclose(out) != 0) fail("the memory stream did not close");
        std::string doc(out_bytes, out_size);
        std::free(out_bytes);
        if (flags & flag_report_file) {
            // The document is in the report file, or on standard output
            // when the report file did not open; never in both.
            std::FILE* f = std::fopen(report_json_.c_str(), "rb");
            if (f) {
                if (!doc.empty()) fail("a document both in the report file and on standard output");
                doc = slurp(f);
                std::fclose(f);
            }
        }
        // Every command line made here gets past the switches, so every
        // JSON run writes its document.
        check_document(doc);
        check_fields(doc);
    }
}

}  // namespace fuzzinput
