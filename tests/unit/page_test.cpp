// The page's printer over a scan made by hand: every text from a file or
// the host escaped, the marks of stale and old locks, and the page's style
// and script written exactly as the CSP hashes them.
#include "report/page.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/text_out.h"
#include "scan/facts.h"

namespace korvane {
namespace {

// Prints the page to a temporary file and hands the whole of it back as one string, so that a test
// can search the very bytes the printer wrote.
std::string page_of(const scan::Scan& s, const scan::PageSettings& settings) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    {
        // The block ends the writer before the file is rewound, so no output is still on its way
        // when the reading begins.
        TextOut out(f, false);
        scan::print_page(s, settings, out);
        out.flush();
    }
    std::string text;
    std::rewind(f);
    char buffer[4096];
    // Appends by count and not as a C string, so a NUL in the page would be kept and the last,
    // shorter block is not padded. fread's 0 ends the loop.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    return text;
}

// One lock file with two locks and one net file, joined by index: the facts are added under lock
// file 0, and net_index 0 is the first entry of nets. The totals in LockSummary are set by hand,
// so a lock added here needs l.locks raised too.
scan::Scan hostile_scan() {
    scan::Scan s;
    s.codepage = 1252;
    // 1,800,000 ms: the first lock's age of two hours lies above it, the second's 65 seconds
    // below.
    s.alert_ms = 30 * 60 * 1000;
    s.finished = 1798000000;  // 2026-12-23T04:26:40Z
    s.locks.emplace_back();
    scan::LockSummary& l = s.locks.back();
    l.path = "/srv/<i>x</i>/PDOXUSRS.LCK";
    // The offset of the last slash, 13 here, which leaves "/srv/<i>x</i>" without a slash at its
    // end. The slash inside "</i>" comes earlier and does not count.
    l.directory_length = static_cast<std::uint32_t>(l.path.rfind('/'));
    l.locks = 2;
    l.net_index = 0;
    s.nets.emplace_back();
    s.nets.back().path = "/srv/net/PDOXUSRS.NET";
    // The second number is the session the page prints; the user GONE has 0 there and must not be
    // listed.
    s.nets.back().users.push_back(scan::User{1, 12, "O'NEIL & \"CO\""});
    s.nets.back().users.push_back(scan::User{2, 0, "GONE"});
    // Ages are a list beside the locks, matched by position, so each lock's age is pushed before
    // the next lock is added.
    scan::LockFact& stale_old =
        s.lock_list.add(0, "<script>alert(1)</script>", {}, false, scan::Kind::record, scan::Stale::yes, 9, -1);
    s.lock_list.set_what(stale_old, "<img src=x onerror=alert(2)>");
    // 7,200,000 ms, which the page gives as 7200 seconds in data-v and as 2h00m in its text.
    s.lock_list.ages.push_back(2 * 3600 * 1000);
    scan::LockFact& fresh = s.lock_list.add(0, "CUST\xC9", "O'NEIL & \"CO\"", true, scan::Kind::table,
                                            scan::Stale::no, 12, -1);  // É in code page 1252
    s.lock_list.set_what(fresh, "DB");
    s.lock_list.ages.push_back(65 * 1000);
    return s;
}

// Looks for the raw form of a text and for its escaped form. Absence alone would also pass on a
// page that had dropped the text altogether.
TEST(Page, EscapesEveryTextAndMarksLocks) {
    scan::PageSettings settings;
    // Not a whole number of seconds on purpose: the refresh for browsers without script has to say
    // 3, not 2.
    settings.refresh_ms = 2500;
    const std::string page = page_of(hostile_scan(), settings);
    // Searches with the word alert behind the tag, because the page has a script element of its
    // own.
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<i>x"), std::string::npos);
    EXPECT_NE(page.find("<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>&lt;img src=x onerror=alert(2)&gt;</td>"), std::string::npos);
    EXPECT_NE(page.find("<h2>/srv/&lt;i&gt;x&lt;/i&gt;</h2>"), std::string::npos);
    EXPECT_NE(page.find("<td>O&#39;NEIL &amp; &quot;CO&quot;</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>CUST\xC3\x89</td>"), std::string::npos) << "the table name in UTF-8";
    // Users logged in only; a stale lock held past the alert age is both.
    EXPECT_NE(page.find("Users: O&#39;NEIL &amp; &quot;CO&quot; (session 12)</p>"), std::string::npos);
    EXPECT_EQ(page.find("GONE"), std::string::npos);
    EXPECT_NE(page.find("<tr class=\"stale old\"><td>"), std::string::npos);
    EXPECT_NE(page.find("data-v=\"7200\">2h00m</td><td class=\"mark\">stale, old</td>"), std::string::npos);
    // The row of the fresh lock carries no class attribute at all, so a bare tr stands directly
    // before its cell.
    EXPECT_NE(page.find("<tr><td>CUST"), std::string::npos);
    EXPECT_NE(page.find("data-v=\"65\">1m05s</td><td class=\"mark\"></td>"), std::string::npos);
    EXPECT_NE(page.find("<noscript><meta http-equiv=\"refresh\" content=\"3\"></noscript>"), std::string::npos);
    EXPECT_NE(page.find("<time id=\"scanned\" datetime=\"2026-12-23T04:26:40Z\">"), std::string::npos);
    // The scan's summary holds no stale count, so 0 is printed although one row is marked stale:
    // the totals are not counted from the rows.
    EXPECT_NE(page.find("2 locks, 0 stale, in 1 lock file; 0 errors, 0 warnings"), std::string::npos);
    EXPECT_NE(page.find("<title>2 locks, 0 stale - Korvane</title>"), std::string::npos);
}

// The hostile scan with the server's evidence (--smb): a client whose names
// are HTML, a local process, and the lock file orphaned or not.
scan::Scan scan_with_evidence(bool orphaned) {
    // Builds on the hostile scan, so the evidence belongs to lock file 0 and its directory is that
    // file's path without the name.
    scan::Scan s = hostile_scan();
    s.smb = std::make_unique<scan::SmbEvidence>();
    scan::SmbEvidence& e = *s.smb;
    e.source = "smbstatus";
    e.document = true;
    scan::DirectoryClients d;
    d.directory = "/srv/<i>x</i>";
    d.lock = 0;
    d.locks = 2;
    d.orphaned = orphaned;
    // An orphaned lock file gets neither clients nor local processes; the empty lists are what the
    // page prints as "Clients: none".
    if (!orphaned) {
        scan::Client c;
        c.pid = 4242;
        c.machine = "<b>WS1</b>";
        c.address = "ipv4:192.0.2.7:49712";
        c.user = "O'NEIL";
        c.connected_at = "2026-12-21T08:00:00.000000+00:00";
        c.files.push_back(scan::ClientFile{"/srv/<i>x</i>/PDOXUSRS.LCK", "2026-12-21T08:00:01.000000+00:00", "RW"});
        d.clients.push_back(c);
        d.locals.push_back(scan::LocalProcess{77, "<script>", {"/srv/<i>x</i>/CUST.DB"}});
    }
    e.directories.push_back(d);
    return s;
}

TEST(Page, ShowsTheServersEvidence) {
    const std::string page = page_of(scan_with_evidence(false), scan::PageSettings{});
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"smb-state\">Evidence from smbstatus: up</p>"), std::string::npos);
    // One unbroken string, so it also fixes the order: the client with its open file first, then
    // the local process, within a single list.
    EXPECT_NE(page.find("<ul class=\"clients\"><li class=\"client\">Client &lt;b&gt;WS1&lt;/b&gt; "
                        "(ipv4:192.0.2.7:49712), user O&#39;NEIL, connected since 2026-12-21T08:00:00.000000+00:00: "
                        "/srv/&lt;i&gt;x&lt;/i&gt;/PDOXUSRS.LCK (opened 2026-12-21T08:00:01.000000+00:00)</li>"
                        "<li class=\"local\">Local process 77 (&lt;script&gt;): /srv/&lt;i&gt;x&lt;/i&gt;/CUST.DB</li></ul>"),
              std::string::npos);
    // Before the directory's locks.
    EXPECT_LT(page.find("class=\"clients\""), page.find("<table class=\"locks\">"));
    EXPECT_EQ(page.find("orphaned</p>"), std::string::npos);
    EXPECT_EQ(page.find("class=\"note orphaned\""), std::string::npos);

    const std::string alone = page_of(scan_with_evidence(true), scan::PageSettings{});
    EXPECT_NE(alone.find("<p class=\"note orphaned\">Lock file orphaned (lock_file_orphaned)"), std::string::npos);
    EXPECT_NE(alone.find("<p class=\"clients\">Clients: none</p>"), std::string::npos);
}

// Takes one scan through two states, first incomplete and then unavailable, so the second page is
// printed with the incomplete list still filled.
TEST(Page, SaysWhatTheEvidenceLacks) {
    scan::Scan s = scan_with_evidence(false);
    // The two entries come out joined by "; ", and the angle brackets inside the first are
    // escaped.
    s.smb->incomplete = {"the processes of other users <unread>", "2 entries"};
    EXPECT_NE(page_of(s, scan::PageSettings{}).find("<p class=\"note smb-state\">Evidence from smbstatus: incomplete: "
                                                    "the processes of other users &lt;unread&gt;; 2 entries</p>"),
              std::string::npos);
    s.smb->unavailable = "/tmp/<doc>.json: not JSON";
    // With no entry for the directory the clients are "not known". That differs from an entry
    // whose lists are empty, which gives "none".
    s.smb->directories.clear();
    const std::string page = page_of(s, scan::PageSettings{});
    EXPECT_NE(page.find("Evidence from smbstatus: unavailable: /tmp/&lt;doc&gt;.json: not JSON</p>"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"clients\">Clients: not known</p>"), std::string::npos);
}

// Here s.smb stays null. The last two searches span neighbouring elements, so anything printed
// between them, even an empty paragraph, fails the test.
TEST(Page, WithoutEvidenceNothingOfIt) {
    const std::string page = page_of(hostile_scan(), scan::PageSettings{});
    EXPECT_EQ(page.find("id=\"smb\""), std::string::npos);
    EXPECT_EQ(page.find("<p class=\"clients\""), std::string::npos);
    EXPECT_NE(page.find("(session 12)</p>\n<div class=\"scroll\">"), std::string::npos);
    EXPECT_NE(page.find("<main id=\"dirs\">\n<section id=\"findings\">"), std::string::npos);
}

TEST(Page, StyleAndScriptAreThoseTheHashesName) {
    const std::string page = page_of(hostile_scan(), scan::PageSettings{});
    // The tag and the text must touch: a CSP hash covers each byte between the tags, so one added
    // newline would make the browser refuse the style.
    const std::string style = "<style>" + std::string(scan::page_style()) + "</style>";
    const std::string script = "<script>" + std::string(scan::page_script()) + "</script>";
    EXPECT_NE(page.find(style), std::string::npos);
    EXPECT_NE(page.find(script), std::string::npos);
    // One of each, and no inline handler or style attribute, which the hashes would not allow.
    EXPECT_EQ(page.find("<style", page.find(style) + 1), std::string::npos);
    // The search starts one past the first match and leaves the tag open, so a second script with
    // attributes is found too. Had the first search failed, npos + 1 wraps to 0 and the whole page
    // is searched.
    EXPECT_EQ(page.find("<script", page.find(script) + 1), std::string::npos);
    EXPECT_EQ(page.find(" style="), std::string::npos);
    EXPECT_EQ(page.find(" onclick="), std::string::npos);
}

}  // namespace
}  // namespace korvane
