/*
 * Judges the shares of a Samba configuration by the settings that matter to Paradox tables and
 * lock files, and words what it finds. judge() walks the sections, gives each a verdict with the
 * help of the caller's probe, and passes only those found to hold Paradox data to judge_share().
 * There each setting is read through Effective, which falls back from the share to [global], and
 * add() turns a bad one into a Finding in the Audit. The oplock checks also depend on
 * uncovered_names(), which matches the veto list against a fixed set of sample file names.
 * Audit::status() and finding_text() then read the filled Audit.
 */
#include "samba/audit.h"

#include <algorithm>
#include <string>
#include <vector>

namespace korvane {
namespace samba {

namespace {

// One row per Code; code_name() and code_severity() index the table by the code's own number,
// without a search.
struct CodeRow {
    Code code;
    const char* name;
    Severity severity;
};

// The rows are expanded from the same macro list that names the codes, so the printed name is
// "samba_" and the enumerator's spelling: locking_off gives "samba_locking_off". Renaming an
// enumerator therefore changes the reported name too.
constexpr CodeRow code_rows[code_count] = {
#define KORVANE_SAMBA_CODE_ROW(code, severity) {Code::code, "samba_" #code, Severity::severity},
    KORVANE_SAMBA_CODES(KORVANE_SAMBA_CODE_ROW)
#undef KORVANE_SAMBA_CODE_ROW
};

// Checked at compile time because the lookup trusts the position: a row out of place would give a
// code another code's name and severity. A row left out at the end is zero-filled, so its code no
// longer equals its index and the check fails as well.
constexpr bool rows_in_order() {
    for (std::size_t c = 0; c < code_count; ++c)
        if (static_cast<std::size_t>(code_rows[c].code) != c) return false;
    return true;
}
static_assert(rows_in_order(), "code_rows lists every code, in Code's order");

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 names, stay
// as they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Applied to both the pattern's and the name's character, so that folding to lower case makes
// "*.db" and "X.DB" meet; with case_sensitive set the character is returned untouched.
char fold(char c, bool case_sensitive) {
    return !case_sensitive && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The names the family is judged by: every extension of a table's family
// after a name of one letter and one of several, the lock files and the
// network control file, each in upper and in lower case.
const char* const family_names[] = {
    "X.DB",          "X.PX",         "X.MB",         "X.VAL",        "X.TV",         "X.FAM",
    "X.DRO",         "X.X01",        "X.X0A",        "X.Y01",        "X.Y0A",        "X.XG0",
    "X.YG9",         "CUSTOMER.DB",  "CUSTOMER.PX",  "CUSTOMER.MB",  "CUSTOMER.VAL", "CUSTOMER.TV",
    "CUSTOMER.FAM",  "CUSTOMER.DRO", "CUSTOMER.X02", "CUSTOMER.Y02", "CUSTOMER.XG1", "CUSTOMER.YG1",
    "PDOXUSRS.LCK",  "PARADOX.LCK",  "PDOXUSRS.NET",
};

// A share's effective settings: its own line, else [global]'s.
struct Effective {
    // Held by reference and pointer, so an Effective must not outlive the Settings it looks into.
    // Either global pointer may be null, and the lookups then skip that step.
    const Section& share;
    const Section* global;
    const Section* plain_global;
    // A line that is present but empty still wins over [global], because the test is on the
    // pointer found and not on the text. A setting found in neither place reads as empty.
    std::string value(const std::string& name) const {
        if (const std::string* v = share.find(name)) return *v;
        if (global)
            if (const std::string* v = global->find(name)) return *v;
        return "";
    }
    // The value may come from the verbose [global], but the origin is decided by the plain one: a
    // setting that stands in the verbose [global] and not in the plain one is reported as a
    // default, not as something written in [global].
    Origin origin(const std::string& name) const {
        if (share.find(name)) return Origin::share;
        if (plain_global && plain_global->find(name)) return Origin::global;
        return Origin::fallback;
    }
    // A boolean; fallback when it is missing or not a boolean.
    bool flag(const std::string& name, bool fallback) const {
        bool b = fallback;
        return parse_bool(value(name), b) ? b : fallback;
    }
};

// Each risk text is set by finding_text() between ": " and " Write instead: ", so it has to be
// whole sentences with their own full stop.
const char* const risk_locking =
    "Samba grants every lock without checking it, so two clients can change one record or one lock file at once: "
    "\"lack of locking may result in data corruption\" (smb.conf(5)).";
const char* const risk_fake =
    "Samba tells every client it holds an oplock without keeping one, so clients cache tables and lock files that "
    "others change: \"you can get data corruption\" (smb.conf(5)).";
const char* const risk_oplocks =
    "Clients cache reads and writes of tables and lock files under oplocks, so another client can see a table or "
    "lock file out of date, and a client that drops off loses what it had not yet written.";
const char* const risk_leases =
    "SMB2 leases let clients cache tables and lock files as oplocks do, and keep the cache across their opens.";
const char* const risk_durable =
    "The opens of a client that drops off survive it on the server for a while, so the others find its tables and "
    "lock files still held.";
const char* const risk_posix =
    "Client locks are not mapped to POSIX locks, so programs on the server and NFS clients do not see them (Samba "
    "itself still does).";
const char* const risk_read_only =
    "Paradox writes its lock files and network control file in the directories it shares; on a read-only share its "
    "clients cannot create them.";

// Value and origin are looked up again from the setting named here, so a finding quotes the line
// to be changed even when another setting set it off. The value is the raw text, and is empty when
// the setting is in neither section, although flag() then judged by its fallback.
void add(Audit& a, Code code, const Share& share, const Effective& e, const std::string& setting, std::string detail,
         const char* risk, std::string fix, const std::vector<std::string>& not_covered = {}) {
    Finding f;
    f.code = code;
    f.severity = code_severity(code);
    f.share = share.name;
    f.path = share.path;
    f.setting = setting;
    f.value = e.value(setting);
    f.origin = e.origin(setting);
    f.detail = std::move(detail);
    f.risk = risk;
    f.fix = std::move(fix);
    f.not_covered = not_covered;
    a.findings.push_back(std::move(f));
}

// Keeps a finding readable when a veto list covers little: of 27 uncovered names the first six are
// written, followed by " and 21 more".
std::string listed(const std::vector<std::string>& names) {
    constexpr std::size_t shown = 6;
    std::string s;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) s += (i ? ", " : "") + names[i];
    if (names.size() > shown) s += " and " + std::to_string(names.size() - shown) + " more";
    return s;
}

// The second argument of each flag() call is what is assumed when the setting is missing or not a
// boolean, so it decides the outcome for incomplete input. The checks are independent, and one
// share can collect several findings.
void judge_share(const Effective& e, const Share& share, Audit& a) {
    const bool locking = e.flag("locking", true);
    const bool fake = e.flag("fake oplocks", false);
    const bool oplocks = e.flag("oplocks", true);
    const bool level2 = e.flag("level2 oplocks", true);
    const bool kernel_oplocks = e.flag("kernel oplocks", false);
    const bool kernel_share_modes = e.flag("kernel share modes", false);
    const bool posix = e.flag("posix locking", true);
    const bool durable = e.flag("durable handles", true);
    const bool leases = e.flag("smb2 leases", true);
    const bool read_only = e.flag("read only", true);
    // "Auto" compares without regard to case for SMB2 clients, as "no" does.
    const bool case_sensitive = e.flag("case sensitive", false);
    const std::string veto = e.value("veto oplock files");
    // An empty result means the veto list keeps oplocks off every sample name; the oplock, lease
    // and durable handle findings are then all left out, even with those settings on.
    const std::vector<std::string> open = uncovered_names(veto, case_sensitive);
    const bool covered = open.empty();

    if (!locking) add(a, Code::locking_off, share, e, "locking", "", risk_locking, "locking = yes");
    if (fake) add(a, Code::fake_oplocks, share, e, "fake oplocks", "", risk_fake, "fake oplocks = no");
    // The recommended list is in upper case only, so on a case-sensitive share it would leave the
    // lower-case names uncovered; there the advice is to turn oplocks off.
    const std::string veto_fix = case_sensitive ? std::string("oplocks = no and level2 oplocks = no")
                                                : std::string(recommended_veto) + " (or oplocks = no and level2 oplocks = no)";
    if (oplocks && !covered) {
        std::string detail = std::string("level2 oplocks = ") + e.value("level2 oplocks") + " (" +
                             origin_text(e.origin("level2 oplocks")) + ")";
        if (!level2) detail = "exclusive and batch oplocks only; " + detail;
        // Without a list the finding is about "oplocks" itself; with one that falls short it is
        // about "veto oplock files", and the oplocks value moves into the detail, since add()
        // quotes only one setting.
        if (veto.empty()) {
            add(a, Code::oplocks, share, e, "oplocks", detail + "; no veto oplock files", risk_oplocks, veto_fix, open);
        } else {
            detail = "oplocks = " + e.value("oplocks") + " (" + origin_text(e.origin("oplocks")) +
                     "); the list does not cover " + listed(open) +
                     (case_sensitive ? " (case sensitive = yes)" : "");
            add(a, Code::oplocks, share, e, "veto oplock files", detail, risk_oplocks, veto_fix, open);
        }
    }
    // Leases are reported only where oplocks are on and kernel oplocks off, so turning oplocks off
    // clears this finding together with the one above.
    if (leases && oplocks && !kernel_oplocks && !covered)
        add(a, Code::leases, share, e, "smb2 leases", "with oplocks on and kernel oplocks off", risk_leases,
            case_sensitive ? std::string("smb2 leases = no (in [global]), or oplocks = no")
                           : std::string(recommended_veto) + " (or smb2 leases = no in [global])",
            open);
    // Needs all three of kernel oplocks, kernel share modes and posix locking to be off; with the
    // fallbacks, where posix locking counts as on, it is not reported.
    if (durable && oplocks && !kernel_oplocks && !kernel_share_modes && !posix && !covered)
        add(a, Code::durable_handles, share, e, "durable handles",
            "with kernel oplocks, kernel share modes and posix locking off", risk_durable, "durable handles = no",
            open);
    if (!posix) add(a, Code::posix_locking_off, share, e, "posix locking", "", risk_posix, "posix locking = yes");
    if (read_only) add(a, Code::read_only_share, share, e, "read only", "", risk_read_only, "read only = no");
}

}  // namespace

// A complete smb.conf line, ready to be pasted. Compared without regard to case, its patterns
// cover every entry of family_names: "*.X*" takes X.X01, X.X0A and X.XG0, and "*.Y*" their Y
// counterparts. An extension added there needs a pattern here, or the advice would no longer clear
// the finding.
const char* const recommended_veto = "veto oplock files = /*.DB/*.PX/*.LCK/*.NET/*.MB/*.VAL/*.TV/*.FAM/*.DRO/*.X*/*.Y*/";

const char* severity_name(Severity severity) {
    switch (severity) {
        case Severity::info: return "info";
        case Severity::warning: return "warning";
        case Severity::error: return "error";
    }
    // Reached only by a value that is none of the enumerators; the other switches below end in the
    // same way.
    return "info";
}

const char* code_name(Code code) { return code_rows[static_cast<std::size_t>(code)].name; }
Severity code_severity(Code code) { return code_rows[static_cast<std::size_t>(code)].severity; }

const char* origin_name(Origin origin) {
    switch (origin) {
        case Origin::share: return "share";
        case Origin::global: return "global";
        case Origin::fallback: return "default";
    }
    return "default";
}

const char* origin_text(Origin origin) {
    switch (origin) {
        case Origin::share: return "the share";
        case Origin::global: return "[global]";
        case Origin::fallback: return "Samba's default";
    }
    return "Samba's default";
}

const char* verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::judged: return "judged";
        case Verdict::no_paradox_data: return "no_paradox_data";
        case Verdict::printer: return "printer";
        case Verdict::homes: return "homes";
        case Verdict::substitution: return "substitution";
        case Verdict::no_path: return "no_path";
        case Verdict::unreadable_path: return "unreadable_path";
    }
    return "no_path";
}

// A finding without a share is its detail alone. Otherwise it reads like "[data] locking = no (the
// share): ... Write instead: locking = yes", with a detail, if there is one, after a comma before
// the colon.
std::string finding_text(const Finding& f) {
    if (f.share.empty()) return f.detail;
    std::string s = "[" + f.share + "] " + f.setting + " = " + f.value + " (" + origin_text(f.origin) + ")";
    if (!f.detail.empty()) s += ", " + f.detail;
    return s + ": " + f.risk + " Write instead: " + f.fix;
}

// 1 when the configuration was not read, 2 with an error among the findings, 3 with a warning but
// no error, else 0. The order of the findings does not matter: a warning sets 3 only over 0, and a
// later error replaces it with 2. Findings of severity info leave it alone.
int Audit::status() const {
    if (!read) return 1;
    int status = 0;
    for (const Finding& f : findings) {
        if (f.severity == Severity::error) status = 2;
        if (f.severity == Severity::warning && status == 0) status = 3;
    }
    return status;
}

std::vector<std::string> veto_patterns(const std::string& list) {
    std::vector<std::string> patterns;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find('/', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) patterns.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return patterns;
}

// The whole name must match, not a part of it. "*" stands for any run of characters, the empty one
// included, and "?" for exactly one.
bool wildcard_match(const std::string& pattern, const std::string& name, bool case_sensitive) {
    // Iterative, with one place to go back to: linear in the name for each '*'.
    std::size_t p = 0, n = 0, star = std::string::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first takes nothing; mark remembers where its run began in the name. A
            // later star replaces an earlier one as the place to go back to.
            star = p++;
            mark = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || fold(pattern[p], case_sensitive) == fold(name[n], case_sensitive))) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            // On a mismatch the last star takes one character more and the rest of the pattern is
            // tried again. With "*.X*" and "X.X01", "." fails against the first "X", the star
            // takes it, and ".X" then matches.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up here; only stars may be left over in the pattern, since they can match
    // nothing.
    return p == pattern.size();
}

// With no patterns every name counts as uncovered: 27 when case is ignored, 54 when it matters and
// each name is tried in both spellings.
std::vector<std::string> uncovered_names(const std::string& list, bool case_sensitive) {
    const std::vector<std::string> patterns = veto_patterns(list);
    std::vector<std::string> open;
    // Compared without regard to case, a lower-case name fares as its upper-case one.
    for (const bool low : {false, true})
        for (const char* n : family_names) {
            if (low && !case_sensitive) break;
            const std::string name = low ? lower(n) : std::string(n);
            if (std::none_of(patterns.begin(), patterns.end(),
                             [&](const std::string& p) { return wildcard_match(p, name, case_sensitive); }))
                open.push_back(name);
        }
    return open;
}

// Both Settings are needed: the verbose one supplies the sections and values, the plain one only
// tells whether a [global] value was written there. Results of an earlier call are cleared first.
void judge(const Settings& verbose, const Settings& plain, const Probe& probe, Audit& a) {
    a.shares.clear();
    a.findings.clear();
    const Section* global = verbose.global();
    const Section* plain_global = plain.global();
    for (const Section& section : verbose.sections) {
        // Compared by address, so this relies on global() pointing into verbose.sections and not
        // at a copy.
        if (&section == global) continue;
        const Effective e{section, global, plain_global};
        Share share;
        share.name = section.name;
        share.path = e.value("path");
        // The order decides when several cases apply: a printable share is a printer whatever its
        // path. The probe is called only when all these tests fail, so it is never given an empty
        // path or one with a "%" substitution still in it.
        if (e.flag("printable", false))
            share.verdict = Verdict::printer;
        else if (lower(section.name) == "homes")
            share.verdict = Verdict::homes;
        else if (share.path.find('%') != std::string::npos)
            share.verdict = Verdict::substitution;
        else if (share.path.empty())
            share.verdict = Verdict::no_path;
        else {
            const PathLook look = probe(share.path);
            share.evidence = look.evidence;
            share.reason = look.reason;
            // Paradox data found outweighs a part that could not be read: such a share is still
            // judged.
            share.verdict = look.paradox ? Verdict::judged
                            : look.unreadable ? Verdict::unreadable_path
                                              : Verdict::no_paradox_data;
        }
        // Must come before the move below, because add() copies the share's name and path into
        // each finding.
        if (share.verdict == Verdict::judged) judge_share(e, share, a);
        a.shares.push_back(std::move(share));
    }
    // Higher Severity values come first; the stable sort keeps findings of equal severity in the
    // order of the sections and of the checks in judge_share().
    std::stable_sort(a.findings.begin(), a.findings.end(), [](const Finding& x, const Finding& y) {
        return static_cast<int>(x.severity) > static_cast<int>(y.severity);
    });
    a.read = true;
}

}  // namespace samba
}  // namespace korvane
