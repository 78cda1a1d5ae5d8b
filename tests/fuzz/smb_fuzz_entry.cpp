// One input: byte 0 picks the run (below), the rest is the server's document
// with its marks made the tree's (@ROOT@ its directory, @DEV@ its device,
// @INODE:share/a/PDOXUSRS.LCK@ a file's inode), so that a document can name
// the tree's own files and the join has something to join.
//
// The tree, made once per process:
//   <root>/share/a/PDOXUSRS.LCK, PDOXUSRS.NET   locks of ALICE (12, held) and of 9 (stale); drive A:
//   <root>/share/b/PDOXUSRS.LCK, PDOXUSRS.NET   a lock of BOB (7); drive B:
//   <root>/share/c/PDOXUSRS.LCK                 a lock whose net-file directory (Q:) does not resolve
//   <root>/smb.json                             the document, written for each input
// Drive C is the root, so that no path in the files reaches the rest of the
// machine.
//
// Checks: the reader gives one of its results, and nothing decoded when it
// refuses; every run ends with a status its mode has; a JSON run writes one
// JSON document of valid UTF-8 (an object of its kind, with the server's
// evidence when the scan ran); the exposition is lines of the text format
// whole; the scan's text, the raw list and standard error hold no control
// byte but the line end.
#include "smb_fuzz_entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "common/byte_view.h"
#include "driver/driver.h"
#include "model/smb.h"
#include "smb/smbstatus.h"
#include "support/fixtures.h"

namespace smb_fuzz {
namespace {

using fixtures::Bytes;

std::string root, document, drives;

// The drive map and the current directory of the runs, for one run: what
// they were is put back after it (the test suite runs other tests in the
// same process).
struct Place {
    std::string old_dir;
    std::string old_drives;
    bool had_drives = false;
    Place() {
        char buf[4096];
        if (!::getcwd(buf, sizeof buf)) std::abort();
        old_dir = buf;
        const char* d = std::getenv("KORVANE_DRIVES");
        had_drives = d != nullptr;
        if (d) old_drives = d;
        ::setenv("KORVANE_DRIVES", drives.c_str(), 1);
        if (::chdir(root.c_str()) != 0) std::abort();
    }
    ~Place() {
        if (had_drives)
            ::setenv("KORVANE_DRIVES", old_drives.c_str(), 1);
        else
            ::unsetenv("KORVANE_DRIVES");
        if (::chdir(old_dir.c_str()) != 0) std::abort();
    }
};

enum Mode : std::uint8_t {
    scan_json,
    scan_text,
    scan_prometheus,
    locks_text,
    locks_json,
    scan_json_idle,
    locks_raw,
    scan_prometheus_idle,
};
constexpr std::uint8_t mode_mask = 0x07;
constexpr std::uint8_t flag_host_path = 0x08;  // the share named by its host path (else "share" from the root)

void remove_tree() {
    for (const char* f : {"/share/a/PDOXUSRS.LCK", "/share/a/PDOXUSRS.NET", "/share/b/PDOXUSRS.LCK",
                          "/share/b/PDOXUSRS.NET", "/share/c/PDOXUSRS.LCK", "/smb.json"})
        ::unlink((root + f).c_str());
    for (const char* d : {"/share/a", "/share/b", "/share/c", "/share"}) ::rmdir((root + d).c_str());
    ::rmdir(root.c_str());
}

Bytes lock_file(const std::string& net_dir, const std::vector<fixtures::Entry>& entries) {
    fixtures::BlockLockFile f;
    f.net_dir(net_dir);
    f.table("ORDERS", fixtures::block(entries));
    return f.build();
}

Bytes net_file(const char* user, int session) {
    fixtures::NetFile n(4);
    n.user(1, user, session);
    return n.build();
}

struct Captured {
    std::FILE* stream = nullptr;
    char* bytes = nullptr;
    std::size_t size = 0;
    Captured() {
        stream = ::open_memstream(&bytes, &size);
        if (!stream) std::abort();
    }
    std::string take() {
        std::fclose(stream);
        std::string s(bytes, size);
        std::free(bytes);
        return s;
    }
};

std::string one_json_document(const std::string& doc, const char* kind, bool with_smb) {
    rapidjson::MemoryStream in(doc.data(), doc.size());
    rapidjson::BaseReaderHandler<> ignore;
    rapidjson::Reader reader;
    const rapidjson::ParseResult ok = reader.Parse<rapidjson::kParseValidateEncodingFlag>(in, ignore);
    if (!ok)
        return std::string("not one JSON document: ") + rapidjson::GetParseError_En(ok.Code()) + " at byte " +
               std::to_string(ok.Offset()) + " of " + std::to_string(doc.size());
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    if (!d.IsObject() || !d.HasMember("kind") || !d["kind"].IsString() || std::strcmp(d["kind"].GetString(), kind) != 0)
        return std::string("not a document of kind ") + kind;
    if (with_smb && !(d.HasMember("smb") && d["smb"].IsObject())) return "a scan with --smb without its \"smb\"";
    return "";
}

bool name_char(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// One line of the text exposition format, whole.
bool exposition_line(const std::string& line) {
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
        std::size_t i = 7;
        if (i >= line.size() || !name_char(line[i], true)) return false;
        while (i < line.size() && name_char(line[i], false)) ++i;
        if (line[5] == 'Y') return line.compare(i, std::string::npos, " gauge") == 0;
        return i < line.size() && line[i] == ' ';
    }
    std::size_t i = 0;
    if (line.empty() || !name_char(line[0], true)) return false;
    while (i < line.size() && name_char(line[i], false)) ++i;
    if (i < line.size() && line[i] == '{') {
        ++i;
        for (;;) {
            if (i >= line.size() || !name_char(line[i], true)) return false;
            while (i < line.size() && name_char(line[i], false)) ++i;
            if (line.compare(i, 2, "=\"") != 0) return false;
            i += 2;
            for (;;) {
                if (i >= line.size()) return false;
                if (line[i] == '"') break;
                if (line[i] == '\\') {
                    if (i + 1 >= line.size() || std::strchr("\\\"n", line[i + 1]) == nullptr) return false;
                    i += 2;
                    continue;
                }
                ++i;
            }
            ++i;
            if (i < line.size() && line[i] == ',') {
                ++i;
                continue;
            }
            if (i < line.size() && line[i] == '}') {
                ++i;
                break;
            }
            return false;
        }
    }
    if (i >= line.size() || line[i] != ' ') return false;
    const std::string value = line.substr(i + 1);
    if (value.empty() || value.find_first_not_of("0123456789.-e+") != std::string::npos) return false;
    char* end = nullptr;
    std::strtod(value.c_str(), &end);
    return end && *end == '\0';
}

std::string exposition(const std::string& text) {
    if (text.empty() || text.back() != '\n') return "the exposition does not end with a line end";
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (!exposition_line(line)) return "not a line of the exposition format: " + line;
        start = end + 1;
    }
    return "";
}

std::string no_controls(const std::string& text, const char* what) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F)
            return std::string(what) + ": control byte " + std::to_string(c) + " at byte " + std::to_string(i);
    }
    return "";
}

// The document with its marks made the tree's: @ROOT@ its directory, @DEV@
// its device, @INODE:PATH@ the inode of PATH below it (0 when there is none).
std::string with_tree(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const std::size_t at = in.find('@', i);
        if (at == std::string::npos) break;
        out.append(in, i, at - i);
        struct stat st {};
        if (in.compare(at, 6, "@ROOT@") == 0) {
            out += root;
            i = at + 6;
        } else if (in.compare(at, 5, "@DEV@") == 0) {
            out += std::to_string(::stat(root.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_dev) : 0ULL);
            i = at + 5;
        } else if (in.compare(at, 7, "@INODE:") == 0 && in.find('@', at + 7) != std::string::npos) {
            const std::size_t end = in.find('@', at + 7);
            const std::string path = root + "/" + in.substr(at + 7, end - at - 7);
            out += std::to_string(::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0ULL);
            i = end + 1;
        } else {
            out += '@';
            i = at + 1;
        }
    }
    if (i < in.size()) out.append(in, i, std::string::npos);
    return out;
}

}  // namespace

void init() {
    char tmpl[] = "/tmp/korvane-smb-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    for (const char* d : {"/share", "/share/a", "/share/b", "/share/c"})
        if (::mkdir((root + d).c_str(), 0755) != 0) std::abort();
    fixtures::write_file(root + "/share/a/PDOXUSRS.LCK",
                         lock_file("A:\\", {fixtures::record_lock(12, 1, 42), fixtures::record_lock(9, 3, 8)}));
    fixtures::write_file(root + "/share/a/PDOXUSRS.NET", net_file("ALICE", 12));
    fixtures::write_file(root + "/share/b/PDOXUSRS.LCK", lock_file("B:\\", {fixtures::record_lock(7, 2, 17)}));
    fixtures::write_file(root + "/share/b/PDOXUSRS.NET", net_file("BOB", 7));
    fixtures::write_file(root + "/share/c/PDOXUSRS.LCK", lock_file("Q:\\", {fixtures::record_lock(5, 4, 3)}));
    document = root + "/smb.json";
    drives = "C=" + root + ";A=" + root + "/share/a;B=" + root + "/share/b";
    std::atexit(remove_tree);
}

std::string run_one(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return "";
    const std::uint8_t flags = data[0];
    const std::string doc = with_tree(std::string(reinterpret_cast<const char*>(data + 1), size - 1));

    // The reader on its own.
    {
        korvane::model::SmbStatus status;
        std::string reason;
        const korvane::ByteView bytes(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size());
        const korvane::smb::ParseResult r = korvane::smb::parse_smbstatus(bytes, status, reason);
        switch (r) {
            case korvane::smb::ParseResult::ok:
                break;
            case korvane::smb::ParseResult::too_large:
            case korvane::smb::ParseResult::not_json:
            case korvane::smb::ParseResult::not_smbstatus:
                if (reason.empty()) return "a refused document without a reason";
                if (!status.sessions.empty() || !status.tcons.empty() || !status.open_files.empty() ||
                    !status.byte_range_locks.empty() || !status.version.empty())
                    return "a refused document decoded: " + reason;
                break;
            default:
                return "a result of the reader that is none of its own";
        }
    }

    fixtures::write_file(document, Bytes(doc.begin(), doc.end()));
    const Mode mode = static_cast<Mode>(flags & mode_mask);
    const bool scan = mode != locks_text && mode != locks_json && mode != locks_raw;
    std::vector<std::string> args{"korvane", scan ? "--scan" : "--locks", "--smb=" + document,
                                  "--smb-max-age=1000000000"};
    switch (mode) {
        case scan_json: case locks_json: args.push_back("--json"); break;
        case scan_json_idle: args.push_back("--json"); args.push_back("--require-idle"); break;
        case scan_prometheus: args.push_back("--prometheus"); break;
        case scan_prometheus_idle: args.push_back("--prometheus"); args.push_back("--require-idle"); break;
        case locks_raw: args.push_back("--raw"); break;
        case scan_text: case locks_text: break;
    }
    args.push_back(flags & flag_host_path ? root + "/share" : std::string("share"));
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    Captured out, err;
    int status;
    {
        const Place here;
        status = korvane::run(static_cast<int>(args.size()), argv.data(), out.stream, err.stream);
    }
    const std::string printed = out.take(), said = err.take();

    if (status < 0 || status > 3) return "status " + std::to_string(status);
    std::string failed = no_controls(said, "standard error");
    if (!failed.empty()) return failed;
    // Status 1: the saved document refused at its first read, nothing printed.
    if (status == 1) return printed.empty() ? "" : "status 1 with output";
    switch (mode) {
        case scan_json:
        case scan_json_idle: return one_json_document(printed, "scan", true);
        case locks_json: return one_json_document(printed, "locks", false);
        case scan_prometheus:
        case scan_prometheus_idle: return exposition(printed);
        case scan_text: return no_controls(printed, "the scan's text");
        case locks_raw: return no_controls(printed, "the raw list");
        case locks_text: return printed.rfind("DIRECTORY ", 0) == 0 ? "" : "a list without its heading";
    }
    return "";
}

}  // namespace smb_fuzz
