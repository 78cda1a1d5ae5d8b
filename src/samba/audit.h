// The audit of a Samba server's settings for Paradox data: which shares
// hold Paradox data, and what in their effective settings endangers it
// (clients caching tables and lock files under oplocks or leases, locking
// switched off), each with the line to write instead.  judge() decodes
// testparm's listings handed to it; check_samba() runs testparm and looks
// under the shares' paths (src/samba/collect.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "samba/settings.h"

namespace korvane {
namespace samba {

enum class Severity { info, warning, error };
const char* severity_name(Severity severity);

// The findings' codes, the one list of them: X(code, severity) for each,
// in the order they are listed.  A code's name is "samba_" and the code;
// the scan's codes (scan::Code, scan/facts.h) take these from this list,
// under the same names, and its findings' table their severities.
#define KORVANE_SAMBA_CODES(X)     \
    X(locking_off, error)          \
    X(fake_oplocks, error)         \
    X(oplocks, warning)            \
    X(leases, warning)             \
    X(durable_handles, warning)    \
    X(config_unreadable, warning)  \
    X(posix_locking_off, info)     \
    X(read_only_share, info)

enum class Code {
#define KORVANE_SAMBA_CODE_VALUE(code, severity) code,
    KORVANE_SAMBA_CODES(KORVANE_SAMBA_CODE_VALUE)
#undef KORVANE_SAMBA_CODE_VALUE
};
#define KORVANE_SAMBA_CODE_ONE(code, severity) +1
constexpr std::size_t code_count = 0 KORVANE_SAMBA_CODES(KORVANE_SAMBA_CODE_ONE);
#undef KORVANE_SAMBA_CODE_ONE
const char* code_name(Code code);  // "samba_locking_off", ...
Severity code_severity(Code code);

// Where an effective value came from.
enum class Origin { share, global, fallback };
const char* origin_name(Origin origin);  // "share", "global", "default"
const char* origin_text(Origin origin);  // "the share", "[global]", "Samba's default"

struct Finding {
    Code code = Code::config_unreadable;
    Severity severity = Severity::warning;
    std::string share;    // the share's name; empty for the configuration as a whole
    std::string path;     // the share's path
    std::string setting;  // the parameter, as testparm names it
    std::string value;    // its effective value, as testparm prints it
    Origin origin = Origin::fallback;
    std::string detail;   // what else the verdict rests on (empty when nothing)
    std::string risk;     // one sentence
    std::string fix;      // the line to write instead
    // samba_oplocks, samba_leases, samba_durable_handles: the names of the
    // family that veto oplock files leaves open (in lower case too only
    // where the share compares case).
    std::vector<std::string> not_covered;
};

// The finding as one line of text: share, setting, value and origin, the
// detail, the risk and the line to write.
std::string finding_text(const Finding& finding);

// Why a share is judged or not.
enum class Verdict { judged, no_paradox_data, printer, homes, substitution, no_path, unreadable_path };
const char* verdict_name(Verdict verdict);  // "judged", "no_paradox_data", ...

struct Share {
    std::string name;
    std::string path;
    Verdict verdict = Verdict::no_path;
    std::string evidence;  // judged: the first Paradox file found, or the scan path in it
    std::string reason;    // why the path could not be searched, or how the search was bounded
};

struct Audit {
    std::string config;  // the file given; empty: testparm's default configuration
    std::string loaded;  // the file testparm says it loaded (empty when it does not say)
    bool read = false;   // the settings were read
    std::string error;   // why they were not
    std::vector<Share> shares;
    std::vector<Finding> findings;  // errors first, then warnings, then information, each by share
    // 0 nothing above info, 3 a warning, 2 an error; 1 when the settings were not read.
    int status() const;
};

// What the audit learns of a share's path: whether Paradox data is there
// (evidence: the file found, or the scan path that lies in it), or why the
// path could not be looked at.
struct PathLook {
    bool paradox = false;
    std::string evidence;
    bool unreadable = false;  // the path could not be looked at: reason says why
    std::string reason;       // why it could not, or where the search stopped
};
using Probe = std::function<PathLook(const std::string& path)>;

// Judges the shares of testparm's listings: verbose is that of -s -v
// (every global, each share's own lines), plain that of -s (the globals
// that are not Samba's defaults).  probe is asked only for the shares that
// can be judged (not printers, [homes] or paths with % substitutions).
void judge(const Settings& verbose, const Settings& plain, const Probe& probe, Audit& audit);

// The patterns of a veto list ("/*.DB/*.PX/"), in order, empty ones left out.
std::vector<std::string> veto_patterns(const std::string& list);
// A name against a pattern as Samba matches a veto list's: '*' any run of
// characters, '?' any one, other characters themselves, in ASCII case or
// not as case_sensitive says.
bool wildcard_match(const std::string& pattern, const std::string& name, bool case_sensitive);
// The names of the Paradox family (upper and lower case) that a veto list
// does not cover.
std::vector<std::string> uncovered_names(const std::string& list, bool case_sensitive);

// The veto list that covers the family.
extern const char* const recommended_veto;

// How far the search for Paradox data under a share goes: it stops at the
// first Paradox file, and after this many directory levels below the
// share's path, this many directories or this many seconds.
constexpr int search_depth = 6;
constexpr std::size_t search_directories = 20000;
constexpr double search_seconds = 5.0;

// testparm's bounds: the bytes of each of its listings, and how long it may take.
constexpr std::size_t testparm_output_limit = 8 * 1024 * 1024;
constexpr int testparm_timeout_ms = 30 * 1000;

// Runs testparm on config (empty: its default configuration), judges the
// shares, with scan_roots (host paths) as Paradox data in the shares they
// lie in.  audit.read is false, with audit.error, when testparm is missing
// or refuses the configuration.
void check_samba(const std::string& config, const std::vector<std::string>& scan_roots, Audit& audit);

}  // namespace samba
}  // namespace korvane
