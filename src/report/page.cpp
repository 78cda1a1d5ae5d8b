// The page of the HTTP server: the locks of every lock directory in a
// table (table, session, user, kind, what, age; stale and old locks
// marked), the users its network control files hold, with --smb the file
// server's evidence (its state; per directory the clients and local
// processes that have its files open, an orphaned lock file marked), the
// findings by severity and the time of the scan.  The server writes it whole from the
// last scan; its script draws the same sections again from the JSON API
// (docs/scan.schema.json, docs/locks.schema.json), so the two must agree
// on the markup: a section per directory that holds locks or a lock file
// not read to its end, class names "stale" and "old" on rows, and the
// directories without locks listed apart.
#include "report/page.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/codepage.h"
#include "common/control_bytes.h"
#include "common/text_out.h"
#include "report/scan_counts.h"
#include "watch/events.h"

namespace korvane {
namespace scan {

using printing::Totals;
using printing::totals;

namespace {

// Kept apart from the markup so that their hashes are those of exactly these bytes.
constexpr std::string_view style_text = R"css(
:root{color-scheme:light dark;--bad:#b3261e;--warn:#8a5a00;--muted:#666;--line:#ccc}
body{font:15px/1.4 system-ui,sans-serif;margin:0 auto;padding:0 .8em 2em;max-width:75em}
header{position:sticky;top:0;background:Canvas;padding:.5em 0;border-bottom:1px solid var(--line)}
h1{font-size:1.3em;margin:.2em 0}h2{font-size:1.05em;margin:1.2em 0 .3em;word-break:break-all}
#summary,.when{margin:.2em 0;color:var(--muted)}
input[type=search]{width:100%;box-sizing:border-box;font-size:1em;padding:.4em;margin-top:.3em}
.scroll{overflow-x:auto}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:.25em .5em;border-bottom:1px solid var(--line);vertical-align:top}
td.n{text-align:right;font-variant-numeric:tabular-nums}
th button{font:inherit;font-weight:bold;border:0;background:none;padding:0;cursor:pointer;color:inherit}
th[aria-sort=ascending] button::after{content:" \25B2"}th[aria-sort=descending] button::after{content:" \25BC"}
tr.stale td{background:rgba(179,38,30,.12)}tr.old td{background:rgba(138,90,0,.12)}
tr.stale.old td{background:rgba(179,38,30,.2)}
.mark{font-weight:bold}tr.stale .mark{color:var(--bad)}tr.old .mark{color:var(--warn)}
.error .sev{color:var(--bad)}.warning .sev{color:var(--warn)}.info .sev{color:var(--muted)}
.sev{font-weight:bold;text-transform:uppercase;font-size:.85em}
ul{padding-left:1.2em;margin:.3em 0}li{margin:.15em 0;word-break:break-word}
.users,.note{margin:.3em 0}.note{color:var(--bad)}
@media (max-width:40em){body{font-size:14px}th,td{padding:.2em .3em}}
)css";

// Redraws the page in place. refresh fetches the scan and the locks, and render runs when both
// answers carry the same ETag; it builds a new main element and swaps it for the old one. apply
// then restores the sort and the filter, which live in sortCol, sortDown and the search box, not
// in the replaced markup. Columns sort by data-v when both cells have it, else by text. Texts from
// the API go in through textContent or text nodes, so they are not parsed as markup. A failed
// round sets data-stale on the body, and the next is still scheduled.
constexpr std::string_view script_text = R"js(
"use strict";
(function () {
  var body = document.body;
  var every = Math.max(1000, Number(body.getAttribute("data-refresh")) || 2000);
  var alertAge = Number(body.getAttribute("data-alert")) || 1800;
  var filter = document.getElementById("filter");
  var sortCol = -1, sortDown = false;
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function two(n) { return (n < 10 ? "0" : "") + n; }
  function age(s) {
    if (s === null || s === undefined || s < 0) return "-";
    if (s < 60) return s + "s";
    if (s < 3600) return Math.floor(s / 60) + "m" + two(s % 60) + "s";
    if (s < 86400) return Math.floor(s / 3600) + "h" + two(Math.floor(s / 60) % 60) + "m";
    return Math.floor(s / 86400) + "d" + two(Math.floor(s / 3600) % 24) + "h";
  }
  function apply() {
    var q = filter.value.toLowerCase();
    var tables = document.querySelectorAll("table.locks");
    for (var i = 0; i < tables.length; ++i) {
      var t = tables[i], tb = t.tBodies[0], rows = Array.prototype.slice.call(tb.rows);
      if (sortCol >= 0) {
        rows.sort(function (a, b) {
          var x = a.cells[sortCol], y = b.cells[sortCol];
          var vx = x.getAttribute("data-v"), vy = y.getAttribute("data-v");
          var c = vx !== null && vy !== null ? Number(vx) - Number(vy) : x.textContent.localeCompare(y.textContent);
          return sortDown ? -c : c;
        });
        rows.forEach(function (r) { tb.appendChild(r); });
      }
      var heads = t.tHead.rows[0].cells;
      for (var h = 0; h < heads.length; ++h)
        if (h === sortCol) heads[h].setAttribute("aria-sort", sortDown ? "descending" : "ascending");
        else heads[h].removeAttribute("aria-sort");
      var shown = 0;
      var where = t.closest("section").querySelector("h2").textContent.toLowerCase();
      rows.forEach(function (r) {
        var hit = !q || where.indexOf(q) >= 0 || r.textContent.toLowerCase().indexOf(q) >= 0;
        r.hidden = !hit;
        if (hit) ++shown;
      });
      t.closest("section").hidden = q !== "" && shown === 0;
    }
  }
  document.addEventListener("click", function (e) {
    var b = e.target.closest("th button");
    if (!b) return;
    var col = b.parentNode.cellIndex;
    sortDown = col === sortCol ? !sortDown : false;
    sortCol = col;
    apply();
  });
  filter.addEventListener("input", apply);
  function head(names) {
    var thead = el("thead"), tr = el("tr");
    names.forEach(function (n) { var th = el("th"), b = el("button", "", n); b.type = "button"; th.appendChild(b); tr.appendChild(th); });
    thead.appendChild(tr);
    return thead;
  }
  function cell(tr, text, cls, value) {
    var td = el("td", cls, text);
    if (value !== undefined) td.setAttribute("data-v", value);
    tr.appendChild(td);
  }
  // The server's evidence of a lock directory (--smb): the mark of an
  // orphaned lock file, its clients and the local processes, as the server writes them.
  function evidence(s, d, up) {
    if (d && d.orphaned)
      s.appendChild(el("p", "note orphaned", "Lock file orphaned (lock_file_orphaned): it holds locks and nothing of the directory is open"));
    var ul = el("ul", "clients"), n = 0;
    (d ? d.clients : []).forEach(function (c) {
      var t = "Client " + (c.machine === null ? "unknown" : c.machine) + (c.address === null ? "" : " (" + c.address + ")") +
        ", user " + (c.user === null ? "unknown" : c.user) + (c.connected_at === null ? "" : ", connected since " + c.connected_at);
      var f = c.files.map(function (x) { return x.path + (x.opened_at === null ? "" : " (opened " + x.opened_at + ")"); });
      ul.appendChild(el("li", "client", t + (f.length ? ": " + f.join(", ") : "")));
      ++n;
    });
    (d ? d.local_processes : []).forEach(function (p) {
      ul.appendChild(el("li", "local", "Local process " + p.pid + " (" + p.command + ")" +
        (p.files.length ? ": " + p.files.map(function (x) { return x.path; }).join(", ") : "")));
      ++n;
    });
    if (n) s.appendChild(ul);
    else s.appendChild(el("p", "clients", up ? "Clients: none" : "Clients: not known"));
  }
  function smbState(e) {
    var st = el("section");
    st.id = "smb";
    st.appendChild(el("h2", "", "File server"));
    var t = e.unavailable !== null ? "unavailable: " + e.unavailable :
      e.incomplete.length ? "incomplete: " + e.incomplete.join("; ") : "up";
    st.appendChild(el("p", e.unavailable !== null || e.incomplete.length ? "note smb-state" : "smb-state",
      "Evidence from " + e.source + ": " + t));
    return st;
  }
  function render(scan, locks, when) {
    var nets = {}, dirs = {}, order = [], smbDirs = null;
    if (scan.smb) {
      smbDirs = {};
      scan.smb.directories.forEach(function (d) { smbDirs[d.directory] = d; });
    }
    scan.net_files.forEach(function (n) { nets[n.path] = n; });
    function dir(d) {
      if (!dirs[d]) { dirs[d] = { locks: [], broken: [], nets: [] }; order.push(d); }
      return dirs[d];
    }
    scan.lock_files.forEach(function (f) {
      var d = dir(f.directory);
      if (!f.complete) d.broken.push(f);
      if (f.net_dir && f.net_dir.net_file && d.nets.indexOf(f.net_dir.net_file) < 0) d.nets.push(f.net_dir.net_file);
    });
    locks.locks.forEach(function (l) { dir(l.directory).locks.push(l); });
    order.sort(function (a, b) { return a < b ? -1 : a > b ? 1 : 0; });
    var main = el("main");
    main.id = "dirs";
    var c = scan.counts;
    // No total where a lock file could not be judged: what is known of it.
    var stale = c.stale_locks !== null ? c.stale_locks + " stale" :
      (c.stale_locks_judged > 0 ? "at least " + c.stale_locks_judged + " stale" : "stale not known") + " (" +
      c.lock_files_not_judged + (c.lock_files_not_judged === 1 ? " lock file" : " lock files") + " not judged)";
    document.getElementById("summary").textContent = c.locks + (c.locks === 1 ? " lock" : " locks") + ", " +
      stale + ", in " + c.lock_files + (c.lock_files === 1 ? " lock file" : " lock files") + "; " +
      c.errors + (c.errors === 1 ? " error, " : " errors, ") + c.warnings + (c.warnings === 1 ? " warning" : " warnings");
    document.title = c.locks + (c.locks === 1 ? " lock, " : " locks, ") + stale + " - Korvane";
    var stamp = document.getElementById("scanned");
    stamp.textContent = when;
    stamp.setAttribute("datetime", when);
    var fs = el("section");
    fs.id = "findings";
    fs.appendChild(el("h2", "", "Findings"));
    var ul = el("ul");
    scan.findings.forEach(function (f) {
      var li = el("li", f.severity);
      li.appendChild(el("span", "sev", f.severity));
      var where = f.paths.map(function (p) { return p.path; }).join(", ");
      li.appendChild(document.createTextNode(" " + f.code + ": " + f.message + (where ? ": " + where : "")));
      ul.appendChild(li);
    });
    if (!scan.findings.length) ul.appendChild(el("li", "", "none"));
    fs.appendChild(ul);
    if (scan.smb) main.appendChild(smbState(scan.smb));
    main.appendChild(fs);
    var idle = [];
    order.forEach(function (name) {
      var d = dirs[name];
      if (!d.locks.length && !d.broken.length) { idle.push(name); return; }
      var s = el("section", "dir");
      s.appendChild(el("h2", "", name));
      d.broken.forEach(function (f) { s.appendChild(el("p", "note", f.path + ": not read to its end: " + (f.error ? f.error.message : ""))); });
      var users = [];
      d.nets.forEach(function (p) {
        (nets[p] ? nets[p].users : []).forEach(function (u) { if (u.in_use) users.push(u.name + " (session " + u.session + ")"); });
      });
      s.appendChild(el("p", "users", "Users: " + (users.length ? users.join(", ") : "none known")));
      if (smbDirs) evidence(s, smbDirs[name], scan.smb.up);
      var wrap = el("div", "scroll"), t = el("table", "locks");
      t.appendChild(head(["Table", "Session", "User", "Kind", "What", "Age", "Mark"]));
      var tb = el("tbody");
      d.locks.forEach(function (l) {
        var old = l.age_seconds !== null && l.age_seconds >= alertAge;
        var tr = el("tr", (l.stale ? "stale" : "") + (old ? (l.stale ? " old" : "old") : ""));
        cell(tr, l.table === null ? "-" : l.table);
        cell(tr, l.session, "n", l.session);
        cell(tr, l.user === null ? "Unknown" : l.user);
        cell(tr, l.kind);
        cell(tr, l.what === null ? "" : l.what);
        cell(tr, age(l.age_seconds), "n", l.age_seconds === null ? -1 : l.age_seconds);
        cell(tr, [l.stale ? "stale" : "", old ? "old" : ""].filter(Boolean).join(", "), "mark");
        tb.appendChild(tr);
      });
      t.appendChild(tb);
      wrap.appendChild(t);
      s.appendChild(wrap);
      main.appendChild(s);
    });
    var is = el("section");
    is.id = "idle";
    is.appendChild(el("h2", "", "Lock directories without locks: " + idle.length));
    var il = el("ul");
    idle.forEach(function (n) { il.appendChild(el("li", "", n)); });
    is.appendChild(il);
    main.appendChild(is);
    document.getElementById("dirs").replaceWith(main);
    apply();
  }
  function iso(h) {
    var d = new Date(h);
    return isNaN(d) ? "" : d.toISOString().replace(/\.\d+Z$/, "Z");
  }
  function get(path) {
    return fetch(path, { cache: "no-store" }).then(function (r) {
      if (!r.ok) throw new Error(path + ": " + r.status);
      return r.json().then(function (j) { return { json: j, tag: r.headers.get("ETag"), when: r.headers.get("Last-Modified") }; });
    });
  }
  // Every interval, or four times as long as the last redraw took, so that
  // a share of thousands of locks does not keep a small device busy.
  function refresh() {
    var began = Date.now();
    Promise.all([get("/api/scan"), get("/api/locks")]).then(function (r) {
      if (r[0].tag !== r[1].tag) return;  // a scan ended between the two: the next round has both
      render(r[0].json, r[1].json, iso(r[0].when));
      body.removeAttribute("data-stale");
    }).catch(function () { body.setAttribute("data-stale", "yes"); })
      .then(function () { setTimeout(refresh, Math.max(every, 4 * (Date.now() - began))); });
  }
  apply();
  setTimeout(refresh, every);
})();
)js";

// HTML's five, and each control byte and C1 control as "\xHH", as the
// scan's text writes them (common/control_bytes.h).
void escaped_html(TextOut& out, std::string_view utf8) {
    // The start of the run not yet written. Ordinary bytes only extend the run; it is written in
    // one piece when something must be replaced or the text ends.
    std::size_t from = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const char* with = nullptr;
        switch (utf8[i]) {
            case '&': with = "&amp;"; break;
            case '<': with = "&lt;"; break;
            case '>': with = "&gt;"; break;
            case '"': with = "&quot;"; break;
            case '\'': with = "&#39;"; break;
            default: break;
        }
        // How many bytes the replacement stands for: one for an HTML character, two for a C1
        // control in UTF-8, one for another control byte, and 0 for a byte that stays as it is.
        const std::size_t n = with ? 1 : is_c1_at(utf8, i) ? 2 : is_control_byte(utf8[i]) ? 1 : 0;
        if (n == 0) continue;
        // For "a<b" the stop is at i = 1: "a" is written here, then "&lt;", and "b" follows after
        // the loop.
        out.text(utf8.substr(from, i - from));
        if (with)
            out.text(with);
        else
            out.escaped(utf8.substr(i, n));
        // The next run starts behind what was replaced. For a C1 control at 4, from becomes 6 and
        // i becomes 5, which the loop's step brings to 6 as well.
        from = i + n;
        i += n - 1;
    }
    out.text(utf8.substr(from));
}

// A text from a file, in the scan's code page.
void file_html(TextOut& out, const Scan& s, std::string_view bytes) { escaped_html(out, to_utf8(bytes, s.codepage)); }

// A name from the host: made valid UTF-8.
void host_html(TextOut& out, std::string_view bytes) { escaped_html(out, sanitize_utf8(bytes)); }

// Zero takes the plural, "0 locks", as the script's own wording does.
const char* plural(std::uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// What the page gathers about one directory before it writes anything. The pointers lead into the
// scan's own lists, so the scan must stay unchanged while the page is written.
struct Directory {
    std::vector<std::size_t> locks;  // places in the scan's list of locks
    std::vector<const LockSummary*> broken;  // not read to their end
    std::vector<long> nets;                  // into Scan::nets, each once
    const DirectoryClients* smb = nullptr;   // the server's evidence of it (--smb)
};

// A text of the server's evidence, or what stands for it when it is not given.
void given_html(TextOut& out, const std::string& text, const char* absent) {
    // absent is written as it is, without escaping, so it must be text that is fit for HTML
    // already; the given text is escaped.
    if (text.empty())
        out.text(absent);
    else
        host_html(out, text);
}

// The server's evidence of a lock directory: the mark of an orphaned lock
// file, then its clients (machine, address, SMB user, since when, the files
// with their open times) and the local processes that have its files open.
void directory_evidence(TextOut& out, const SmbEvidence& e, const DirectoryClients* d) {
    // Comes before the early return below, so that a directory with no clients to list still shows
    // its mark.
    if (d && d->orphaned)
        out.text("<p class=\"note orphaned\">Lock file orphaned (lock_file_orphaned): it holds locks and nothing of "
                 "the directory is open</p>\n");
    // An empty list means "none" only when the server's evidence is up; otherwise it means "not
    // known". Clients that are known are listed in either case. d is null when the evidence has no
    // entry for the directory.
    if (!d || (d->clients.empty() && d->locals.empty())) {
        out.text(e.up() ? "<p class=\"clients\">Clients: none</p>\n" : "<p class=\"clients\">Clients: not known</p>\n");
        return;
    }
    out.text("<ul class=\"clients\">");
    for (const Client& c : d->clients) {
        out.text("<li class=\"client\">Client ");
        given_html(out, c.machine, "unknown");
        // Address and connection time are left out when empty, while machine and user are replaced
        // by "unknown"; the script makes the same difference for null.
        if (!c.address.empty()) {
            out.text(" (");
            host_html(out, c.address);
            out.put(')');
        }
        out.text(", user ");
        given_html(out, c.user, "unknown");
        if (!c.connected_at.empty()) {
            out.text(", connected since ");
            host_html(out, c.connected_at);
        }
        // The first file is led by a colon and later ones by a comma, as in "Client pc1, user ann:
        // a.db, b.db". A client without files therefore gets no dangling colon.
        const char* between = ": ";
        for (const ClientFile& f : c.files) {
            out.text(between);
            between = ", ";
            host_html(out, f.path);
            if (!f.opened_at.empty()) {
                out.text(" (opened ");
                host_html(out, f.opened_at);
                out.put(')');
            }
        }
        out.text("</li>");
    }
    // Local processes share the list with the clients, so a directory that only a local process
    // has open is not shown as having none.
    for (const LocalProcess& p : d->locals) {
        out.text("<li class=\"local\">Local process ");
        out.number(static_cast<long long>(p.pid));
        out.text(" (");
        host_html(out, p.command);
        out.put(')');
        const char* between = ": ";
        for (const std::string& f : p.files) {
            out.text(between);
            between = ", ";
            host_html(out, f);
        }
        out.text("</li>");
    }
    out.text("</ul>\n");
}

// The state of the server's evidence: up, incomplete and what it lacks, or
// unavailable and why.
void evidence_state(TextOut& out, const SmbEvidence& e) {
    // The class "note" gives the line the warning colour of the style sheet, for evidence that is
    // missing as well as for evidence with gaps.
    const bool bad = !e.unavailable.empty() || !e.incomplete.empty();
    out.text("<section id=\"smb\"><h2>File server</h2><p class=\"");
    out.text(bad ? "note smb-state" : "smb-state");
    out.text("\">Evidence from ");
    host_html(out, e.source);
    out.text(": ");
    // Unavailable is tested first, so its reason hides a list of gaps when both are set.
    if (!e.unavailable.empty()) {
        out.text("unavailable: ");
        host_html(out, e.unavailable);
    } else if (!e.incomplete.empty()) {
        out.text("incomplete: ");
        const char* between = "";
        for (const std::string& m : e.incomplete) {
            out.text(between);
            between = "; ";
            host_html(out, m);
        }
    } else {
        out.text("up");
    }
    out.text("</p></section>\n");
}

// Opens a table cell and no more: the caller writes the content and the closing tag. cls goes into
// the attribute unescaped, so pass literals.
void cell(TextOut& out, std::string_view cls, long long value, bool number_value) {
    out.text("<td");
    if (!cls.empty()) {
        out.text(" class=\"");
        out.text(cls);
        out.put('"');
    }
    // data-v is what the script sorts by, so that 9 comes before 10. Without number_value the
    // attribute is missing, value is ignored and the script compares the cell's text.
    if (number_value) {
        out.text(" data-v=\"");
        out.number(value);
        out.put('"');
    }
    out.put('>');
}

// The cells must keep the order of the headings in directory_section and of the script's render(),
// because the script sorts by the cell's position in the row.
void lock_row(TextOut& out, const Scan& s, const LockView& l) {
    // Only a definite yes marks the row; a lock whose state is unknown looks like one that is
    // held.
    const bool stale = l.stale == Stale::yes;
    // Whole seconds, with -1 for an unknown age, the same value the script puts into data-v for a
    // null age.
    const std::int64_t age = l.age_ms < 0 ? -1 : l.age_ms / 1000;
    // Both sides are cut to whole seconds, the unit of data-alert and of the JSON's age_seconds.
    // With an alert at 1800000 ms, an age of 1799999 ms counts as 1799 and is not old, while
    // 1800000 ms is. An unknown age is not old.
    const bool old = age >= 0 && age >= s.alert_ms / 1000;
    out.text(stale && old ? "<tr class=\"stale old\">" : stale ? "<tr class=\"stale\">" : old ? "<tr class=\"old\">" : "<tr>");
    cell(out, "", 0, false);
    if (l.table.empty())
        out.put('-');
    else
        file_html(out, s, l.table);
    out.text("</td>");
    cell(out, "n", l.session, true);
    out.number(l.session);
    out.text("</td>");
    cell(out, "", 0, false);
    // "Unknown" stands for a user that could not be told; a known user with an empty name leaves
    // the cell empty.
    if (l.user_known)
        file_html(out, s, l.user);
    else
        out.text("Unknown");
    out.text("</td>");
    cell(out, "", 0, false);
    out.text(kind_name(l.kind));
    out.text("</td>");
    cell(out, "", 0, false);
    file_html(out, s, l.what);
    out.text("</td>");
    // The cell shows a duration but sorts by its seconds; the -1 puts unknown ages below an age of
    // 0.
    cell(out, "n", age, true);
    out.text(age < 0 ? "-" : watch::duration_text(age));
    out.text("</td>");
    // Says in words what the row's class shows by colour, so the filter, which searches the row's
    // text, finds "stale" and "old" too.
    cell(out, "mark", 0, false);
    out.text(stale && old ? "stale, old" : stale ? "stale" : old ? "old" : "");
    out.text("</td></tr>\n");
}

// Draws what the script's render() draws for a directory. The script relies on this nesting: from
// a table it goes up to the enclosing section and takes the h2 there as the directory's name for
// the filter.
void directory_section(TextOut& out, const Scan& s, const std::string& name, const Directory& d) {
    out.text("<section class=\"dir\"><h2>");
    host_html(out, name);
    out.text("</h2>\n");
    for (const LockSummary* l : d.broken) {
        out.text("<p class=\"note\">");
        host_html(out, l->path);
        out.text(": not read to its end: ");
        // The failure may be absent, in which case nothing follows the colon. Its message is
        // converted from the scan's code page, unlike the path, which comes from the host.
        if (l->failure) file_html(out, s, l->failure->message);
        out.text("</p>\n");
    }
    out.text("<p class=\"users\">Users: ");
    // Kept across the network control files, so that users from a second file go on in the same
    // comma-separated line.
    bool any = false;
    for (long n : d.nets)
        for (const User& u : s.nets[static_cast<std::size_t>(n)].users) {
            // A file's user list also has slots that are not in use; their names are not shown.
            if (!u.in_use()) continue;
            if (any) out.text(", ");
            any = true;
            file_html(out, s, u.name);
            out.text(" (session ");
            out.number(u.session);
            out.put(')');
        }
    if (!any) out.text("none known");
    out.text("</p>\n");
    // What else is known of the directory: the server's evidence (--smb),
    // before its locks; the script's evidence() draws the same.
    if (s.smb) directory_evidence(out, *s.smb, d.smb);
    // The table is written even when the directory has no locks, as with a lock file that was not
    // read to its end; its head and body are then there for the script, which reads both without a
    // test.
    out.text("<div class=\"scroll\"><table class=\"locks\"><thead><tr>");
    // Seven headings for the seven cells of lock_row. They are buttons because the script listens
    // for clicks on "th button" to sort.
    for (const char* h : {"Table", "Session", "User", "Kind", "What", "Age", "Mark"}) {
        out.text("<th><button type=\"button\">");
        out.text(h);
        out.text("</button></th>");
    }
    out.text("</tr></thead><tbody>\n");
    for (const std::size_t l : d.locks) lock_row(out, s, s.lock_list.view(l));
    out.text("</tbody></table></div></section>\n");
}

}  // namespace

// The very bytes print_page writes between the style tags, including the line break the literal
// begins with. Anything print_page added inside the tags would make the two differ.
std::string_view page_style() { return style_text; }
// As with the style, print_page writes this text between its tags with nothing around it. The view
// is of a literal and stays valid for the whole run.
std::string_view page_script() { return script_text; }

// Gathers first and writes afterwards: lock files, locks and the server's evidence are sorted into
// directories, then the page goes out from top to bottom. The ids and data attributes written here
// are what the script looks up, so a change to one needs the same change there.
void print_page(const Scan& s, const PageSettings& settings, TextOut& out) {
    const Totals t = totals(s);
    std::map<std::string, Directory> dirs;  // by host path, in byte order as the script sorts them
    // Each lock file creates its directory's entry, even without locks, which is how a directory
    // comes to be listed among those without locks.
    for (const LockSummary& l : s.locks) {
        Directory& d = dirs[l.directory()];
        if (!l.complete) d.broken.push_back(&l);
        // Lock files of one directory may point at the same network control file; kept once, its
        // users are not listed twice. A negative index means there is none.
        if (l.net_index >= 0 && std::find(d.nets.begin(), d.nets.end(), l.net_index) == d.nets.end())
            d.nets.push_back(l.net_index);
    }
    // The directory is reached through the lock's file, so its entry exists from the loop above.
    // Adding in the list's order gives the rows of a section that order.
    s.lock_list.in_order([&](std::size_t i) { dirs[s.locks[s.lock_list.file(i)].directory()].locks.push_back(i); });
    if (s.smb)
        for (const DirectoryClients& c : s.smb->directories) {
            // A lookup with find, not with []: the latter would create an entry for a directory
            // without a lock file, and the page would list it as one without locks.
            const auto d = dirs.find(c.directory);
            if (d != dirs.end()) d->second.smb = &c;
        }
    // The refresh tag counts in whole seconds, so the interval is rounded up: 2000 ms gives 2 and
    // 2001 ms gives 3.
    const std::int64_t refresh_s = (settings.refresh_ms + 999) / 1000;
    const std::string when = utc_text(s.finished);

    out.text("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
             "<title>");
    out.number(static_cast<long long>(t.locks));
    out.text(plural(t.locks, " lock", " locks"));
    out.text(", ");
    out.number(static_cast<long long>(t.stale));
    // Inside noscript, so that the whole page is loaded again only where scripts are off;
    // elsewhere the script redraws it and keeps the filter and the sort.
    out.text(" stale - Korvane</title>\n<noscript><meta http-equiv=\"refresh\" content=\"");
    // At least one second, since an interval of 0 would make the browser reload without a pause.
    out.number(refresh_s < 1 ? 1 : refresh_s);
    out.text("\"></noscript>\n<style>");
    out.text(style_text);
    out.text("</style></head>\n<body data-refresh=\"");
    // Milliseconds here but seconds in data-alert: the script hands the first to setTimeout and
    // compares the second with age_seconds.
    out.number(settings.refresh_ms);
    out.text("\" data-alert=\"");
    out.number(s.alert_ms / 1000);
    out.text("\">\n<header><h1>Locks</h1>\n<p id=\"summary\">");
    out.number(static_cast<long long>(t.locks));
    out.text(plural(t.locks, " lock", " locks"));
    out.text(", ");
    out.number(static_cast<long long>(t.stale));
    out.text(" stale, in ");
    out.number(static_cast<long long>(s.locks.size()));
    out.text(plural(s.locks.size(), " lock file", " lock files"));
    out.text("; ");
    // by_severity is indexed by severity, with errors at 2 and warnings at 1. Other findings are
    // not counted in the summary, though they are listed below.
    out.number(static_cast<long long>(t.by_severity[2]));
    out.text(plural(t.by_severity[2], " error, ", " errors, "));
    out.number(static_cast<long long>(t.by_severity[1]));
    out.text(plural(t.by_severity[1], " warning", " warnings"));
    out.text("</p>\n<p class=\"when\">Last scan <time id=\"scanned\" datetime=\"");
    out.text(when);
    out.text("\">");
    out.text(when);
    // The search box stands in the header, outside the main element that the script replaces, so
    // that a redraw keeps the typed text and the listener on it.
    out.text("</time></p>\n<input id=\"filter\" type=\"search\" placeholder=\"Filter: table, user, directory...\" "
             "aria-label=\"Filter the locks\"></header>\n<main id=\"dirs\">\n");
    // Before the findings, in the order render() uses, so the section does not jump at the first
    // redraw.
    if (s.smb) evidence_state(out, *s.smb);
    out.text("<section id=\"findings\"><h2>Findings</h2><ul>\n");
    bool any = false;
    // The severity name serves as class and as text; the style sheet has colours for "error",
    // "warning" and "info".
    for_each_finding(s, [&](const Finding& f) {
        any = true;
        const char* severity = severity_name(f.severity);
        out.text("<li class=\"");
        out.text(severity);
        out.text("\"><span class=\"sev\">");
        out.text(severity);
        out.text("</span> ");
        out.text(code_name(f.code));
        out.text(": ");
        // Control bytes are turned into visible escapes first, then the text is made valid UTF-8,
        // and HTML's characters are replaced last.
        escaped_html(out, sanitize_utf8(escape_controls(f.message)));
        const char* between = ": ";
        for (const std::string* p : finding_paths(s, f)) {
            out.text(between);
            between = ", ";
            host_html(out, *p);
        }
        out.text("</li>\n");
    });
    if (!any) out.text("<li>none</li>\n");
    out.text("</ul></section>\n");
    // Points at the map's keys, which stay where they are because nothing is added to the map from
    // here on.
    std::vector<const std::string*> idle;
    for (const auto& d : dirs) {
        // Both must be empty: a directory whose lock file was not read to its end gets a section
        // even without locks, as it may hold some that were not seen. The names left over are
        // collected, because their list comes after the sections.
        if (d.second.locks.empty() && d.second.broken.empty())
            idle.push_back(&d.first);
        else
            directory_section(out, s, d.first, d.second);
    }
    out.text("<section id=\"idle\"><h2>Lock directories without locks: ");
    out.number(static_cast<long long>(idle.size()));
    out.text("</h2><ul>\n");
    for (const std::string* d : idle) {
        out.text("<li>");
        host_html(out, *d);
        out.text("</li>\n");
    }
    // The script comes after the closed main element because it runs as soon as it is parsed and
    // looks up the filter and the tables at once; in the head it would find neither.
    out.text("</ul></section>\n</main>\n<script>");
    // Written without escaping, as a browser does not decode entities inside a script element. For
    // the same reason the text must not contain a closing script tag, which would end the element
    // early.
    out.text(script_text);
    out.text("</script>\n</body></html>\n");
}

}  // namespace scan
}  // namespace korvane
