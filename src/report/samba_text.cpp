// The Samba settings audit's text report.
#include <string>

#include "common/text_out.h"
#include "report/samba_output.h"

namespace korvane {
namespace samba {

namespace {

// Only 1 takes the singular: "0 shares", "1 share", "2 shares".
std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Takes the first name that is not empty, config before loaded, and falls back to a fixed phrase,
// so the result is never empty. The JSON document writes the two names as separate members
// instead.
std::string config_name(const Audit& a) {
    if (!a.config.empty()) return a.config;
    if (!a.loaded.empty()) return a.loaded;
    return "testparm's default configuration";
}

// Evidence and reason are put in as they came, so the caller has to escape the result before it
// reaches a terminal, as print_text does. For no_paradox_data the reason is optional and its
// parentheses go with it.
std::string verdict_text(const Share& s) {
    switch (s.verdict) {
        case Verdict::judged: return "judged: Paradox data at " + s.evidence;
        case Verdict::no_paradox_data:
            return "not judged: no Paradox data found" + (s.reason.empty() ? std::string() : " (" + s.reason + ")");
        case Verdict::printer: return "not judged: a printer share";
        case Verdict::homes: return "not judged: the users' home directories";
        case Verdict::substitution: return "not judged: a path with % substitutions";
        case Verdict::no_path: return "not judged: no path";
        case Verdict::unreadable_path: return "not judged: the path cannot be read: " + s.reason;
    }
    // Reached only by a value that none of the cases names. Without a default label, a compiler
    // can warn when a new verdict has no case.
    return "";
}

// The heading and the "Findings" line give totals ahead of the lists they sum up, so both lists
// are counted before the first byte is written. Names and values from the audit go out through
// escaped(), the report's own words through text().
void print_text(const Audit& a, TextOut& out) {
    std::size_t judged = 0, by_severity[3] = {0, 0, 0};
    for (const Share& s : a.shares)
        if (s.verdict == Verdict::judged) ++judged;
    // The same numbering as in the JSON printer: 0 info, 1 warning, 2 error.
    for (const Finding& f : a.findings) ++by_severity[static_cast<int>(f.severity)];
    out.text("Samba settings of ");
    out.escaped(config_name(a));
    out.text(": ");
    out.text(counted(a.shares.size(), "share", "shares"));
    out.text(", ");
    out.text(std::to_string(judged));
    out.text(" judged");
    out.line_end();
    for (const Share& s : a.shares) {
        out.text("  [");
        out.escaped(s.name);
        out.text("]");
        if (!s.path.empty()) {
            out.put(' ');
            out.escaped(s.path);
        }
        out.text(": ");
        out.escaped(verdict_text(s));
        out.line_end();
    }
    // Nothing has been put on this line yet, so ending it leaves a blank line between the shares
    // and the findings.
    out.line_end();
    out.text("Findings: ");
    out.text(counted(by_severity[2], "error", "errors"));
    out.text(", ");
    out.text(counted(by_severity[1], "warning", "warnings"));
    out.text(", ");
    // "info" reads the same for one and for many, so counted() is not needed.
    out.text(std::to_string(by_severity[0]));
    out.text(" info");
    out.line_end();
    for (const Finding& f : a.findings) {
        out.text("  ");
        out.text(severity_name(f.severity));
        out.put(' ');
        out.text(code_name(f.code));
        out.text(" [");
        out.escaped(f.share);
        out.text("] ");
        out.escaped(f.setting + " = " + f.value);
        out.text(" (");
        out.text(origin_text(f.origin));
        out.text(")");
        if (!f.detail.empty()) {
            out.text(", ");
            out.escaped(f.detail);
        }
        out.line_end();
        out.text("      ");
        out.escaped(f.risk);
        out.line_end();
        out.text("      Write instead: ");
        out.escaped(f.fix);
        out.line_end();
    }
    out.text("Exit status ");
    out.number(a.status());
    out.line_end();
}

}  // namespace samba
}  // namespace korvane
