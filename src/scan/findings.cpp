// The scan's findings: their codes, names and severities, and those that
// the summaries give, made as they are printed.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/dos_text.h"
#include "scan/facts.h"
#include "scan/texts.h"

namespace korvane {

namespace scan {

namespace {

struct CodeRow {
    Code code;
    const char* name;
    Severity severity;
};

constexpr CodeRow code_rows[code_count] = {
    {Code::lock_file_incomplete, "lock_file_incomplete", Severity::error},
    {Code::net_files_differ, "net_files_differ", Severity::warning},
    {Code::net_dir_unresolved, "net_dir_unresolved", Severity::warning},
    {Code::net_file_missing, "net_file_missing", Severity::warning},
    {Code::stale_locks, "stale_locks", Severity::warning},
    {Code::unreadable_directory, "unreadable_directory", Severity::warning},
    {Code::lock_file_vanished, "lock_file_vanished", Severity::warning},
    {Code::not_a_regular_file, "not_a_regular_file", Severity::warning},
    {Code::no_paradox_data, "no_paradox_data", Severity::warning},
    {Code::locks_held, "locks_held", Severity::info},
    {Code::users_logged_in, "users_logged_in", Severity::info},
    {Code::directory_lock, "directory_lock", Severity::info},
    {Code::net_file_unused, "net_file_unused", Severity::info},
    {Code::symlink_loop, "symlink_loop", Severity::info},
    {Code::lock_file_orphaned, "lock_file_orphaned", Severity::warning},
    {Code::smb_unavailable, "smb_unavailable", Severity::warning},
    {Code::smb_evidence_incomplete, "smb_evidence_incomplete", Severity::warning},
    {Code::clients_present, "clients_present", Severity::info},
#define KORVANE_SCAN_SAMBA_ROW(code, severity) {Code::samba_##code, "samba_" #code, Severity::severity},
    KORVANE_SAMBA_CODES(KORVANE_SCAN_SAMBA_ROW)
#undef KORVANE_SCAN_SAMBA_ROW
};

// Each row at its code's place, so that code_rows[code] is the code's row.
constexpr bool rows_in_order() {
    for (std::size_t c = 0; c < code_count; ++c)
        if (static_cast<std::size_t>(code_rows[c].code) != c) return false;
    return true;
}
static_assert(rows_in_order(), "code_rows lists every code, in scan::Code's order");

}  // namespace

const std::string no_text;

std::vector<const std::string*> finding_paths(const Scan& scan, const Finding& finding) {
    std::vector<const std::string*> paths;
    if (finding.lock >= 0) paths.push_back(&scan.locks[static_cast<std::size_t>(finding.lock)].path);
    if (finding.net >= 0) paths.push_back(&scan.nets[static_cast<std::size_t>(finding.net)].path);
    for (const std::string& p : finding.paths) paths.push_back(&p);
    return paths;
}

const char* severity_name(Severity severity) {
    switch (severity) {
        case Severity::info: return "info";
        case Severity::warning: return "warning";
        case Severity::error: return "error";
    }
    return "info";
}

const char* code_name(Code code) { return code_rows[static_cast<std::size_t>(code)].name; }

Severity code_severity(Code code, bool require_idle) {
    if (require_idle && (code == Code::locks_held || code == Code::users_logged_in || code == Code::clients_present))
        return Severity::warning;
    return code_rows[static_cast<std::size_t>(code)].severity;
}

}  // namespace scan

namespace scan {

std::uint32_t logged_in(const NetSummary& n) {
    std::uint32_t in = 0;
    for (const User& u : n.users)
        if (u.in_use() && !u.name.empty()) ++in;
    return in;
}

namespace {

bool names_net_file(const LockSummary& l) {
    const bool vanished = !l.opened && l.failure && l.failure->why == vanished_text;
    return !l.net_dir->empty() && !l.stub && !l.directory_lock && !vanished;
}

// A failure's message and what made the walk end there, as one sentence:
// the message's closing stop gives way to the reason.
std::string joined(const Failure& f) {
    std::string m = f.message;
    while (!m.empty() && (m.back() == '.' || m.back() == '!' || m.back() == ' ')) m.pop_back();
    return m + ": " + f.why;
}

}  // namespace

std::string users_unread_reason(const LockSummary& l) {
    if (l.users_known || !names_net_file(l)) return {};
    if (l.net_index < 0 && l.net_resolution == platform::Resolution::no_drive)
#ifdef _WIN32
        return drive_of(*l.net_dir) + " does not exist";
#else
        return drive_of(*l.net_dir) + " is not in KORVANE_DRIVES";
#endif
    if (l.net_index < 0 && l.net_resolution == platform::Resolution::not_found)
        return "the net-file directory does not exist";
    if (l.net_index < 0) return "the net-file directory holds no PDOXUSRS.NET";
    return "the network control file could not be read";
}

namespace {

// The findings of the server's evidence.
void smb_findings(const Scan& s, const SmbEvidence& e, Code code, Severity severity,
                  const std::function<void(const Finding&)>& emit) {
    if (code == Code::smb_unavailable) {
            if (!e.unavailable.empty())
                emit(Finding{code, severity, "no evidence from the server: " + e.unavailable, -1, -1, {}});
            return;
    }
    if (code == Code::smb_evidence_incomplete) {
            if (e.unavailable.empty() && !e.incomplete.empty()) {
                std::string why;
                for (const std::string& m : e.incomplete) why += (why.empty() ? "" : "; ") + m;
                emit(Finding{code, severity,
                             "the evidence of who has files open is incomplete (" + why +
                                 "): no lock file is judged orphaned",
                             -1, -1, {}});
            }
            return;
    }
    if (code == Code::lock_file_orphaned) {
            for (const DirectoryClients& d : e.directories)
                if (d.orphaned)
                    emit(Finding{code, severity,
                                 "the lock file holds " + count_text(d.locks, "lock", "locks") +
                                     ", and no client of this server and no local process has anything open in "
                                     "the directory or its network control file now",
                                 d.lock, d.net, {}});
            return;
    }
    if (code == Code::clients_present) {
            for (const DirectoryClients& d : e.directories) {
                if (d.clients.empty() && d.locals.empty()) continue;
                std::string who;
                for (const Client& c : d.clients)
                    who += (who.empty() ? "" : ", ") + (c.user.empty() ? std::string("?") : c.user) + "@" +
                           (c.machine.empty() ? std::string("?") : c.machine);
                for (const LocalProcess& p : d.locals)
                    who += (who.empty() ? "" : ", ") + std::string("local ") + p.command + " (pid " +
                           std::to_string(p.pid) + ")";
                std::string count;
                if (!d.clients.empty()) count = count_text(static_cast<std::uint32_t>(d.clients.size()), "client", "clients");
                if (!d.locals.empty())
                    count += (count.empty() ? "" : " and ") +
                             count_text(static_cast<std::uint32_t>(d.locals.size()), "local process", "local processes");
                emit(Finding{code, severity, count + " with files open: " + who, -1, -1, {d.directory}});
            }
            if (e.opens_outside_directories > 0)
                emit(Finding{code, severity,
                             count_text(e.opens_outside_directories, "open file", "open files") +
                                 " under the scanned paths outside every lock directory",
                             -1, -1, s.roots});
    }
}

// The findings of one code that the summaries give.  They are made when
// they are printed, not held: a scan of thousands of lock files keeps no
// finding for each.
void derived_findings(const Scan& s, Code code, const std::function<void(const Finding&)>& emit) {
    const Severity severity = code_severity(code, s.require_idle);
    auto lock_finding = [&](std::size_t i, std::string message, long net = -1, std::vector<std::string> paths = {}) {
        emit(Finding{code, severity, std::move(message), static_cast<long>(i), net, std::move(paths)});
    };
    for (std::size_t i = 0; i < s.locks.size(); ++i) {
        const LockSummary& l = s.locks[i];
        const bool vanished = !l.opened && l.failure && l.failure->why == vanished_text;
        const bool names_net = names_net_file(l);
        switch (code) {
            case Code::lock_file_vanished:
                if (vanished) lock_finding(i, "the lock file vanished during the scan");
                break;
            case Code::lock_file_incomplete:
                if (l.failure && !vanished) lock_finding(i, joined(*l.failure));
                break;
            case Code::directory_lock:
                if (l.directory_lock) lock_finding(i, "the directory is locked");
                break;
            case Code::net_dir_unresolved:
                if (names_net && l.net_index < 0 && l.net_resolution == platform::Resolution::no_drive)
                    lock_finding(i, "the net-file directory does not resolve: " + drive_of(*l.net_dir) +
#ifdef _WIN32
                                        " does not exist");
#else
                                        " is not in KORVANE_DRIVES");
#endif
                else if (names_net && l.net_index < 0 && l.net_resolution == platform::Resolution::not_found)
                    lock_finding(i, "the net-file directory does not exist");
                break;
            case Code::net_file_missing:
                if (names_net && l.net_index < 0 && l.net_resolution == platform::Resolution::found)
                    lock_finding(i, "the net-file directory holds no PDOXUSRS.NET", -1, {l.net_dir_host});
                break;
            case Code::stale_locks:
                if (l.stale_count > 0)
                    lock_finding(i,
                                 count_text(l.stale_count, "lock is", "locks are") +
                                     " held by sessions that the network control file does not hold",
                                 l.net_index);
                break;
            case Code::locks_held:
                if (l.locks > 0) lock_finding(i, count_text(l.locks, "lock", "locks") + " held");
                break;
            // Those of the network control files and the roots, below, and the walk's own.
            case Code::net_files_differ:
            case Code::unreadable_directory:
            case Code::not_a_regular_file:
            case Code::no_paradox_data:
            case Code::users_logged_in:
            case Code::net_file_unused:
            case Code::symlink_loop:
            case Code::lock_file_orphaned:
            case Code::smb_unavailable:
            case Code::smb_evidence_incomplete:
            case Code::clients_present: break;
            // The Samba audit's, made by it.
#define KORVANE_SCAN_SAMBA_CASE(code, severity) case Code::samba_##code:
            KORVANE_SAMBA_CODES(KORVANE_SCAN_SAMBA_CASE)
#undef KORVANE_SCAN_SAMBA_CASE
                break;
        }
    }
    if (s.smb) smb_findings(s, *s.smb, code, severity, emit);
    for (std::size_t i = 0; i < s.nets.size(); ++i) {
        const NetSummary& n = s.nets[i];
        const long net = static_cast<long>(i);
        if (code == Code::net_file_unused && n.named_by.empty())
            emit(Finding{code, severity, "no lock file of the scan names this network control file", -1, net, {}});
        if (code == Code::users_logged_in && logged_in(n) > 0)
            emit(Finding{code, severity, count_text(logged_in(n), "user", "users") + " logged in", -1, net, {}});
    }
    if (code == Code::no_paradox_data)
        for (std::size_t r = 0; r < s.roots.size(); ++r)
            if (r < s.root_has_data.size() && !s.root_has_data[r])
                emit(Finding{code, severity,
                             "no lock file, network control file or table (.DB) in this tree: an empty directory, "
                             "or a share not mounted?",
                             -1, -1, {s.roots[r]}});
    if (code != Code::net_files_differ) return;
    // Each root is one application's tree, unless the scan is told that
    // they all are one: different network control files are compared
    // within a root only.
    const std::size_t groups = s.one_application ? 1 : s.roots.size();
    for (std::size_t r = 0; r < groups; ++r) {
        std::vector<std::string> named;
        for (const NetSummary& n : s.nets)
            if (std::any_of(n.named_by.begin(), n.named_by.end(),
                            [&](std::uint32_t l) { return s.one_application || s.locks[l].root == r; }))
                named.push_back(n.path);
        if (named.size() < 2) continue;
        const std::string count = std::to_string(named.size());
        if (!s.one_application) named.insert(named.begin(), s.roots[r]);
        emit(Finding{code, severity,
                     std::string(s.one_application ? "the lock directories of the scan name "
                                                   : "the lock directories below the first path name ") +
                         count + " different network control files",
                     -1, -1, std::move(named)});
    }
}

}  // namespace

void for_each_finding(const Scan& s, const std::function<void(const Finding&)>& emit) {
    for (const Severity severity : {Severity::error, Severity::warning, Severity::info})
        for (std::size_t c = 0; c < code_count; ++c) {
            const Code code = static_cast<Code>(c);
            if (code_severity(code, s.require_idle) != severity) continue;
            for (const Finding& f : s.findings)
                if (f.code == code) emit(f);
            derived_findings(s, code, emit);
        }
}

}  // namespace scan

}  // namespace korvane
