// The scan in the Prometheus text exposition format, for node_exporter's
// textfile collector.  It is written whole so that its file can be replaced
// at once.
#include "report/scan_output.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codepage.h"
#include "common/control_bytes.h"
#include "common/text_out.h"
#include "korvane_version.h"
#include "report/scan_counts.h"

namespace korvane {
namespace scan {

using namespace printing;

namespace {

// A label value: valid UTF-8, with backslash, double quote and line feed
// escaped; on a terminal, every other control byte and C1 control as
// "\xHH" too.  A name that is not valid UTF-8 keeps its bytes in hex after it,
// so that two names never share a label.
void label(TextOut& out, const char* name, std::string_view bytes, bool last = false) {
    out.text(name);
    out.text("=\"");
    // Most names are ASCII with nothing to escape: written as they are.
    bool plain = true;
    for (char c : bytes)
        plain = plain && static_cast<unsigned char>(c) < 0x80 && !is_control_byte(c) && c != '\\' && c != '"';
    if (plain) {
        out.text(bytes);
        out.text(last ? "\"} " : "\",");
        return;
    }
    const std::string clean = sanitize_utf8(bytes);
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const char c = clean[i];
        if (c == '\\')
            out.text("\\\\");
        else if (c == '"')
            out.text("\\\"");
        else if (c == '\n')
            out.text("\\n");
        else if (out.terminal() && is_control_byte(c))
            // On a terminal, every other control too (common/control_bytes.h).
            out.text(escape_controls(clean.substr(i, 1)));
        else if (out.terminal() && is_c1_at(clean, i))
            out.text(escape_controls(clean.substr(i++, 2)));
        else
            out.put(c);
    }
    if (clean != bytes) {
        out.text(" (hex ");
        out.text(hex_of(bytes));
        out.put(')');
    }
    out.text(last ? "\"} " : "\",");
}

void family(TextOut& out, const char* name, const char* help) {
    out.text("# HELP ");
    out.text(name);
    out.put(' ');
    out.text(help);
    out.text("\n# TYPE ");
    out.text(name);
    out.text(" gauge\n");
}

void value(TextOut& out, std::uint64_t v) {
    out.number(static_cast<long long>(v));
    out.put('\n');
}

// Milliseconds as seconds: "12", "0.2", "1.25".
std::string seconds_text(std::int64_t ms) {
    std::string t = std::to_string(ms / 1000);
    if (ms % 1000 == 0) return t;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ms % 1000));
    t += frac;
    while (t.back() == '0') t.pop_back();
    return t;
}

void single(TextOut& out, const char* name, const char* help, std::uint64_t v) {
    family(out, name, help);
    out.text(name);
    out.put(' ');
    value(out, v);
}

// The directory of a network control file's host path: all before its
// last separator (the file's own name never holds one); a root keeps it.
std::string directory_of(const std::string& path) {
    const std::size_t sep = path.find_last_of("/\\");
    if (sep == std::string::npos) return ".";
    std::string dir = path.substr(0, sep);
    if (dir.empty() || dir.back() == ':') dir = path.substr(0, sep + 1);
    return dir;
}

// A lock file's directory, without a copy.
std::string_view directory_view(const LockSummary& l) {
    return std::string_view(l.path).substr(0, l.directory_length);
}

// For each lock file, whether it is the last of its directory in the scan.
std::vector<char> last_in_directories(const Scan& s) {
    std::vector<char> last(s.locks.size(), 1);
    for (std::size_t i = 0; i + 1 < s.locks.size(); ++i)
        last[i] = directory_view(s.locks[i + 1]) != directory_view(s.locks[i]);
    return last;
}

// --smb: the server's evidence by lock directory.  Without a document to
// use, only korvane_smb_up (0) and the files' times are written.
void smb_series(const Scan& s, const SmbEvidence& e, TextOut& out) {
    single(out, "korvane_smb_up",
           "1 when the file server's account of its clients (smbstatus) was read whole, else 0.", e.up() ? 1 : 0);
    if (e.up()) {
        family(out, "korvane_clients", "Clients of the file server with files open, by lock directory.");
        for (const DirectoryClients& d : e.directories) {
            out.text("korvane_clients{");
            label(out, "directory", d.directory, true);
            value(out, d.clients.size());
        }
        family(out, "korvane_open_files",
               "Opens of the lock directory's files and its network control file, by clients and local processes.");
        for (const DirectoryClients& d : e.directories) {
            out.text("korvane_open_files{");
            label(out, "directory", d.directory, true);
            value(out, d.open_files);
        }
        family(out, "korvane_lock_file_orphaned",
               "1 when the lock file holds locks and no client and no local process has anything open in its "
               "directory or network control file now (on complete evidence only), else 0.");
        for (const DirectoryClients& d : e.directories) {
            out.text("korvane_lock_file_orphaned{");
            label(out, "directory", d.directory, true);
            value(out, d.orphaned ? 1 : 0);
        }
    }
    family(out, "korvane_lock_file_mtime_seconds",
           "When the directory's lock file was last modified, in seconds since 1970 (UTC).");
    for (const DirectoryClients& d : e.directories) {
        if (d.lock_mtime < 0) continue;
        out.text("korvane_lock_file_mtime_seconds{");
        label(out, "directory", d.directory, true);
        out.number(d.lock_mtime);
        out.put('\n');
    }
    family(out, "korvane_newest_change_age_seconds",
           "Seconds since the lock file or the network control file of the directory last changed.");
    for (const DirectoryClients& d : e.directories) {
        const std::int64_t newest = std::max(d.lock_mtime, d.net_mtime);
        if (newest < 0) continue;
        out.text("korvane_newest_change_age_seconds{");
        label(out, "directory", d.directory, true);
        out.number(std::max<std::int64_t>(0, s.finished - newest));
        out.put('\n');
    }
}

// Each lock file taken in scan order by add, and each lock directory's
// series written by emit after its last lock file (the lock files of one
// directory lie side by side in the scan: the walk reads a directory once).
template <class Add, class Emit>
void by_directory(const Scan& s, const std::vector<char>& last_in_dir, Add add, Emit emit) {
    for (std::size_t i = 0; i < s.locks.size(); ++i) {
        const LockSummary& l = s.locks[i];
        add(l);
        if (last_in_dir[i] != 0) emit(l);
    }
}

// A count of the lock files for which counts() is true, by lock directory
// (every directory with a lock file).
template <class Counts>
void lock_file_series(const Scan& s, const std::vector<char>& last_in_dir, TextOut& out, const char* name,
                      const char* help, Counts counts) {
    family(out, name, help);
    std::uint64_t n = 0;
    by_directory(
        s, last_in_dir, [&](const LockSummary& l) { if (counts(l)) ++n; },
        [&](const LockSummary& l) {
            out.text(name);
            out.put('{');
            label(out, "directory", directory_view(l), true);
            value(out, n);
            n = 0;
        });
}

// Lock files not read to their end.
void incomplete_series(const Scan& s, const std::vector<char>& last_in_dir, TextOut& out) {
    lock_file_series(s, last_in_dir, out, "korvane_lock_files_incomplete",
                     "Lock files that could not be read to their end, by lock directory (every directory with a lock "
                     "file).",
                     [](const LockSummary& l) { return !l.complete; });
}

// Their tables are added up into one series for each table and kind.
void lock_series(const Scan& s, const std::vector<char>& last_in_dir, TextOut& out) {
    family(out, "korvane_locks", "Locks held, by lock directory, table and kind (only tables that hold locks).");
    std::map<std::pair<std::string, std::size_t>, std::uint64_t> here;
    by_directory(
        s, last_in_dir,
        [&](const LockSummary& l) {
            for (const TableLocks& tl : l.tables)
                for (std::size_t k = 0; k < kind_count; ++k)
                    if (tl.by_kind[k]) here[{tl.name, k}] += tl.by_kind[k];
        },
        [&](const LockSummary& l) {
            for (const auto& e : here) {
                out.text("korvane_locks{");
                label(out, "directory", directory_view(l));
                label(out, "table", to_utf8(e.first.first, s.codepage));
                label(out, "kind", kind_name(static_cast<Kind>(e.first.second)), true);
                value(out, e.second);
            }
            here.clear();
        });
}

// Stale locks, by lock directory.
void stale_series(const Scan& s, const std::vector<char>& last_in_dir, TextOut& out) {
    family(out, "korvane_stale_locks",
           "Locks held by sessions that the network control file does not hold, by lock directory "
           "(none where locks are held and the users could not be read).");
    std::uint64_t stale = 0;
    bool counted = false, unknown = false;
    by_directory(
        s, last_in_dir,
        [&](const LockSummary& l) {
            if (l.stub) return;
            stale += l.stale_count;
            counted = true;
            if (!l.stale_known()) unknown = true;
        },
        [&](const LockSummary& l) {
            if (counted && !unknown) {
                out.text("korvane_stale_locks{");
                label(out, "directory", directory_view(l), true);
                value(out, stale);
            }
            stale = 0;
            counted = unknown = false;
        });
}

// Where the stale count is left out, this says why.
void not_judged_series(const Scan& s, const std::vector<char>& last_in_dir, TextOut& out) {
    lock_file_series(s, last_in_dir, out, "korvane_lock_files_not_judged",
                     "Lock files holding locks whose users could not be read, so that none of their locks can be told "
                     "stale, by lock directory (every directory with a lock file).",
                     [](const LockSummary& l) { return !l.stale_known(); });
}

// The repeated scan's ages, by lock directory as the stale locks are.
void age_series(const Scan& s, const std::vector<char>& last_in_dir, TextOut& out) {
    family(out, "korvane_oldest_lock_age_seconds",
           "Age of the oldest lock, by lock directory (0: none): the time since the repeated scan first saw it; "
           "for a lock held when the scan began, at least the time watched.");
    std::int64_t oldest = 0;
    bool counted = false;
    by_directory(
        s, last_in_dir,
        [&](const LockSummary& l) {
            if (l.oldest_ms > oldest) oldest = l.oldest_ms;
            if (!l.stub) counted = true;
        },
        [&](const LockSummary& l) {
            if (counted) {
                out.text("korvane_oldest_lock_age_seconds{");
                label(out, "directory", directory_view(l), true);
                out.text(seconds_text(oldest));
                out.put('\n');
            }
            oldest = 0;
            counted = false;
        });
    const std::string help = "Locks held at least the alert age (--alert-age, " + seconds_text(s.alert_ms) +
                             " seconds), by lock directory; an age is at least the time watched.";
    family(out, "korvane_locks_over_alert_age", help.c_str());
    std::uint64_t over = 0;
    by_directory(
        s, last_in_dir,
        [&](const LockSummary& l) {
            over += l.over_alert;
            if (!l.stub) counted = true;
        },
        [&](const LockSummary& l) {
            if (counted) {
                out.text("korvane_locks_over_alert_age{");
                label(out, "directory", directory_view(l), true);
                value(out, over);
            }
            over = 0;
            counted = false;
        });
}

// Where names differ in case only, one directory can hold two network
// control files: their users are added up, as the lock files' are.
void net_user_series(const Scan& s, TextOut& out) {
    family(out, "korvane_net_file_users", "Users logged in, by directory of the network control file.");
    std::map<std::string, std::uint64_t> users;
    for (const NetSummary& n : s.nets) users[directory_of(n.path)] += logged_in(n);
    for (const auto& u : users) {
        out.text("korvane_net_file_users{");
        label(out, "directory", u.first, true);
        value(out, u.second);
    }
}

// The scan's findings by code, and the Samba audit's by share.
void finding_series(const Scan& s, const Totals& t, TextOut& out) {
    family(out, "korvane_findings", "Findings of the scan, by code and severity.");
    for (std::size_t c = 0; c < code_count; ++c) {
        const Code code = static_cast<Code>(c);
        // The Samba audit's codes only where it ran.
        if (samba_code(code) && !s.samba_checked) continue;
        // The server's codes are a run's with --smb only.
        if (smb_code(code) && !s.smb) continue;
        out.text("korvane_findings{");
        label(out, "code", code_name(code));
        label(out, "severity", severity_name(code_severity(code, s.require_idle)), true);
        value(out, t.by_code[c]);
    }
    if (s.samba_checked) {
        family(out, "korvane_samba_findings",
               "Findings of the Samba settings audit, by share judged and severity.");
        for (const samba::Share& share : s.samba_shares) {
            if (share.verdict != samba::Verdict::judged) continue;
            std::uint64_t by_severity[3] = {0, 0, 0};
            for_each_finding(s, [&](const Finding& f) {
                if (f.samba && f.samba->share == share.name) ++by_severity[static_cast<int>(f.severity)];
            });
            for (const Severity severity : {Severity::error, Severity::warning, Severity::info}) {
                out.text("korvane_samba_findings{");
                label(out, "share", share.name);
                label(out, "severity", severity_name(severity), true);
                value(out, by_severity[static_cast<int>(severity)]);
            }
        }
    }
}

// Written only by a scan that ran to its end: findings, even errors,
// are the findings' business; a scan that does not end leaves the
// previous file in place, and this time stamp grows old.
void time_series(const Scan& s, TextOut& out) {
    family(out, "korvane_last_success_timestamp_seconds",
           "When the scan that wrote this file ended, in seconds since 1970 (UTC).");
    out.text("korvane_last_success_timestamp_seconds ");
    out.number(static_cast<long long>(s.finished));
    out.put('\n');
    family(out, "korvane_scan_duration_seconds", "How long the scan took.");
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", s.seconds);
    out.text("korvane_scan_duration_seconds ");
    out.text(seconds);
    out.put('\n');
}

}  // namespace


// Every series of a lock directory or a network control file's directory
// names it by one label, "directory".
void exposition(const Scan& s, TextOut& out) {
    const Totals t = totals(s);
    const std::vector<char> last_in_dir = last_in_directories(s);
    family(out, "korvane_build_info", "The version of korvane that wrote this file (always 1).");
    out.text("korvane_build_info{");
    label(out, "version", KORVANE_VERSION, true);
    value(out, 1);
    single(out, "korvane_scan_directories", "Directories the scan read.", s.directories);
    single(out, "korvane_lock_files", "Lock files (PDOXUSRS.LCK, PARADOX.LCK) the scan found.", s.locks.size());
    incomplete_series(s, last_in_dir, out);
    lock_series(s, last_in_dir, out);
    stale_series(s, last_in_dir, out);
    not_judged_series(s, last_in_dir, out);
    if (s.ages) age_series(s, last_in_dir, out);
    net_user_series(s, out);
    finding_series(s, t, out);
    if (s.smb) smb_series(s, *s.smb, out);
    time_series(s, out);
}

}  // namespace scan
}  // namespace korvane
