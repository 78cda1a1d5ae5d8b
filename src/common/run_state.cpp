// Output helpers shared by every stage, and the entry prefix.
#include "common/run_state.h"

namespace korvane {

void report_printf(RunState& rs, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(rs.report, fmt, ap);
    va_end(ap);
}

void out_printf(RunState& rs, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(rs.out, fmt, ap);
    va_end(ap);
}

// Writes by length, so a zero byte inside the text does not cut it short.
void report_text(RunState& rs, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), rs.report);
}

// The message is written before the throw because the exception carries only the status.
void fail(RunState& rs, const char* msg, int status) {
    std::fputs(msg, rs.out);
    throw ProgramExit{status};
}

void write_entry_prefix(RunState& rs, int session, const char* user) {
    // Four places is a minimum: session 12345 takes five and shifts what follows.
    std::fprintf(rs.report, "     Session =%4d User=%s ", session, user);
}

std::string join_path(const std::string& drive, const std::string& dir,
                      const std::string& name, const std::string& ext) {
    std::string path = drive;
    // An empty drive gets no colon.
    if (drive.size() == 1) path += ':';
    path += dir;
    // An empty directory becomes the root: "C", "", "T" and ".DB" give "C:\T.DB", the extension
    // bringing its own dot.
    if (dir.empty() || (dir.back() != '\\' && dir.back() != '/')) path += '\\';
    path += name;
    path += ext;
    return path;
}

}  // namespace korvane
