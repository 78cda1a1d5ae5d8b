// The scan's JSON document (docs/scan.schema.json).  It reads the finished
// scan and writes it; it keeps no more than one series at a time.
#include "report/scan_output.h"

#include <algorithm>

#include <rapidjson/writer.h>

#include "common/codepage.h"
#include "common/control_bytes.h"
#include "common/text_out.h"
#include "common/json_stream.h"
#include "report/scan_counts.h"

namespace korvane {
namespace scan {

using namespace printing;

namespace {

// 2 since the users lists hold the slots whose user has left ("in_use":
// false) and a lock file whose users were not read has no stale count; 3
// since the total stale count is null when a lock file was not judged.
constexpr std::uint64_t scan_schema_version = 3;

using OutStream = json_stream::OutStream;
using Writer = json_stream::Writer;

// Pairs a key with its value in one call, choosing the conversion by where the text came from:
// own() for UTF-8, file_text() for the code page, host_text() for names of the host. Arrays and
// objects are opened and closed through w(), which is the same writer, so both kinds of call may
// be mixed and their order is the output's order. The writer refers to the stream member, so the
// object is handed on by reference.
class Json {
public:
    Json(TextOut& out, int codepage) : stream_(out), w_(stream_), codepage_(codepage) {}

    void key(const char* k) { w_.Key(k); }
    // Two overloads keep the sign of the value. Callers spell the type, as in std::uint64_t{x},
    // because a plain int converts equally well to both and the call would be ambiguous; the
    // braces also refuse a narrowing conversion.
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
    // A path in an array is an object and not a bare string, so that its "path_hex" has a place
    // beside it.
    void path_object(const std::string& path) {
        w_.StartObject();
        host_text("path", path);
        w_.EndObject();
    }
    // Kinds with a count of 0 are written too, so the set of keys is fixed. The index is cast to
    // Kind, so the kinds must be numbered from 0 without gaps.
    void kinds(const char* k, const KindCounts& counts) {
        w_.Key(k);
        w_.StartObject();
        for (std::size_t i = 0; i < kind_count; ++i) num(kind_name(static_cast<Kind>(i)), std::uint64_t{counts[i]});
        w_.EndObject();
    }
    Writer& w() { return w_; }

private:
    void string(const std::string& s) { w_.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
    // Must follow the value of k, since it starts a new key in the same object. A "name" with the
    // bytes 4D FC gets a "name_hex" beside it, which keeps the exact bytes where the text was
    // converted or repaired; a "name" of plain ASCII gets none.
    void hex_beside(const char* k, std::string_view bytes) {
        if (is_ascii(bytes)) return;
        const std::string hk = std::string(k) + "_hex";
        w_.Key(hk.data(), static_cast<rapidjson::SizeType>(hk.size()));
        string(hex_of(bytes));
    }

    // Declared before the writer because members are built in this order and the writer's
    // constructor takes the stream.
    OutStream stream_;
    Writer w_;
    int codepage_;
};

// Needs the whole scan besides the net file, because named_by holds indexes into its lock list.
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
    for (std::uint32_t i : n.named_by) j.path_object(s.locks[i].path);
    w.EndArray();
    w.EndObject();
}

// Writes one lock file. What was not learned is null rather than 0 or "", and the locks and tables
// follow even for a file that was not read completely.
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
    // The text is looked at before the stub flag, so net_dir must point to a string for every lock
    // file, stubs included.
    if (l.net_dir->empty() || l.stub) {
        j.null("net_dir");
    } else {
        j.key("net_dir");
        w.StartObject();
        j.file_text("text", *l.net_dir);
        // The directory comes from the best source at hand: the net file found in the scan, else
        // the host directory worked out for the text, else null.
        if (l.net_index >= 0) {
            const std::string& net = s.nets[static_cast<std::size_t>(l.net_index)].path;
            // Cuts the file name off at the last separator of either style: "/srv/net/A.NET" gives
            // "/srv/net". A path without a separator stays whole.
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
    // Only an incomplete file has its failure read, so every incomplete one must carry a failure.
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
        // Left out when negative, not written as null, so a reader has to test for the key.
        if (t.locks_as >= 0) j.num("locks_as", std::int64_t{t.locks_as});
        w.EndObject();
    }
    w.EndArray();
    // The key is missing when there are no notices. The texts are written unchanged and must be
    // UTF-8.
    if (!l.notices.empty()) {
        j.key("notices");
        w.StartArray();
        for (const std::string& n : l.notices) w.String(n.data(), static_cast<rapidjson::SizeType>(n.size()));
        w.EndArray();
    }
    j.boolean("users_known", l.users_known);
    const std::string unread = users_unread_reason(l);
    if (unread.empty())
        j.null("users_unread");
    else
        j.own("users_unread", unread);
    // 0 says that the file was judged and has no stale lock; null says that nobody can tell.
    if (l.stale_known())
        j.num("stale_locks", std::uint64_t{l.stale_count});
    else
        j.null("stale_locks");
    j.key("stale");
    w.StartArray();
    for (const StaleLock& st : l.stale) {
        w.StartObject();
        if (st.table.empty())
            j.null("table");
        else
            j.file_text("table", st.table);
        j.num("session", std::int64_t{st.session});
        // A negative slot means that none is known for the session; slot 0 is a real value and is
        // written.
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

// For texts that get no hex beside them: invalid UTF-8 is repaired and the original bytes are not
// kept.
void nullable_text(Json& j, const char* k, const std::string& v) {
    if (v.empty())
        j.null(k);
    else
        j.own(k, sanitize_utf8(v));
}

// Negative stands for an unknown time, so 0 is written as a time like others.
void nullable_time(Json& j, const char* k, std::int64_t t) {
    if (t < 0)
        j.null(k);
    else
        j.num(k, t);
}

// --smb: the server's evidence (docs/scan.schema.json, "smb").
void json_smb(Json& j, const Scan& s, const SmbEvidence& e) {
    // The evidence refers to lock and net files by index into the scan's lists, so both arguments
    // must belong to the same scan. The object is written even when the server gave nothing; "up",
    // "complete" and "unavailable" then tell how far the rest can be read.
    Writer& w = j.w();
    j.key("smb");
    w.StartObject();
    j.host_text("source", e.source);
    j.boolean("up", e.up());
    j.boolean("complete", e.complete());
    nullable_text(j, "unavailable", e.unavailable);
    j.key("incomplete");
    w.StartArray();
    for (const std::string& m : e.incomplete) {
        const std::string v = sanitize_utf8(m);
        w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
    }
    w.EndArray();
    nullable_text(j, "version", e.version);
    nullable_text(j, "timestamp", e.timestamp);
    // An age is written only with a document behind it and when it is not negative.
    if (e.document && e.age >= 0)
        j.num("age_seconds", e.age);
    else
        j.null("age_seconds");
    j.num("sessions", std::uint64_t{e.clients});
    j.num("open_files", std::uint64_t{e.opens});
    j.num("processes_seen", std::uint64_t{e.processes});
    j.num("opens_under_paths", std::uint64_t{e.opens_under_paths});
    j.key("directories");
    w.StartArray();
    for (const DirectoryClients& d : e.directories) {
        w.StartObject();
        j.host_text("directory", d.directory);
        // A directory may have a lock file, a net file, both or neither; a negative index means
        // none and must not reach the list.
        if (d.lock >= 0)
            j.host_text("lock_file", s.locks[static_cast<std::size_t>(d.lock)].path);
        else
            j.null("lock_file");
        if (d.net >= 0)
            j.host_text("net_file", s.nets[static_cast<std::size_t>(d.net)].path);
        else
            j.null("net_file");
        j.num("locks", std::uint64_t{d.locks});
        // Without the server's answer a 0 would read as "nobody has a file open", so the number
        // becomes null.
        if (e.up())
            j.num("open_files", std::uint64_t{d.open_files});
        else
            j.null("open_files");
        j.boolean("orphaned", d.orphaned);
        nullable_time(j, "lock_file_mtime", d.lock_mtime);
        nullable_time(j, "net_file_mtime", d.net_mtime);
        // An unknown time is negative and loses to a known one: -1 and 990 give 990. With the scan
        // finished at 1000 the age is 10; a file changed at 1005, after that end, gives 0 and not
        // -5. Only when both times are unknown does the result stay -1, which is written as null.
        const std::int64_t newest = std::max(d.lock_mtime, d.net_mtime);
        nullable_time(j, "newest_change_age_seconds", newest < 0 ? -1 : std::max<std::int64_t>(0, s.finished - newest));
        j.key("clients");
        w.StartArray();
        for (const Client& c : d.clients) {
            w.StartObject();
            j.num("pid", std::uint64_t{c.pid});
            nullable_text(j, "user", c.user);
            nullable_text(j, "machine", c.machine);
            nullable_text(j, "address", c.address);
            nullable_text(j, "connected_at", c.connected_at);
            j.key("files");
            w.StartArray();
            for (const ClientFile& f : c.files) {
                w.StartObject();
                j.host_text("path", f.path);
                nullable_text(j, "access", f.access);
                nullable_text(j, "opened_at", f.opened_at);
                w.EndObject();
            }
            w.EndArray();
            j.key("ranges");
            w.StartArray();
            for (const ClientRange& r : c.ranges) {
                w.StartObject();
                j.host_text("path", r.path);
                // '?' marks a range whose type was not recognised; other types are written as a
                // string of one character.
                if (r.type == '?')
                    j.null("type");
                else
                    j.own("type", std::string(1, r.type));
                j.num("start", std::uint64_t{r.start});
                j.num("size", std::uint64_t{r.size});
                w.EndObject();
            }
            w.EndArray();
            w.EndObject();
        }
        w.EndArray();
        j.key("local_processes");
        w.StartArray();
        for (const LocalProcess& p : d.locals) {
            w.StartObject();
            j.num("pid", std::uint64_t{p.pid});
            j.host_text("command", p.command);
            j.key("files");
            w.StartArray();
            for (const std::string& f : p.files) j.path_object(f);
            w.EndArray();
            w.EndObject();
        }
        w.EndArray();
        j.key("name_matches");
        w.StartArray();
        for (const NameMatch& m : d.matches) {
            w.StartObject();
            // The two names of a match come in different encodings: this one is bytes in the run's
            // code page, the other is treated as UTF-8 and repaired.
            j.file_text("paradox_user", m.paradox_user);
            j.own("smb_user", sanitize_utf8(m.smb_user));
            j.num("pid", std::uint64_t{m.pid});
            j.own("by", "name");
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
}

}  // namespace

// Takes the totals first, since the counts stand ahead of the lists they are drawn from. Net files
// come before lock files, and each names the other by path, so a reader can join them without
// indexes.
void print_json(const Scan& s, TextOut& out) {
    const Totals t = totals(s);
    Json j(out, s.codepage);
    Writer& w = j.w();
    w.StartObject();
    j.own("kind", "scan");
    j.num("schema", std::uint64_t{scan_schema_version});
    j.num("status", std::int64_t{s.status});
    j.key("duration_seconds");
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
    // The total only where every lock file was judged; what is known of it
    // beside it always.
    if (t.not_judged == 0)
        j.num("stale_locks", t.stale);
    else
        j.null("stale_locks");
    // With 3 stale locks in one judged file and a second file not judged, "stale_locks" is null,
    // this is 3 and "lock_files_not_judged" is 1.
    j.num("stale_locks_judged", t.stale);
    j.num("lock_files_not_judged", t.not_judged);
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
    // The same walk as in totals(), so the entries here add up to the errors, warnings and info
    // counted above.
    for_each_finding(s, [&](const Finding& f) {
        w.StartObject();
        j.own("code", code_name(f.code));
        j.own("severity", severity_name(f.severity));
        // Control bytes are made visible first, then the text is made valid UTF-8.
        j.own("message", sanitize_utf8(escape_controls(f.message)));
        j.key("paths");
        w.StartArray();
        for (const std::string* p : finding_paths(s, f)) j.path_object(*p);
        w.EndArray();
        // Only findings that carry a Samba finding get this key. An empty share or detail is ""
        // here, never null.
        if (f.samba) {
            const samba::Finding& g = *f.samba;
            j.key("samba");
            w.StartObject();
            j.host_text("share", g.share);
            j.host_text("setting", g.setting);
            j.host_text("value", g.value);
            j.own("origin", samba::origin_name(g.origin));
            j.host_text("detail", g.detail);
            j.own("risk", g.risk);
            j.host_text("fix", g.fix);
            w.EndObject();
        }
        w.EndObject();
    });
    w.EndArray();
    // The key is absent when no evidence was gathered, which differs from a server that was asked
    // and was not up.
    if (s.smb) json_smb(j, s, *s.smb);
    w.EndObject();
    // Put to the output itself, after the root object is closed, because it is no part of the JSON
    // value.
    out.put('\n');
}

}  // namespace scan
}  // namespace korvane
