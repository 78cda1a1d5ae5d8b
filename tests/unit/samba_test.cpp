// The Samba settings audit's reader and judge, on listings written here as
// testparm writes them: the reader's answer to damaged listings, veto lists
// matched as Samba matches them, and the verdicts of the judge without
// testparm (the tests of tests/samba/ run the real one).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "samba/audit.h"
#include "samba/settings.h"
#include "scan/facts.h"

namespace {

using namespace korvane::samba;

// The length is passed along with the pointer, so NUL bytes within the text reach the reader; one
// test depends on this.
korvane::ByteView view(const std::string& s) {
    return korvane::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// For listings that have to be accepted. It uses EXPECT because a function that returns a value
// cannot contain a fatal ASSERT; after a refusal the test goes on with whatever s holds.
Settings read(const std::string& text) {
    Settings s;
    std::string reason;
    EXPECT_TRUE(read_settings(view(text), s, reason)) << reason;
    return s;
}

TEST(SambaSettings, ReadsSectionsAndParameters) {
    const Settings s = read("# Global parameters\n[global]\n\tworkgroup = X\n\tidmap config * : backend = tdb\n"
                            "\tcomment = \n\n\n[pdox]\n\tpath = /srv/a b\n\tveto oplock files = /*.DB/a=b/\r\n");
    ASSERT_EQ(s.sections.size(), 2u);
    // Checked first, because the next lines follow the pointer.
    ASSERT_NE(s.global(), nullptr);
    EXPECT_EQ(*s.global()->find("idmap config * : backend"), "tdb");
    EXPECT_EQ(*s.global()->find("comment"), "");
    EXPECT_EQ(*s.sections[1].find("path"), "/srv/a b");
    // A value may contain "=" itself and is kept whole, while the carriage return at the line's
    // end is dropped. Likewise the name "idmap config * : backend" keeps its colon.
    EXPECT_EQ(*s.sections[1].find("veto oplock files"), "/*.DB/a=b/");
    // A setting that is not listed gives a null pointer, which differs from one listed with an
    // empty value, such as comment.
    EXPECT_EQ(s.sections[1].find("oplocks"), nullptr);
}

TEST(SambaSettings, RefusesWhatIsNoListing) {
    struct Case {
        // A part of the message that must appear in the reason, such as the number of the
        // offending line.
        std::string what, text, said;
    };
    // The value in the long line has max_line_bytes characters by itself, so the tab and the name
    // push the line over the limit.
    const std::vector<Case> cases = {
        {"a setting before any section", "\tpath = /x\n", "line 1 of testparm's listing is neither"},
        {"a line of neither form", "[global]\n\tworkgroup = X\nLoad smb config files\n", "line 3 of"},
        {"a line too long", "[global]\n\tcomment = " + std::string(max_line_bytes, 'a') + "\n", "longer than"},
        {"too many sections", [] {
             // The loop includes its upper bound and so writes one header more than allowed: 4097
             // against a limit of 4096.
             std::string t;
             for (std::size_t i = 0; i <= max_sections; ++i) t += "[s" + std::to_string(i) + "]\n";
             return t;
         }(),
         "more than 4096 sections"},
    };
    for (const Case& c : cases) {
        Settings s;
        std::string reason;
        EXPECT_FALSE(read_settings(view(c.text), s, reason)) << c.what;
        EXPECT_NE(reason.find(c.said), std::string::npos) << c.what << ": " << reason;
    }
    // Bytes of every value, NUL among them, and no end of line: no crash, a clear answer.
    std::string all;
    // The counter is an int because a single byte could not reach 256 to end the loop.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    Settings s;
    std::string reason;
    EXPECT_FALSE(read_settings(view(all), s, reason));
    EXPECT_FALSE(reason.empty());
}

TEST(SambaVeto, MatchesAsSambaMatches) {
    struct Case {
        const char* pattern;
        const char* name;
        bool case_sensitive;
        bool match;
    };
    // "*.*" requires a dot, so NODOT does not match as it would under DOS, and an empty pattern
    // does not match a name with letters. The last case has many ways to divide the letters among
    // the stars and no match; trying them one after another would take very long.
    const Case cases[] = {
        {"*.DB", "X.DB", false, true},       {"*.DB", "x.db", false, true},   {"*.DB", "x.db", true, false},
        {"*.db", "X.DB", true, false},       {"?.DB", "X.DB", false, true},   {"?.DB", "CUSTOMER.DB", false, false},
        {"*.X*", "CUSTOMER.X0A", false, true}, {"*.X*", "CUSTOMER.DB", false, false}, {"*", "anything", true, true},
        {"*.*", "NODOT", false, false},      {"PDOXUSRS.LCK", "pdoxusrs.lck", false, true},
        {"PDOXUSRS.LCK", "pdoxusrs.lck", true, false}, {"**.D?", "A.DB", false, true}, {"", "A", false, false},
        {"*A*A*A*A*B", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name, c.case_sensitive), c.match)
            << c.pattern << " " << c.name << " " << c.case_sensitive;
    // A list is cut at its slashes and empty pieces are dropped, so doubled, leading and closing
    // slashes do no harm. Text without a slash is one pattern.
    EXPECT_EQ(veto_patterns("/*.DB//*.PX/"), (std::vector<std::string>{"*.DB", "*.PX"}));
    EXPECT_EQ(veto_patterns("*.DB"), (std::vector<std::string>{"*.DB"}));
    EXPECT_TRUE(veto_patterns("").empty());
}

TEST(SambaVeto, CoversTheFamily) {
    const std::string veto = "/*.DB/*.PX/*.LCK/*.NET/*.MB/*.VAL/*.TV/*.FAM/*.DRO/*.X*/*.Y*/";
    // The recommendation is a complete configuration line, so the setting's name is put in front
    // of the bare list before comparing.
    EXPECT_EQ(std::string(recommended_veto), "veto oplock files = " + veto);
    EXPECT_TRUE(uncovered_names(veto, false).empty());
    EXPECT_TRUE(uncovered_names("/*/", true).empty());
    // Compared with case, the upper-case list leaves every lower-case name open.
    const std::vector<std::string> lower = uncovered_names(veto, true);
    // Compared with case, lower-case names have to be covered as well, and the upper-case patterns
    // match none of the 27. Without case, as two lines below, patterns of either case will do.
    EXPECT_EQ(lower.size(), 27u);
    EXPECT_EQ(lower.front(), "x.db");
    EXPECT_EQ(uncovered_names("/*.db/*.px/*.lck/*.net/*.mb/*.val/*.tv/*.fam/*.dro/*.x*/*.y*/", false).size(), 0u);
    const std::vector<std::string> some = uncovered_names("/*.DB/*.PX/*.LCK/*.NET/", false);
    // The first name that those four patterns leave open; PDOXUSRS.LCK is absent from the result
    // because *.LCK covers it.
    EXPECT_EQ(some.front(), "X.MB");
    EXPECT_EQ(std::count(some.begin(), some.end(), "PDOXUSRS.LCK"), 0);
}

// The judge over listings as -s -v and -s print them.
struct Judged {
    Audit audit;
    std::vector<std::string> codes;  // "code share setting origin"
};

// Builds both listings that the judge compares. The verbose one starts with defaults and continues
// with the shares; the plain one holds only plain_global. A setting from the share is given the
// origin "share", one from plain_global "global", and the rest "default".
Judged judged(const std::string& verbose_shares, const std::string& plain_global = "", bool paradox = true) {
    const std::string defaults =
        "[global]\n\tcase sensitive = Auto\n\tdurable handles = Yes\n\tfake oplocks = No\n\tkernel oplocks = No\n"
        "\tkernel share modes = No\n\tlevel2 oplocks = Yes\n\tlocking = Yes\n\toplocks = Yes\n\tposix locking = Yes\n"
        "\tprintable = No\n\tread only = Yes\n\tsmb2 leases = Yes\n\tveto oplock files = \n";
    Judged j;
    // Stands in for a look at the disk and gives the same answer for each path, so the paths in
    // these tests need not exist.
    const Probe probe = [paradox](const std::string& path) {
        PathLook look;
        look.paradox = paradox;
        if (paradox) look.evidence = path + "/PDOXUSRS.LCK";
        return look;
    };
    judge(read(defaults + verbose_shares), read("[global]\n" + plain_global), probe, j.audit);
    for (const Finding& f : j.audit.findings)
        j.codes.push_back(std::string(code_name(f.code)) + " " + f.share + " " + f.setting + " " + origin_name(f.origin));
    return j;
}

TEST(SambaJudge, Verdicts) {
    using V = std::vector<std::string>;
    // Turning oplocks off is enough: leases and durable handles are not reported either, though
    // both stay on by default.
    EXPECT_EQ(judged("[p]\n\tpath = /p\n\tread only = No\n\toplocks = No\n").codes, V{});
    // Durable handles stay unmentioned here because posix locking is on by default; the case below
    // that turns it off brings them in.
    EXPECT_EQ(judged("[p]\n\tpath = /p\n\tread only = No\n").codes,
              (V{"samba_oplocks p oplocks default", "samba_leases p smb2 leases default"}));
    EXPECT_EQ(judged("[p]\n\tpath = /p\n\tread only = No\n\toplocks = No\n\tlocking = No\n\tposix locking = No\n").codes,
              (V{"samba_locking_off p locking share", "samba_posix_locking_off p posix locking share"}));
    // kernel oplocks: no leases, no durable handles; posix locking off alone lets them be.
    EXPECT_EQ(judged("[p]\n\tpath = /p\n\tread only = No\n\tkernel oplocks = Yes\n\tposix locking = No\n").codes,
              (V{"samba_oplocks p oplocks default", "samba_posix_locking_off p posix locking share"}));
    EXPECT_EQ(judged("[p]\n\tpath = /p\n\tread only = No\n\tposix locking = No\n").codes,
              (V{"samba_oplocks p oplocks default", "samba_leases p smb2 leases default",
                 "samba_durable_handles p durable handles default", "samba_posix_locking_off p posix locking share"}));
    // A [global] line that is not Samba's default is said as [global]'s.
    EXPECT_EQ(judged("[p]\n\tpath = /p\n\toplocks = No\n", "\tread only = Yes\n").codes,
              (V{"samba_read_only_share p read only global"}));
    // Fake oplocks are reported even though oplocks are off.
    EXPECT_EQ(judged("[p]\n\tpath = /p\n\tread only = No\n\tfake oplocks = Yes\n\toplocks = No\n").codes,
              (V{"samba_fake_oplocks p fake oplocks share"}));
    // A veto list that covers only part of the names moves the finding from oplocks to the list
    // itself, so its origin is the share and not the default.
    EXPECT_EQ(judged("[p]\n\tpath = /p\n\tread only = No\n\tveto oplock files = /*.DB/\n\tcase sensitive = Yes\n")
                  .codes,
              (V{"samba_oplocks p veto oplock files share", "samba_leases p smb2 leases default"}));
}

TEST(SambaJudge, SharesNotJudged) {
    // The order of the four shares is that of the expected verdicts. The [homes] section has no
    // path either, but is recognised by its name before that matters.
    const Judged j = judged("[printers]\n\tpath = /var/spool\n\tprintable = Yes\n[homes]\n\tread only = No\n"
                            "[u]\n\tpath = /home/%U\n[n]\n\tcomment = no path\n");
    ASSERT_EQ(j.audit.shares.size(), 4u);
    EXPECT_EQ(j.audit.shares[0].verdict, Verdict::printer);
    EXPECT_EQ(j.audit.shares[1].verdict, Verdict::homes);
    EXPECT_EQ(j.audit.shares[2].verdict, Verdict::substitution);
    EXPECT_EQ(j.audit.shares[3].verdict, Verdict::no_path);
    EXPECT_TRUE(j.codes.empty());
    EXPECT_EQ(j.audit.status(), 0);
    // With a probe that finds no Paradox data there are no findings, although the defaults would
    // bring some for the same share.
    const Judged none = judged("[p]\n\tpath = /p\n", "", false);
    EXPECT_EQ(none.audit.shares[0].verdict, Verdict::no_paradox_data);
    EXPECT_TRUE(none.codes.empty());
}

TEST(SambaJudge, ErrorsComeFirstAndSetTheStatus) {
    // Several findings arise, since oplocks and read only are left at their defaults. The locking
    // error must come first and the read-only remark last, and the error decides the status of 2.
    const Judged j = judged("[p]\n\tpath = /p\n\tlocking = No\n");
    ASSERT_FALSE(j.codes.empty());
    EXPECT_EQ(j.codes.front(), "samba_locking_off p locking share");
    EXPECT_EQ(j.codes.back(), "samba_read_only_share p read only default");
    EXPECT_EQ(j.audit.status(), 2);
    EXPECT_NE(finding_text(j.audit.findings.front()).find("Write instead: locking = yes"), std::string::npos);
}

TEST(SambaCodes, TheScanNamesThemAsTheAuditDoes) {
    // Walks the codes by number, so their values have to run from 0 to code_count - 1 without
    // gaps.
    for (std::size_t c = 0; c < code_count; ++c) {
        const Code code = static_cast<Code>(c);
        const korvane::scan::Code scan = korvane::scan::scan_code(code);
        EXPECT_STREQ(korvane::scan::code_name(scan), code_name(code));
        // The severities are two separate types compared by number, so their members must keep the
        // same order in both.
        EXPECT_EQ(static_cast<int>(korvane::scan::code_severity(scan, false)), static_cast<int>(code_severity(code)));
    }
}

}  // namespace
