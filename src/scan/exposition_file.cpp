// The exposition file that --prometheus=FILE names: refused when it is a
// Paradox file or a second name of one, written whole beside itself and
// renamed over, and by the repeated scan only when it would say something
// new (or has grown old).
#include "scan/scan.h"
#include "scan/walker.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockfile/blockfile.h"
#include "common/codepage.h"
#include "common/control_bytes.h"
#include "common/dos_text.h"
#include "common/hex.h"
#include "common/program_exit.h"
#include "common/sha256.h"
#include "common/text_out.h"
#include "formats/formats.h"
#include "formats/host_neighbours.h"
#include "model/lock_text.h"
#include "model/reader.h"
#include "netfile/netfile.h"
#include "recordfile/recordfile.h"
#include "samba/audit.h"
#include "scan/ages.h"
#include "scan/byte_log.h"
#include "scan/log.h"
#include "scan/memory.h"
#include "scan/facts.h"
#include "scan/texts.h"
#include "scan/trees.h"
#include "watch/changes.h"
#include "watch/clock.h"
#include "watch/snapshot.h"
#include "watch/watch.h"

namespace korvane {
namespace scan_walk {

namespace {

// The exposition file must never be a Paradox file, nor a second name of
// any file: the rule of the report file, on its last component.
bool paradox_extension(const std::string& path) {
    const std::size_t sep = path.find_last_of("\\/:");
    return report_name_refused(sep == std::string::npos ? path : path.substr(sep + 1));
}

}  // namespace

// Why the exposition file, at host path file, is refused; empty when it is not.
std::string refusal(const std::string& file) {
    if (paradox_extension(file)) return "a Paradox file's name";
    std::string what;
    if (platform::has_other_name(file, &what)) return what;
    return "";
}

// The host path of the exposition file; false, said on err, when it is
// refused or cannot be reached.
bool exposition_path(platform::Host& host, const std::string& file, std::string& path, std::FILE* err) {
    if (!platform::output_host_path(host, file, path)) {
        std::fprintf(err, "korvane: refusing to write %s: %s\n", escape_controls(file).c_str(), std::strerror(ENOENT));
        return false;
    }
    std::string why = refusal(path);
    if (why.empty() && path != file && paradox_extension(file)) why = "a Paradox file's name";
    if (!why.empty()) std::fprintf(err, "korvane: refusing to write %s: %s\n", escape_controls(file).c_str(), why.c_str());
    return why.empty();
}

// The exposition written whole to a temporary file beside file, then
// renamed over it: a reader sees the old file or the new one, never a part.
// What file is now is compared once more with the inputs the scan opened.
bool write_exposition(platform::Host& host, const scan::Scan& result, ScanPrinter exposition, const std::string& name,
                      const std::string& file, std::string& reason) {
    platform::guard_path(host, file, name);
    platform::TemporaryFile tmp;
    if (!platform::create_beside(file, tmp, reason)) return false;
    TextOut out(tmp.stream, false);
    exposition(result, out);
    out.drain();
    if (!platform::commit_temporary(tmp, file, reason)) return false;
    // The file that holds the exposition now is the one the next scan must not read.
    platform::guard_path(host, file, name);
    return true;
}

namespace {

#ifndef _WIN32
// The longest an unchanged exposition file goes unwritten.
constexpr std::int64_t exposition_refresh_ms = 60 * 1000;

// Where the lines that carry the scan's time begin in an exposition.
std::string_view steady_part(std::string_view bytes) {
    const std::size_t at = bytes.rfind("# HELP korvane_last_success_timestamp_seconds ");
    return at == std::string_view::npos ? bytes : bytes.substr(0, at);
}
#endif

}  // namespace

// write_exposition() for the repeated scan: the exposition made in memory
// first, and the file left as it is when it would say the same as the
// file last written (see WrittenExposition), and that file is still there.
// written says whether the file was written.
bool renew_exposition(platform::Host& host, const scan::Scan& result, ScanPrinter exposition, const std::string& name,
                      const std::string& file, std::int64_t now_ms, WrittenExposition& last, std::string& reason) {
#ifdef _WIN32
    // No stream in memory here: written every time.
    (void)now_ms;
    (void)last;
    return write_exposition(host, result, exposition, name, file, reason);
#else
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* memory = ::open_memstream(&data, &size);
    if (!memory) return write_exposition(host, result, exposition, name, file, reason);
    {
        TextOut out(memory, false);
        exposition(result, out);
        out.drain();
    }
    std::fclose(memory);
    const std::unique_ptr<char, void (*)(void*)> held(data, std::free);
    const std::string_view bytes(data, size);
    const Sha256Digest steady = sha256(steady_part(bytes));
    const auto state = [&file](std::uint64_t (&f)[5]) {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0) return false;
        const std::uint64_t now[5] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                      static_cast<std::uint64_t>(st.st_size),
                                      static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
        std::copy(now, now + 5, f);
        return true;
    };
    std::uint64_t there[5] = {};
    if (last.written && steady == last.steady && now_ms - last.at_ms < exposition_refresh_ms && state(there) &&
        std::equal(there, there + 5, last.file))
        return true;
    platform::guard_path(host, file, name);
    platform::TemporaryFile tmp;
    if (!platform::create_beside(file, tmp, reason)) return false;
    // A failed write is the stream's error, which commit_temporary() says.
    if (!bytes.empty()) (void)std::fwrite(bytes.data(), 1, bytes.size(), tmp.stream);
    if (!platform::commit_temporary(tmp, file, reason)) return false;
    platform::guard_path(host, file, name);
    last.written = state(last.file);
    last.steady = steady;
    last.at_ms = now_ms;
    return true;
#endif
}

}  // namespace scan_walk
}  // namespace korvane
