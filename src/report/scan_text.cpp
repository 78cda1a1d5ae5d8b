// The scan's text summary, for one screen.  It reads the finished scan and
// writes it; it keeps no more than one line at a time.
#include "report/scan_output.h"

#include <cstdio>

#include "common/text_out.h"
#include "report/scan_counts.h"

namespace korvane {
namespace scan {

using namespace printing;

namespace {

// ---- Text --------------------------------------------------------------------

// The most lines of each list the summary shows; the JSON document has them all.
constexpr std::size_t text_list_lines = 12;
// The most stale locks shown under one lock file.
constexpr std::size_t text_stale_lines = 3;

// Ends a list that was cut short with the count left out. Most callers pass the limit as shown
// even when their list is shorter, so the early return also keeps the unsigned subtraction from
// wrapping: 5 entries against a limit of 12 write nothing, 15 write "... and 3 more".
void more_line(TextOut& out, std::size_t shown, std::size_t all) {
    if (all <= shown) return;
    out.text("  ... and ");
    out.number(static_cast<long long>(all - shown));
    out.text(" more (--json lists them all)");
    out.line_end();
}

// Kinds come out in the order of their numeric values, and a kind with no locks is skipped. The
// flag first changes only once a kind is written, so leading zero counts leave no stray comma.
// With every count zero nothing is written, which is why print_lock_file asks for locks before it
// indents a line for this.
void print_kinds(TextOut& out, const KindCounts& counts) {
    bool first = true;
    for (std::size_t k = 0; k < kind_count; ++k) {
        if (counts[k] == 0) continue;
        out.text(first ? "" : ", ");
        out.text(kind_name(static_cast<Kind>(k)));
        out.put(' ');
        out.number(counts[k]);
        first = false;
    }
}

// The count of an information code's findings, in its unit, with what
// they count: "8 lock files hold 57 locks".
std::string info_count(const Scan& s, const Totals& t, Code code) {
    // This counts findings, not what they hold. Where the reader needs a second figure, as with
    // locks or users, the case takes it from the totals or adds it up itself.
    const std::uint64_t n = t.by_code[static_cast<std::size_t>(code)];
    // There is no default label, so a compiler that warns about unhandled enumerators can point to
    // a code added later without a wording here.
    switch (code) {
        case Code::locks_held:
            return plural(n, "lock file holds ", "lock files hold ") + plural(t.locks, "lock", "locks");
        // The users are added up over all network control files of the scan, while n counts this
        // code's findings, so the two figures come from different sources.
        case Code::users_logged_in: {
            std::uint64_t in = 0;
            for (const NetSummary& net : s.nets) in += logged_in(net);
            return plural(n, "network control file lists ", "network control files list ") +
                   plural(in, "user", "users") + " logged in";
        }
        case Code::directory_lock: return plural(n, "lock file locks its", "lock files lock their") + " directory";
        case Code::net_file_unused:
            return plural(n, "network control file", "network control files") + " that no lock file names";
        case Code::symlink_loop:
            return plural(n, "directory", "directories") + " reached again through a symbolic link";
        case Code::clients_present:
            return plural(n, "lock directory has", "lock directories have") +
                   " clients or local processes with files open";
        // These codes have no unit of their own and take the general wording after the switch.
        // print_text asks for a wording only where the code's severity in this run is information.
        case Code::lock_file_orphaned:
        case Code::smb_unavailable:
        case Code::smb_evidence_incomplete:
        case Code::lock_file_incomplete:
        case Code::net_files_differ:
        case Code::net_dir_unresolved:
        case Code::net_file_missing:
        case Code::stale_locks:
        case Code::unreadable_directory:
        case Code::lock_file_vanished:
        case Code::not_a_regular_file:
        case Code::no_paradox_data: break;
        case Code::samba_locking_off:
        case Code::samba_fake_oplocks:
        case Code::samba_oplocks:
        case Code::samba_leases:
        case Code::samba_durable_handles:
        case Code::samba_config_unreadable:
        case Code::samba_posix_locking_off:
        case Code::samba_read_only_share: return plural(n, "Samba share", "Samba shares");
    }
    return plural(n, "finding", "findings");
}

// Each file gets a summary line and, where it has named users, one further line with those users
// joined by semicolons. Without any network control file even the heading is left out.
void print_net_files(const Scan& s, TextOut& out) {
    if (s.nets.empty()) return;
    out.text("Network control files:");
    out.line_end();
    std::size_t shown = 0;
    for (const NetSummary& n : s.nets) {
        // The comparison uses the value before the increment, so 12 files are written and the 13th
        // ends the loop with shown already at 13. That is why the constant, not shown, goes to
        // more_line below.
        if (shown++ == text_list_lines) break;
        out.text("  ");
        out.escaped(n.path);
        out.text(": ");
        // Slots with an empty name are left out here and again in the listing below, so that the
        // "left" and "more" figures agree with the entries written.
        std::size_t named = 0;
        for (const User& u : n.users)
            if (!u.name.empty()) ++named;
        // A count of 0 would look like a file nobody uses, so unread users are stated as such.
        if (!n.users_known) {
            out.text("users not read");
        } else {
            const std::uint64_t in = logged_in(n);
            out.text(plural(in, "user", "users"));
            out.text(" logged in");
            // Names beyond those logged in are reported as left: 5 names with 3 logged in give "3
            // users logged in, 2 left". Both figures are unsigned, so the comparison has to come
            // before the subtraction.
            if (named > in) {
                out.text(", ");
                out.number(static_cast<long long>(named - in));
                out.text(" left");
            }
        }
        out.text(", named by ");
        out.text(plural(n.named_by.size(), "lock file", "lock files"));
        out.line_end();
        std::size_t listed = 0;
        for (const User& u : n.users) {
            if (u.name.empty()) continue;
            // The rest is counted on the same line, which stays open until after the loop: of 20
            // names 12 are written, then "; ... and 8 more".
            if (listed == text_list_lines) {
                out.text("; ... and ");
                out.number(static_cast<long long>(named - listed));
                out.text(" more (--json lists them all)");
                break;
            }
            // The first entry brings the line's indent and later ones the separator; the same
            // expression counts the entry.
            out.text(listed++ == 0 ? "      " : "; ");
            out.text("slot ");
            out.number(u.slot);
            out.text(" session ");
            out.number(u.session);
            out.put(' ');
            out.escaped(u.name);
            if (!u.in_use()) out.text(" (left)");
        }
        // Without a named user no line was begun, and ending one here would leave a blank line.
        if (listed > 0) out.line_end();
    }
    more_line(out, text_list_lines, s.nets.size());
}

// Writes one line on the file, one on its lock kinds if it holds locks, and then a few of its
// stale locks. The caller chooses which lock files are shown.
void print_lock_file(const Scan& s, const LockSummary& l, TextOut& out) {
    out.text("  ");
    out.escaped(l.path);
    out.text(": ");
    out.text(l.layout_known ? model::layout_name(l.layout) : "unread");
    // net_dir is dereferenced without a test, so each summary must point to a string, an empty one
    // where no directory is named. For a stub the directory is not shown.
    if (!l.net_dir->empty() && !l.stub) {
        out.text(", net-file directory ");
        out.escaped(*l.net_dir);
        // A negative index means that no network control file of the scan belongs to this lock
        // file. The sign is tested before the cast, since -1 as an unsigned index would lie far
        // outside the list.
        if (l.net_index >= 0) {
            out.text(" (");
            out.escaped(s.nets[static_cast<std::size_t>(l.net_index)].path);
            out.put(')');
        }
    }
    out.text(", ");
    out.text(plural(l.locks, "lock", "locks"));
    // An entry without a table name is not counted as a table. The lock count is printed from its
    // own field, so the two need not move together.
    std::uint64_t named_tables = 0;
    for (const TableLocks& t : l.tables)
        if (!t.name.empty()) ++named_tables;
    out.text(" on ");
    out.text(plural(named_tables, "table", "tables"));
    if (!l.complete) out.text(", not read to its end");
    // Whether stale locks can be judged is asked first, because without the users a stale count
    // means nothing. Once they are read, a count of zero adds no words to the line.
    if (!l.stale_known()) {
        const std::string why = users_unread_reason(l);
        out.text(", users not read: ");
        // An empty reason stands for a lock file that names no directory in which to look for the
        // users.
        out.text(why.empty() ? "it names no net-file directory" : why);
    } else if (l.stale_count) {
        out.text(", ");
        out.number(l.stale_count);
        out.text(" stale");
    }
    out.line_end();
    // A file that was not read to its end is listed even with no locks counted; it gets no line of
    // kinds.
    if (l.locks) {
        out.text("      ");
        print_kinds(out, l.by_kind);
        out.line_end();
    }
    for (std::size_t i = 0; i < l.stale.size() && i < text_stale_lines; ++i) {
        const StaleLock& st = l.stale[i];
        out.text("      stale: ");
        out.escaped(st.table.empty() ? std::string("(no table)") : st.table);
        out.text(" session ");
        out.number(st.session);
        // A negative slot means none is known, and it is left out rather than printed as a number.
        if (st.slot >= 0) {
            out.text(" slot ");
            out.number(st.slot);
        }
        if (!st.user.empty()) {
            out.text(" user ");
            out.escaped(st.user);
        }
        out.line_end();
    }
    // This has its own wording because more_line indents for the outer list. Seven stale locks
    // give three lines and "... and 4 more".
    if (l.stale.size() > text_stale_lines) {
        out.text("      ... and ");
        out.number(static_cast<long long>(l.stale.size() - text_stale_lines));
        out.text(" more (--json lists them all)");
        out.line_end();
    }
}

// A modification time and its age at the end of the scan.
void print_mtime(const Scan& s, const char* what, std::int64_t mtime, TextOut& out) {
    // A negative time means there is none to show. The age is taken against the end of the scan,
    // not the moment of printing, so all ages in one summary share the same reference.
    if (mtime < 0) return;
    out.text(", ");
    out.text(what);
    out.text(" modified ");
    out.text(utc_text(mtime));
    out.text(" (");
    out.number(s.finished - mtime);
    out.text(" s ago)");
}

// Writes the client's own line, then its open files, then its byte ranges. A missing user or
// machine gets a placeholder because the sentence needs one, while a missing address or connection
// time is dropped with its words. The directory is needed only to shorten the paths through below.
void print_client(const DirectoryClients& d, const Client& c, TextOut& out) {
    out.text("    ");
    out.escaped(c.user.empty() ? std::string("(no session)") : c.user);
    out.text(" at ");
    out.escaped(c.machine.empty() ? std::string("?") : c.machine);
    if (!c.address.empty()) {
        out.text(" (");
        out.escaped(c.address);
        out.put(')');
    }
    if (!c.connected_at.empty()) {
        out.text(", connected ");
        out.escaped(c.connected_at);
    }
    out.text(", smbd pid ");
    out.number(static_cast<long long>(c.pid));
    out.line_end();
    std::size_t shown = 0;
    for (const ClientFile& f : c.files) {
        if (shown++ == text_list_lines) break;
        out.text("        ");
        out.escaped(below(f.path, d.directory));
        out.put(' ');
        out.escaped(f.access.empty() ? std::string("?") : f.access);
        if (!f.opened_at.empty()) {
            out.text(" opened ");
            out.escaped(f.opened_at);
        }
        out.line_end();
    }
    if (c.files.size() > text_list_lines) {
        out.text("        ... and ");
        out.number(static_cast<long long>(c.files.size() - text_list_lines));
        out.text(" more files (--json lists them all)");
        out.line_end();
    }
    // Counting starts again, so that files and ranges each have the full limit: a client with many
    // of both takes up to 12 lines for each.
    shown = 0;
    for (const ClientRange& r : c.ranges) {
        if (shown++ == text_list_lines) break;
        // A range is written as start and length, not start and end: start 100 with size 2 reads
        // "100+2".
        out.text("        range ");
        out.put(r.type);
        out.put(' ');
        out.number(static_cast<long long>(r.start));
        out.put('+');
        out.number(static_cast<long long>(r.size));
        out.text(" in ");
        out.escaped(below(r.path, d.directory));
        out.line_end();
    }
    if (c.ranges.size() > text_list_lines) {
        out.text("        ... and ");
        out.number(static_cast<long long>(c.ranges.size() - text_list_lines));
        out.text(" more ranges (--json lists them all)");
        out.line_end();
    }
}

// --smb: who has each lock directory's files open.
void print_clients(const Scan& s, const SmbEvidence& e, TextOut& out) {
    out.text("Clients (");
    out.escaped(e.source);
    // The parenthesis opened above is closed in either branch. A non-empty unavailable text is the
    // reason why there is no evidence, and then no session or file counts are given.
    if (!e.unavailable.empty()) {
        out.text("): no evidence from the server: ");
        out.escaped(e.unavailable);
    } else {
        if (!e.version.empty()) {
            out.text(", Samba ");
            out.escaped(e.version);
        }
        if (!e.timestamp.empty()) {
            out.text(" at ");
            out.escaped(e.timestamp);
        }
        out.text(", ");
        out.text(plural(e.clients, "session", "sessions"));
        out.text(", ");
        out.text(plural(e.opens, "open file", "open files"));
        out.text("):");
    }
    out.line_end();
    if (!e.incomplete.empty()) {
        out.text("  evidence incomplete: ");
        for (std::size_t i = 0; i < e.incomplete.size(); ++i) {
            if (i) out.text("; ");
            out.escaped(e.incomplete[i]);
        }
        out.line_end();
    }
    // The directories are listed even without evidence from the server, since the times of their
    // files can still be shown.
    std::size_t shown = 0;
    for (const DirectoryClients& d : e.directories) {
        if (shown++ == text_list_lines) break;
        out.text("  ");
        out.escaped(d.directory);
        out.text(": ");
        // Zero clients would read as a directory nobody uses, so without usable evidence the
        // counts give way to "not known".
        if (!e.up()) {
            out.text("not known");
        } else {
            out.text(plural(d.clients.size(), "client", "clients"));
            out.text(", ");
            out.text(plural(d.locals.size(), "local process", "local processes"));
            out.text(", ");
            out.text(plural(d.open_files, "open file", "open files"));
        }
        print_mtime(s, "lock file", d.lock_mtime, out);
        print_mtime(s, "network control file", d.net_mtime, out);
        if (d.orphaned) out.text("; orphaned: no client has it open now");
        out.line_end();
        // The line limit applies to directories, and to the files and ranges inside an entry; the
        // clients, local processes and name matches of a listed directory are all written.
        for (const Client& c : d.clients) print_client(d, c, out);
        for (const LocalProcess& p : d.locals) {
            out.text("    local process ");
            out.number(static_cast<long long>(p.pid));
            out.put(' ');
            out.escaped(p.command);
            out.text(": ");
            for (std::size_t i = 0; i < p.files.size() && i < text_list_lines; ++i) {
                if (i) out.text(", ");
                out.escaped(below(p.files[i], d.directory));
            }
            // The files of a local process share one line, so the cut is marked by dots alone,
            // without a count.
            if (p.files.size() > text_list_lines) out.text(", ...");
            out.line_end();
        }
        for (const NameMatch& m : d.matches) {
            out.text("    Paradox user ");
            out.escaped(m.paradox_user);
            out.text(": the SMB session of ");
            out.escaped(m.smb_user);
            out.text(" (smbd pid ");
            out.number(static_cast<long long>(m.pid));
            out.text(") has the network control file open (a match by name only)");
            out.line_end();
        }
    }
    more_line(out, text_list_lines, e.directories.size());
    out.line_end();
}

}  // namespace

// The summary goes from the scan's overall counts through network control files, lock files and
// clients to the findings and the exit status. The totals are worked out once, before any output,
// and serve both the opening line and the findings at the end.
void print_text(const Scan& s, TextOut& out) {
    const Totals t = totals(s);
    out.text("Scan of ");
    for (std::size_t i = 0; i < s.roots.size(); ++i) {
        if (i) out.text(", ");
        out.escaped(s.roots[i]);
    }
    out.text(": ");
    out.text(plural(s.directories, "directory", "directories"));
    out.text(", ");
    out.text(plural(s.locks.size(), "lock file", "lock files"));
    out.text(", ");
    out.text(plural(s.nets.size(), "network control file", "network control files"));
    out.text(", ");
    out.text(plural(t.locks, "lock", "locks"));
    out.text(", ");
    out.text(stale_text(t, "stale lock", "stale locks"));
    out.line_end();
    out.line_end();

    print_net_files(s, out);

    // A file not read to its end counts as busy even with no locks seen, because the unread part
    // may hold some. Counting comes before printing, as the heading depends on it; the loop below
    // must use the same condition, or the number of further files would be wrong.
    std::size_t busy = 0;
    for (const LockSummary& l : s.locks)
        if (l.locks || !l.complete) ++busy;
    if (busy) {
        out.text("Lock files holding locks or not read to their end:");
        out.line_end();
        std::size_t shown = 0;
        for (const LockSummary& l : s.locks) {
            if (!(l.locks || !l.complete)) continue;
            if (shown++ == text_list_lines) break;
            print_lock_file(s, l, out);
        }
        more_line(out, text_list_lines, busy);
    }
    out.text("Lock files without locks: ");
    // What remains are the files read to their end and found without locks. busy was counted from
    // the same list, so the difference cannot fall below zero.
    out.number(static_cast<long long>(s.locks.size() - busy));
    out.line_end();
    out.line_end();
    if (s.smb) print_clients(s, *s.smb, out);

    out.text("Findings: ");
    // The index is the severity's numeric value, with 2 for errors, 1 for warnings and 0 for
    // information, so the most serious count is written first.
    out.text(plural(t.by_severity[2], "error", "errors"));
    out.text(", ");
    out.text(plural(t.by_severity[1], "warning", "warnings"));
    out.text(", ");
    out.number(static_cast<long long>(t.by_severity[0]));
    out.text(" info");
    out.line_end();
    // Errors and warnings one a line; information counted by code.
    std::size_t shown = 0, serious = 0;
    for_each_finding(s, [&](const Finding& f) {
        if (f.severity == Severity::info) return;
        // Returning from the callback skips one finding but does not end the walk. The count
        // therefore goes up before the limit is tested: with 15 errors and warnings shown stops at
        // 12, serious reaches 15, and more_line reports 3.
        ++serious;
        if (shown == text_list_lines) return;
        ++shown;
        out.text("  ");
        out.text(severity_name(f.severity));
        out.put(' ');
        out.text(code_name(f.code));
        out.text(": ");
        out.escaped(f.message);
        const std::vector<const std::string*> paths = finding_paths(s, f);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            out.text(i ? ", " : ": ");
            out.escaped(*paths[i]);
        }
        out.line_end();
    });
    more_line(out, shown, serious);
    for (std::size_t c = 0; c < code_count; ++c) {
        const Code code = static_cast<Code>(c);
        // The severity is asked for with this run's require_idle setting, as it can depend on it.
        // A code that does not count as information in this run is left to the lines above.
        if (t.by_code[c] == 0 || code_severity(code, s.require_idle) != Severity::info) continue;
        out.text("  info ");
        out.text(code_name(code));
        out.text(": ");
        out.text(info_count(s, t, code));
        out.line_end();
    }
    out.text("Exit status ");
    // The status was settled in the scan's result before printing; nothing written here changes
    // it.
    out.number(s.status);
    out.line_end();
}

}  // namespace scan
}  // namespace korvane
