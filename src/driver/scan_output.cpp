// The scan's printers.  Each reads the finished scan and writes it; none
// keeps more than one series or one line at a time, except the exposition
// format, which is returned whole so that its file can be replaced at once.
#include "driver/scan_output.h"

#include <cstdio>
#include <map>
#include <tuple>

#include <rapidjson/writer.h>

#include "common/codepage.h"
#include "common/hex.h"
#include "common/control_bytes.h"
#include "report/text_out.h"

namespace korvane {
namespace scan {

namespace {

// 2 since the users lists hold the slots whose user has left ("in_use":
// false) and a lock file whose users were not read has no stale count.
constexpr std::uint64_t scan_schema_version = 2;

// ---- Counts ----------------------------------------------------------------

struct Totals {
    // These sums cover the whole scan, and both print_text and print_json take their headline
    // counts from here, so the two agree.
    std::uint64_t locks = 0;
    std::uint64_t stale = 0;
    std::uint64_t incomplete = 0;
    // Indexed by the value of Severity: 0 is info, 1 is warning, 2 is error. A new severity needs
    // a longer array here, and the printers that read these by number must follow.
    std::uint64_t by_severity[3] = {0, 0, 0};
    // One counter for each finding code. code_count has to keep up with the enum, or a new last
    // code would be counted past the end of the array.
    std::uint64_t by_code[code_count] = {};
};

// Adds up the lock summaries in one pass and the findings in another. The findings go through
// for_each_finding, as they do in the printers, so the counts match what gets listed.
Totals totals(const Scan& s) {
    Totals t;
    for (const LockSummary& l : s.locks) {
        t.locks += l.locks;
        t.stale += l.stale_count;
        if (!l.complete) ++t.incomplete;
    }
    for_each_finding(s, [&](const Finding& f) {
        ++t.by_severity[static_cast<int>(f.severity)];
        ++t.by_code[static_cast<std::size_t>(f.code)];
    });
    return t;
}


// The words may carry more than a noun: info_count passes "lock file holds " with its trailing
// space and appends a second count. Only 1 takes the singular, so 0 gives "0 locks".
std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---- Text --------------------------------------------------------------------

// The most lines of each list the summary shows; the JSON document has them all.
constexpr std::size_t text_list_lines = 12;
// The most stale locks shown under one lock file.
constexpr std::size_t text_stale_lines = 3;

// Ends a shortened list. The early return keeps a full list silent and also guards the unsigned
// subtraction below: 12 shown of 20 gives 8 more, while 5 in all writes nothing.
void more_line(TextOut& out, std::size_t shown, std::size_t all) {
    if (all <= shown) return;
    out.text("  ... and ");
    out.number(static_cast<long long>(all - shown));
    out.text(" more (--json lists them all)");
    out.line_end();
}

// Writes only the kinds that occur. The flag drops when a kind is printed, not when one is
// skipped, so no comma leads the line when the first counts are zero. The cast relies on the Kind
// values running from 0 without gaps.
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
    // This is the number of findings with this code. The other figure in a sentence, such as the
    // locks or the users, is summed over the whole scan.
    const std::uint64_t n = t.by_code[static_cast<std::size_t>(code)];
    switch (code) {
        case Code::locks_held:
            return plural(n, "lock file holds ", "lock files hold ") + plural(t.locks, "lock", "locks");
        case Code::users_logged_in: {
            // Summed over every network control file of the scan, so a user logged in through two
            // of them counts twice.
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
        default: return plural(n, "finding", "findings");
    }
}

void print_net_files(const Scan& s, TextOut& out) {
    if (s.nets.empty()) return;
    out.text("Network control files:");
    out.line_end();
    std::size_t shown = 0;
    for (const NetSummary& n : s.nets) {
        // The counter is tested before it is raised, so the loop stops on reaching the 13th file,
        // after 12 were printed. The closing more_line then reports the rest from the size of the
        // whole list.
        if (shown++ == text_list_lines) break;
        out.text("  ");
        out.escaped(n.path);
        out.text(": ");
        // Slots with a name, whether the user is still there or has left. It is counted ahead of
        // the listing because both the "left" figure and the "more" tail need it.
        std::size_t named = 0;
        for (const User& u : n.users)
            if (!u.name.empty()) ++named;
        if (!n.users_known) {
            out.text("users not read");
        } else {
            const std::uint64_t in = logged_in(n);
            out.text(plural(in, "user", "users"));
            out.text(" logged in");
            // The comparison keeps the unsigned difference from wrapping as well as leaving out a
            // zero. With 5 named slots and 3 users logged in, the line reads "3 users logged in, 2
            // left".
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
            // Reached only when a further named slot exists, so exactly 12 names get no tail. With
            // 15 named slots, 12 are written and the tail says 3 more.
            if (listed == text_list_lines) {
                out.text("; ... and ");
                out.number(static_cast<long long>(named - listed));
                out.text(" more (--json lists them all)");
                break;
            }
            // The first user opens the indented line and the others are joined to it with
            // semicolons, so all the users of a file share one line.
            out.text(listed++ == 0 ? "      " : "; ");
            out.text("slot ");
            out.number(u.slot);
            out.text(" session ");
            out.number(u.session);
            out.put(' ');
            out.escaped(u.name);
            if (!u.in_use()) out.text(" (left)");
        }
        // The line was opened only if some slot had a name; without this test a file with no named
        // users would leave an empty line.
        if (listed > 0) out.line_end();
    }
    more_line(out, text_list_lines, s.nets.size());
}

void print_lock_file(const Scan& s, const LockSummary& l, TextOut& out) {
    out.text("  ");
    out.escaped(l.path);
    out.text(": ");
    out.text(l.layout_known ? model::layout_name(l.layout) : "unread");
    if (!l.net_dir->empty() && !l.stub) {
        out.text(", net-file directory ");
        out.escaped(*l.net_dir);
        // A negative index means that no network control file goes with this lock file, so the
        // test must come before the cast to an unsigned index.
        if (l.net_index >= 0) {
            out.text(" (");
            out.escaped(s.nets[static_cast<std::size_t>(l.net_index)].path);
            out.put(')');
        }
    }
    out.text(", ");
    out.text(plural(l.locks, "lock", "locks"));
    // Locks that name no table still count in the lock total but not as a table, so a file with
    // one named and one nameless entry reads "on 1 table".
    std::uint64_t named_tables = 0;
    for (const TableLocks& t : l.tables)
        if (!t.name.empty()) ++named_tables;
    out.text(" on ");
    out.text(plural(named_tables, "table", "tables"));
    if (!l.complete) out.text(", not read to its end");
    // An unknown stale count is stated with its reason, while a known count of zero is left out. A
    // line that mentions neither therefore means that the users were read and no lock is stale.
    if (!l.stale_known()) {
        out.text(", users not read: ");
        out.text(users_unread_reason(l));
    } else if (l.stale_count) {
        out.text(", ");
        out.number(l.stale_count);
        out.text(" stale");
    }
    out.line_end();
    if (l.locks) {
        out.text("      ");
        print_kinds(out, l.by_kind);
        out.line_end();
    }
    // Two limits apply: the summary itself holds at most max_listed_stale entries, and the text
    // shows only the first text_stale_lines of those.
    for (std::size_t i = 0; i < l.stale.size() && i < text_stale_lines; ++i) {
        const StaleLock& st = l.stale[i];
        out.text("      stale: ");
        out.escaped(st.table.empty() ? std::string("(no table)") : st.table);
        out.text(" session ");
        out.number(st.session);
        // Slot 0 is a real slot; only a negative value means that the layout has none.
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
    if (l.stale.size() > text_stale_lines) {
        out.text("      ... and ");
        out.number(static_cast<long long>(l.stale.size() - text_stale_lines));
        out.text(" more (--json lists them all)");
        out.line_end();
    }
}

}  // namespace

// Writes the headline counts, the network control files, the lock files that need attention, the
// findings and the exit status, in that order. Lists are cut at text_list_lines, while the counts
// beside them cover the whole scan.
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
    out.text(plural(t.stale, "stale lock", "stale locks"));
    out.line_end();
    out.line_end();

    print_net_files(s, out);

    // A file counts as busy if it holds locks or was not read to its end. The listing loop below
    // repeats the same test and must stay in step with it, since the "more" line and the count of
    // files without locks are both worked out from this number.
    std::size_t busy = 0;
    for (const LockSummary& l : s.locks)
        if (l.locks || !l.complete) ++busy;
    if (busy) {
        out.text("Lock files holding locks or not read to their end:");
        out.line_end();
        std::size_t shown = 0;
        for (const LockSummary& l : s.locks) {
            if (!(l.locks || !l.complete)) continue;
            // Files that are not busy have been skipped already, so they do not use up any of the
            // 12 places.
            if (shown++ == text_list_lines) break;
            print_lock_file(s, l, out);
        }
        more_line(out, text_list_lines, busy);
    }
    out.text("Lock files without locks: ");
    // A file that broke off before any lock was found is busy, so it is not reported here as being
    // without locks.
    out.number(static_cast<long long>(s.locks.size() - busy));
    out.line_end();
    out.line_end();

    out.text("Findings: ");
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
        ++serious;
        // This return leaves only the callback; for_each_finding goes on, and the counter above
        // still takes in the findings that are not printed.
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
        // Codes that rank as warnings or errors were listed one by one above and are skipped here.
        // With require_idle set, locks_held and users_logged_in fall in that group, so they do not
        // show up twice.
        if (t.by_code[c] == 0 || code_severity(code, s.require_idle) != Severity::info) continue;
        out.text("  info ");
        out.text(code_name(code));
        out.text(": ");
        out.text(info_count(s, t, code));
        out.line_end();
    }
    out.text("Exit status ");
    out.number(s.status);
    out.line_end();
}

// ---- JSON --------------------------------------------------------------------

namespace {

// RapidJSON's output stream over the run's buffered stream.
class OutStream {
public:
    using Ch = char;
    // Keeps a reference only, so the TextOut must outlive this stream and the writer built on it.
    explicit OutStream(TextOut& out) : out_(out) {}
    void Put(char c) { out_.put(c); }
    // RapidJSON's stream concept asks for this method. There is nothing to do, because Put has
    // already passed each character on.
    void Flush() {}

private:
    TextOut& out_;
};

using Writer = rapidjson::Writer<OutStream>;

class Json {
public:
    // The code page applies only to texts that come from files; host names and our own messages do
    // not use it.
    Json(TextOut& out, int codepage) : stream_(out), w_(stream_), codepage_(codepage) {}

    void key(const char* k) { w_.Key(k); }
    // The two overloads take exactly 64-bit types. A narrower integer would convert equally well
    // to either and the call would be ambiguous, which is why callers write std::uint64_t{...} or
    // std::int64_t{...}.
    void num(const char* k, std::uint64_t v) {
        w_.Key(k);
        w_.Uint64(v);
    }
    void num(const char* k, std::int64_t v) {
        w_.Key(k);
        w_.Int64(v);
    }
    void boolean(const char* k, bool v) {
        w_.Key(k);
        w_.Bool(v);
    }
    void null(const char* k) {
        w_.Key(k);
        w_.Null();
    }
    // A text that is UTF-8 already (our own messages).
    void own(const char* k, const std::string& v) {
        // The writer does not check encodings under its default flags, so bytes that are not UTF-8
        // would go into the document as they are. Texts from files or from the host belong in the
        // two methods below.
        w_.Key(k);
        string(v);
    }
    // A text from a file, in the run's code page; its bytes as hex beside it
    // when it is not plain ASCII.
    void file_text(const char* k, std::string_view bytes) {
        w_.Key(k);
        string(to_utf8(bytes, codepage_));
        hex_beside(k, bytes);
    }
    // A name from the host: made valid UTF-8, its bytes as hex beside it when
    // it is not plain ASCII.
    void host_text(const char* k, std::string_view bytes) {
        w_.Key(k);
        string(sanitize_utf8(bytes));
        hex_beside(k, bytes);
    }
    // A path is an object rather than a bare string so that the hex form has a place beside it,
    // even inside an array.
    void path_object(const std::string& path) {
        w_.StartObject();
        host_text("path", path);
        w_.EndObject();
    }
    // Writes every kind, zeros included, so readers find the same keys in each object; the text
    // printer leaves the zeros out.
    void kinds(const char* k, const KindCounts& counts) {
        w_.Key(k);
        w_.StartObject();
        for (std::size_t i = 0; i < kind_count; ++i) num(kind_name(static_cast<Kind>(i)), std::uint64_t{counts[i]});
        w_.EndObject();
    }
    // Gives callers the writer for arrays and objects. Each Start needs its End, and inside an
    // object a key must come before each value.
    Writer& w() { return w_; }

private:
    // The length is passed explicitly so that a text holding a zero byte is not cut short there.
    void string(const std::string& s) { w_.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
    // Adds a second member right after the text, so it may be called only while an object is open.
    // For the key "name" the extra member is "name_hex".
    void hex_beside(const char* k, std::string_view bytes) {
        if (is_ascii(bytes)) return;
        const std::string hk = std::string(k) + "_hex";
        w_.Key(hk.data(), static_cast<rapidjson::SizeType>(hk.size()));
        string(hex_of(bytes));
    }

    // Must stay declared before the writer: members are built in this order, and the writer's
    // constructor takes this stream.
    OutStream stream_;
    Writer w_;
    int codepage_;
};

void json_net(Json& j, const Scan& s, const NetSummary& n) {
    Writer& w = j.w();
    w.StartObject();
    j.host_text("path", n.path);
    if (n.dos_path.empty())
        j.null("dos_path");
    else
        j.file_text("dos_path", n.dos_path);
    j.boolean("users_known", n.users_known);
    j.key("users");
    w.StartArray();
    // Each slot is written, also one without a name or whose user has left; in_use tells them
    // apart. The text printer skips the nameless ones.
    for (const User& u : n.users) {
        w.StartObject();
        j.num("slot", std::int64_t{u.slot});
        j.num("session", std::int64_t{u.session});
        j.file_text("name", u.name);
        j.boolean("in_use", u.in_use());
        w.EndObject();
    }
    w.EndArray();
    j.key("named_by");
    w.StartArray();
    // These are positions in s.locks, so the lock list must not be sorted or trimmed once they
    // have been recorded.
    for (std::uint32_t i : n.named_by) j.path_object(s.locks[i].path);
    w.EndArray();
    w.EndObject();
}

void json_lock(Json& j, const Scan& s, const LockSummary& l) {
    Writer& w = j.w();
    w.StartObject();
    j.host_text("path", l.path);
    j.host_text("directory", l.directory());
    if (l.layout_known)
        j.own("layout", model::layout_name(l.layout));
    else
        j.null("layout");
    j.num("size", std::int64_t{l.size});
    j.boolean("directory_lock", l.directory_lock);
    j.boolean("newer_format_stub", l.stub);
    if (l.net_dir->empty() || l.stub) {
        j.null("net_dir");
    } else {
        j.key("net_dir");
        w.StartObject();
        j.file_text("text", *l.net_dir);
        // The file that was opened is the best evidence of where the directory lies, so its path
        // comes first; the host directory found by resolving is used only when no file goes with
        // it.
        if (l.net_index >= 0) {
            const std::string& net = s.nets[static_cast<std::size_t>(l.net_index)].path;
            // Cuts at the last separator of either style: "/srv/net/a.net" gives "/srv/net".
            // Without a separator find_last_of returns npos and substr keeps the whole path.
            j.host_text("resolves_to", net.substr(0, net.find_last_of("\\/")));
        } else if (!l.net_dir_host.empty()) {
            j.host_text("resolves_to", l.net_dir_host);
        } else {
            j.null("resolves_to");
        }
        if (l.net_index < 0)
            j.null("net_file");
        else
            j.host_text("net_file", s.nets[static_cast<std::size_t>(l.net_index)].path);
        w.EndObject();
    }
    j.boolean("complete", l.complete);
    if (l.complete) {
        j.null("error");
    } else {
        j.key("error");
        w.StartObject();
        j.file_text("message", l.failure->message);
        j.host_text("reason", l.failure->why);
        w.EndObject();
    }
    j.num("locks", std::uint64_t{l.locks});
    j.kinds("by_kind", l.by_kind);
    j.key("tables");
    w.StartArray();
    for (const TableLocks& t : l.tables) {
        w.StartObject();
        j.file_text("name", t.name);
        j.num("locks", std::uint64_t{t.total});
        j.kinds("by_kind", t.by_kind);
        // Left out altogether when negative, unlike the members that turn null, so a reader must
        // allow for the key being absent.
        if (t.locks_as >= 0) j.num("locks_as", std::int64_t{t.locks_as});
        w.EndObject();
    }
    w.EndArray();
    if (!l.notices.empty()) {
        j.key("notices");
        w.StartArray();
        // The notices go to the writer unchanged, so they have to be valid UTF-8 when they are
        // stored in the summary.
        for (const std::string& n : l.notices) w.String(n.data(), static_cast<rapidjson::SizeType>(n.size()));
        w.EndArray();
    }
    j.boolean("users_known", l.users_known);
    const std::string unread = users_unread_reason(l);
    if (unread.empty())
        j.null("users_unread");
    else
        j.own("users_unread", unread);
    // Null means the count is unknown and 0 means that no lock is stale; merging the two would
    // report an unread file as having none.
    if (l.stale_known())
        j.num("stale_locks", std::uint64_t{l.stale_count});
    else
        j.null("stale_locks");
    j.key("stale");
    w.StartArray();
    // This list is capped when the summary is made, so it can be shorter than stale_locks, which
    // counts them all.
    for (const StaleLock& st : l.stale) {
        w.StartObject();
        if (st.table.empty())
            j.null("table");
        else
            j.file_text("table", st.table);
        j.num("session", std::int64_t{st.session});
        if (st.slot < 0)
            j.null("slot");
        else
            j.num("slot", std::int64_t{st.slot});
        if (st.user.empty())
            j.null("user");
        else
            j.file_text("user", st.user);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
}

}  // namespace

// Writes the document piece by piece to the output without building it in memory. The counts come
// before the lists, and the findings are given one by one, information included.
void print_json(const Scan& s, TextOut& out) {
    const Totals t = totals(s);
    Json j(out, s.codepage);
    Writer& w = j.w();
    w.StartObject();
    j.own("kind", "scan");
    j.num("schema", std::uint64_t{scan_schema_version});
    j.num("status", std::int64_t{s.status});
    j.key("duration_seconds");
    // Needs a finite number: under its default flags the writer refuses NaN and infinity and would
    // leave the key without a value.
    w.Double(s.seconds);
    j.boolean("require_idle", s.require_idle);
    j.num("codepage", std::int64_t{s.codepage});
    j.key("roots");
    w.StartArray();
    for (const std::string& r : s.roots) j.path_object(r);
    w.EndArray();
    j.key("counts");
    w.StartObject();
    j.num("directories", std::uint64_t{s.directories});
    j.num("lock_files", std::uint64_t{s.locks.size()});
    j.num("net_files", std::uint64_t{s.nets.size()});
    j.num("locks", t.locks);
    j.num("stale_locks", t.stale);
    j.num("incomplete", t.incomplete);
    j.num("errors", t.by_severity[2]);
    j.num("warnings", t.by_severity[1]);
    j.num("info", t.by_severity[0]);
    w.EndObject();
    j.key("net_files");
    w.StartArray();
    for (const NetSummary& n : s.nets) json_net(j, s, n);
    w.EndArray();
    j.key("lock_files");
    w.StartArray();
    for (const LockSummary& l : s.locks) json_lock(j, s, l);
    w.EndArray();
    j.key("findings");
    w.StartArray();
    for_each_finding(s, [&](const Finding& f) {
        w.StartObject();
        j.own("code", code_name(f.code));
        j.own("severity", severity_name(f.severity));
        // A finding's message may quote names from files or from the host, so control characters
        // are escaped first and the result is then made valid UTF-8, as the method own requires.
        j.own("message", sanitize_utf8(escape_controls(f.message)));
        j.key("paths");
        w.StartArray();
        for (const std::string* p : finding_paths(s, f)) j.path_object(*p);
        w.EndArray();
        w.EndObject();
    });
    w.EndArray();
    w.EndObject();
    // The root object is closed by now, so the newline goes straight to the output and not through
    // the writer.
    out.put('\n');
}

// ---- The exposition format -----------------------------------------------------

namespace {

// A label value: valid UTF-8, with backslash, double quote and line feed
// escaped.  A name that is not valid UTF-8 keeps its bytes in hex after it,
// so that two names never share a label.
void label(TextOut& out, const char* name, std::string_view bytes, bool last = false) {
    out.text(name);
    out.text("=\"");
    const std::string clean = sanitize_utf8(bytes);
    for (char c : clean) {
        if (c == '\\')
            out.text("\\\\");
        else if (c == '"')
            out.text("\\\"");
        else if (c == '\n')
            out.text("\\n");
        else
            out.put(c);
    }
    // The hex is added inside the quotes, as part of the value. Two names whose bad bytes were
    // cleaned to the same text would otherwise give the same series twice.
    if (clean != bytes) {
        out.text(" (hex ");
        out.text(hex_of(bytes));
        out.put(')');
    }
    // The last label also closes the brace and adds the space before the number, so each series
    // must pass true exactly once, on its final label.
    out.text(last ? "\"} " : "\",");
}

// The format wants this heading once for each metric, with all its series together below it. That
// is why exposition loops over the lock files again for each family. The help text is written
// unescaped, so it must hold no line feed or backslash.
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
    // Whole seconds return before the trimming of zeros, which would otherwise turn "10" into "1".
    if (ms % 1000 == 0) return t;
    char frac[8];
    // The padding to three digits keeps the place value: 50 ms becomes ".050" and ends as "0.05".
    // The fraction is not zero here, so the trimming stops at a digit and never reaches the point.
    // The time must not be negative, or a second minus sign would land after the point.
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

}  // namespace

void exposition(const Scan& s, TextOut& out) {
    const Totals t = totals(s);
    single(out, "korvane_scan_directories", "Directories the scan read.", s.directories);
    single(out, "korvane_lock_files", "Lock files (PDOXUSRS.LCK, PARADOX.LCK) the scan found.", s.locks.size());
    single(out, "korvane_lock_files_incomplete", "Lock files that could not be read to their end.", t.incomplete);

    // The lock files of one directory lie side by side in the scan (the walk
    // reads a directory once): their tables are added up into one series
    // for each table and kind.
    family(out, "korvane_locks", "Locks held, by lock directory, table and kind (only tables that hold locks).");
    // Collects one directory at a time, keyed by the table name's raw bytes and the kind. If two
    // lock files of a directory hold 2 and 3 locks of one kind on the same table, a single series
    // with 5 comes out.
    std::map<std::pair<std::string, std::size_t>, std::uint64_t> here;
    for (std::size_t i = 0; i < s.locks.size(); ++i) {
        const LockSummary& l = s.locks[i];
        for (const TableLocks& tl : l.tables)
            for (std::size_t k = 0; k < kind_count; ++k)
                if (tl.by_kind[k]) here[{tl.name, k}] += tl.by_kind[k];
        // True on the last lock file of a run with the same directory; the size test comes first
        // so that the element after the last is never read. If a directory's files were not
        // adjacent, its series would be written more than once.
        const bool last_here = i + 1 == s.locks.size() || s.locks[i + 1].directory() != l.directory();
        if (!last_here) continue;
        for (const auto& e : here) {
            out.text("korvane_locks{");
            label(out, "directory", l.directory());
            label(out, "table", to_utf8(e.first.first, s.codepage));
            label(out, "kind", kind_name(static_cast<Kind>(e.first.second)), true);
            value(out, e.second);
        }
        here.clear();
    }
    family(out, "korvane_stale_locks",
           "Locks held by sessions that the network control file does not hold, by lock directory "
           "(none where locks are held and the users could not be read).");
    std::uint64_t stale = 0;
    // counted says that the directory has a lock file other than a stub; unknown says that at
    // least one of those has no usable stale count.
    bool counted = false, unknown = false;
    for (std::size_t i = 0; i < s.locks.size(); ++i) {
        const LockSummary& l = s.locks[i];
        if (!l.stub) {
            stale += l.stale_count;
            counted = true;
            if (!l.stale_known()) unknown = true;
        }
        const bool last_here = i + 1 == s.locks.size() || s.locks[i + 1].directory() != l.directory();
        if (!last_here) continue;
        // One unknown file withholds the series for the whole directory, since a partial sum would
        // look like a full one: 2 stale locks beside an unread file give no series, not 2.
        if (counted && !unknown) {
            out.text("korvane_stale_locks{");
            label(out, "directory", l.directory(), true);
            value(out, stale);
        }
        stale = 0;
        counted = unknown = false;
    }
    if (s.ages) {
        // The repeated scan's ages, by lock directory as the stale locks are.
        family(out, "korvane_oldest_lock_age_seconds",
               "Age of the oldest lock, by lock directory (0: none): the time since the repeated scan first saw it; "
               "for a lock held when the scan began, at least the time watched.");
        // The loops below use counted again and rely on it being false here; the loop above resets
        // it at the end of each directory, the last one included.
        std::int64_t oldest = 0;
        for (std::size_t i = 0; i < s.locks.size(); ++i) {
            const LockSummary& l = s.locks[i];
            if (l.oldest_ms > oldest) oldest = l.oldest_ms;
            if (!l.stub) counted = true;
            const bool last_here = i + 1 == s.locks.size() || s.locks[i + 1].directory() != l.directory();
            if (!last_here) continue;
            // A directory with no lock still gets a series with 0, but one that holds nothing
            // except stubs gets none.
            if (counted) {
                out.text("korvane_oldest_lock_age_seconds{");
                label(out, "directory", l.directory(), true);
                // Ages are written as decimal seconds, which value cannot do as it takes whole
                // numbers.
                out.text(seconds_text(oldest));
                out.put('\n');
            }
            oldest = 0;
            counted = false;
        }
        const std::string help = "Locks held at least the alert age (--alert-age, " + seconds_text(s.alert_ms) +
                                 " seconds), by lock directory; an age is at least the time watched.";
        family(out, "korvane_locks_over_alert_age", help.c_str());
        std::uint64_t over = 0;
        for (std::size_t i = 0; i < s.locks.size(); ++i) {
            const LockSummary& l = s.locks[i];
            // Added up over the directory's lock files, whereas the age above takes the largest.
            over += l.over_alert;
            if (!l.stub) counted = true;
            const bool last_here = i + 1 == s.locks.size() || s.locks[i + 1].directory() != l.directory();
            if (!last_here) continue;
            if (counted) {
                out.text("korvane_locks_over_alert_age{");
                label(out, "directory", l.directory(), true);
                value(out, over);
            }
            over = 0;
            counted = false;
        }
    }
    family(out, "korvane_net_file_users", "Users logged in, by network control file.");
    for (const NetSummary& n : s.nets) {
        out.text("korvane_net_file_users{");
        label(out, "path", n.path, true);
        value(out, logged_in(n));
    }
    family(out, "korvane_findings", "Findings of the scan, by code and severity.");
    // Codes without findings are written too, with 0, so each series is there from the first scan
    // and can be seen to rise.
    for (std::size_t c = 0; c < code_count; ++c) {
        const Code code = static_cast<Code>(c);
        out.text("korvane_findings{");
        label(out, "code", code_name(code));
        // The label follows require_idle, so the same code can appear under another severity when
        // the scan is run with that setting changed.
        label(out, "severity", severity_name(code_severity(code, s.require_idle)), true);
        value(out, t.by_code[c]);
    }
    family(out, "korvane_scan_duration_seconds", "How long the scan took.");
    char seconds[32];
    // Written by hand because single takes whole numbers only and would lose the fraction.
    std::snprintf(seconds, sizeof seconds, "%.6f", s.seconds);
    out.text("korvane_scan_duration_seconds ");
    out.text(seconds);
    out.put('\n');
}

}  // namespace scan
}  // namespace korvane
