// korvane --scan --smb end to end without a server: a stand-in smbstatus on
// PATH (a shell script that prints a document made for the test, with the
// devices and inodes of the test's own files) and saved documents
// (--smb=FILE).  The join to lock directories and network control files,
// the verdicts, the failures (no smbstatus, one that fails, writes too much,
// a document too old, not JSON), the outputs and the usage errors.  The
// tests with a real Samba server are tests/smb/ (label smbd).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fixtures.h"
#include "support/harness.h"
#include "support/script_clock.h"

using harness::Result;
using harness::TempDir;
using nlohmann::json;

namespace {

// PATH set for one test, given back after it.
class PathFor {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // leads into the environment and may no longer hold the old text once PATH is replaced.
    explicit PathFor(const std::string& path) {
        const char* old = std::getenv("PATH");
        had_ = old != nullptr;
        if (old) old_ = old;
        setenv("PATH", path.c_str(), 1);
    }
    // A PATH that was not set is removed again rather than set to an empty string, since a program
    // can tell the two apart.
    ~PathFor() {
        if (had_)
            setenv("PATH", old_.c_str(), 1);
        else
            unsetenv("PATH");
    }

private:
    // Stays false when there was no PATH at all; old_ is then empty and the destructor does not
    // read it.
    bool had_ = false;
    std::string old_;
};

// The UTC time offset seconds from now, in the form of the document's timestamp. gmtime makes the
// fixed +0000 true, and the microseconds are written as zeros, so the stamp is rounded down to a
// whole second. iso_now(-30) names a moment at least 30 seconds past by the time a scan reads it.
std::string iso_now(std::time_t offset = 0) {
    const std::time_t t = std::time(nullptr) + offset;
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000+0000", std::gmtime(&t));
    return buf;
}

// Takes device and inode from the file on disk, so that the document's entry matches what a scan
// finds under the same path. The file must exist before the document is made: if stat fails, a
// test failure is recorded and the id is left with zeros.
json file_id(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return json{{"devid", static_cast<std::uint64_t>(st.st_dev)}, {"inode", static_cast<std::uint64_t>(st.st_ino)},
                {"extid", 0}};
}

// The pid is a string here, as the document carries it; the watch's events give the same pid as a
// number.
json server_id(const std::string& pid) { return json{{"pid", pid}, {"task_id", "0"}, {"vnn", "4294967295"}}; }

// smbstatus's document: one client (user2 on WS1, smbd pid 424242) that has
// each of open open, with a byte-range lock on the first.
std::string document(const std::vector<std::string>& open, const std::string& timestamp) {
    // The parts are tied together by their ids: the session, the tree connection and each open
    // carry the same server_id, and the tree connection names session 1. A scan that follows them
    // gets from an open file to the user, machine and address.
    json doc = {{"timestamp", timestamp}, {"version", "4.17.12-Debian"}, {"smb_conf", "/etc/samba/smb.conf"}};
    doc["sessions"] = {{"1", {{"session_id", "1"}, {"server_id", server_id("424242")}, {"uid", 1000},
                              {"username", "user2"}, {"remote_machine", "WS1"},
                              {"hostname", "ipv4:192.0.2.7:49712"}}}};
    // The connection time stands here and not in the session, so the connected_at the tests expect
    // for the client has to come through this entry.
    doc["tcons"] = {{"7", {{"service", "cash"}, {"server_id", server_id("424242")}, {"tcon_id", "7"},
                           {"session_id", "1"}, {"machine", "WS1"}, {"connected_at", "2026-12-21T08:00:00.000000+00:00"}}}};
    // Both are made objects at once, since a document without open files must still have the two
    // keys, as empty objects. Without these lines document({}) would lack them, and a document
    // that lacks such parts is reported as incomplete, not as one that shows nothing open.
    doc["open_files"] = json::object();
    doc["byte_range_locks"] = json::object();
    for (const std::string& p : open)
        doc["open_files"][p] = {{"fileid", file_id(p)},
                                {"opens", {{"424242/1", {{"server_id", server_id("424242")}, {"uid", 1000},
                                                         {"access_mask", {{"hex", "0x00000003"}, {"text", "RW"}}},
                                                         {"opened_at", "2026-12-21T08:00:01.000000+00:00"}}}}}};
    // An empty list has no first file to lock. Callers that look for the range put the file it
    // should be on first: document({net, table}) locks one byte at 100 in net.
    if (!open.empty())
        doc["byte_range_locks"][open[0]] = {
            {"fileid", file_id(open[0])},
            {"locks", {{{"server_id", server_id("424242")}, {"type", "W"}, {"start", 100}, {"size", 1}}}}};
    // With an indent the library writes a space after each colon, and the test that swaps inodes
    // looks for the text "inode": followed by that space. A compact dump() would leave it nothing
    // to replace.
    return doc.dump(1);
}

// Replaces what the file held. The stream is a temporary, closed at the end of the statement, so
// the text is written out before the next line starts a program that reads it.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A stand-in smbstatus in dir/bin that runs body (sh).
std::string fake_smbstatus(const TempDir& t, const std::string& body) {
    const std::string bin = t.mkdir("bin");
    write_text(bin + "/smbstatus", "#!/bin/sh\n" + body + "\n");
    ::chmod((bin + "/smbstatus").c_str(), 0755);
    return bin + ":/usr/bin:/bin";
}

// One share with two lock directories below its root. The drives string maps the share's network
// name to root, which lets the net-file directory named in DATA's lock file resolve to DATA
// itself. Tests put files of data into their documents and leave other out, so other is the
// directory without a client.
struct Share {
    TempDir t;
    std::string root, data, other, drives;
    Share() {
        root = t.mkdir("cash");
        // site2's lock file names \\SERVER\CASH\DATA\ as its net-file directory.
        data = t.copy_realdata("site2", "cash/DATA");
        other = t.copy_realdata("site6", "cash/OTHER");
        drives = "\\\\SERVER\\CASH=" + root;
    }
};

// A miss is recorded as a failure and gives an empty object, on which the caller's at() throws, so
// a test cannot go on to pass with a directory that is not in the report.
json find_dir(const json& doc, const std::string& dir) {
    for (const json& d : doc.at("smb").at("directories"))
        if (d.at("directory") == dir) return d;
    ADD_FAILURE() << "no directory " << dir << " in " << doc.at("smb").dump();
    return json::object();
}

// Keeps the order of the report and any repeats; a code found here says nothing of which directory
// it was for.
std::vector<std::string> codes(const json& doc) {
    std::vector<std::string> c;
    for (const json& f : doc.at("findings")) c.push_back(f.at("code").get<std::string>());
    return c;
}

bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Returns without a check where python3 has no jsonschema, so the tests also pass on such a
// machine. The text is left in t's doc.json, which the next call writes over. The Python code
// stands in single quotes for the shell and so must hold none itself.
void expect_schema(const TempDir& t, const std::string& text, const char* schema) {
    const std::string doc = t / "doc.json";
    write_text(doc, text);
    const std::string cmd = "/usr/bin/python3 -c 'import json,sys,jsonschema; s=json.load(open(sys.argv[1])); "
                            "jsonschema.Draft202012Validator(s).validate(json.load(open(sys.argv[2])))' '" +
                            std::string(KORVANE_SOURCE_DIR) + "/docs/" + schema + "' '" + doc + "' 2>&1";
    if (std::system("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0) return;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
}

// Takes one client through the whole join: from the open files to their lock directory, from there
// to the network control file, and from the session's user to a Paradox user. The second
// directory, with nothing open in the document, shows the opposite verdict.
TEST(SmbEvidence, ClientsJoinedToTheirLockDirectoryAndTheUntouchedOneOrphaned) {
    KORVANE_NEEDS_REALDATA();
    Share s;
    const std::string net = s.data + "/PDOXUSRS.NET";
    // The network control file comes first so that the byte-range lock falls on it; the ranges
    // check below relies on that.
    write_text(s.t / "doc.in", document({net, s.data + "/PDOXUSRS.LCK"}, iso_now()));
    PathFor path(fake_smbstatus(s.t, "cat '" + (s.t / "doc.in") + "'"));
    const Result r = harness::run({"--scan", "--json", "--smb", s.root}, s.t.path(), s.drives);
    // An assertion that ends the test, because the parse that follows would throw on output that
    // is not JSON and hide the standard error shown here.
    ASSERT_EQ(r.status, 3) << r.err;
    const json doc = json::parse(r.out);
    expect_schema(s.t, r.out, "scan.schema.json");
    const json& smb = doc.at("smb");
    EXPECT_TRUE(smb.at("up").get<bool>());
    EXPECT_EQ(smb.at("version"), "4.17.12-Debian");
    EXPECT_EQ(smb.at("sessions"), 1);
    const json data = find_dir(doc, s.data);
    ASSERT_EQ(data.at("clients").size(), 1u);
    const json& c = data.at("clients")[0];
    EXPECT_EQ(c.at("user"), "user2");
    EXPECT_EQ(c.at("machine"), "WS1");
    EXPECT_EQ(c.at("address"), "ipv4:192.0.2.7:49712");
    EXPECT_EQ(c.at("connected_at"), "2026-12-21T08:00:00.000000+00:00");
    ASSERT_EQ(c.at("files").size(), 2u);
    // The files are expected by path, not in the order given to document(): PDOXUSRS.LCK sorts
    // before PDOXUSRS.NET, though the latter was named first.
    EXPECT_EQ(c.at("files")[0].at("path"), s.data + "/PDOXUSRS.LCK");
    EXPECT_EQ(c.at("files")[1].at("access"), "RW");
    ASSERT_EQ(c.at("ranges").size(), 1u);
    EXPECT_EQ(c.at("ranges")[0], (json{{"path", net}, {"type", "W"}, {"start", 100}, {"size", 1}}));
    EXPECT_EQ(data.at("open_files"), 2);
    EXPECT_FALSE(data.at("orphaned").get<bool>());
    // The lock file names this directory by its network path, so the local path can be right only
    // if the drives mapping was applied.
    EXPECT_EQ(data.at("net_file"), net);
    // site2's users are USER2, twice logged in: the session's user by name only.
    ASSERT_FALSE(data.at("name_matches").empty());
    // The session's user is user2 in small letters and the Paradox name is in capitals, so the
    // match has to disregard case.
    EXPECT_EQ(data.at("name_matches")[0].at("paradox_user"), "USER2");
    EXPECT_EQ(data.at("name_matches")[0].at("by"), "name");
    EXPECT_GE(data.at("lock_file_mtime").get<long long>(), 0);
    const std::vector<std::string> found = codes(doc);
    EXPECT_TRUE(has(found, "clients_present"));
    // That nothing is open can be concluded only from a full view, and a run that is not root's
    // may not see every process. So the orphaned verdict is expected with complete evidence alone;
    // otherwise it must be absent and the incompleteness reported in its place.
    if (::geteuid() == 0 && smb.at("complete").get<bool>()) {
        // Its lock files hold locks and nothing of it is open.
        EXPECT_TRUE(find_dir(doc, s.other).at("orphaned").get<bool>());
        EXPECT_TRUE(has(found, "lock_file_orphaned"));
    } else {
        EXPECT_FALSE(has(found, "lock_file_orphaned"));
        EXPECT_TRUE(has(found, "smb_evidence_incomplete"));
    }
}

// Sends the same evidence through the text report, the list of locks and the Prometheus
// exposition. One file is open this time, so the open-files gauge has to be 1, not the 2 of the
// test before.
TEST(SmbEvidence, TextLocksAndExpositionNameTheClient) {
    KORVANE_NEEDS_REALDATA();
    Share s;
    write_text(s.t / "doc.in", document({s.data + "/PDOXUSRS.NET"}, iso_now()));
    PathFor path(fake_smbstatus(s.t, "cat '" + (s.t / "doc.in") + "'"));
    Result r = harness::run({"--scan", "--smb", s.root}, s.t.path(), s.drives);
    EXPECT_EQ(r.status, 3);
    // The match stops before the timestamp, which is the time of the run.
    EXPECT_NE(r.out.find("Clients (smbstatus, Samba 4.17.12-Debian at "), std::string::npos) << r.out;
    // The file is given by its name below the directory, and the range as start+size: 100+1 is one
    // byte at offset 100.
    EXPECT_NE(r.out.find("\n    user2 at WS1 (ipv4:192.0.2.7:49712), connected 2026-12-21T08:00:00.000000+00:00, "
                         "smbd pid 424242\n        PDOXUSRS.NET RW opened 2026-12-21T08:00:01.000000+00:00\n"
                         "        range W 100+1 in PDOXUSRS.NET\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    Paradox user USER2: the SMB session of user2 (smbd pid 424242) has the network "
                         "control file open (a match by name only)\n"),
              std::string::npos)
        << r.out;

    // The same evidence that makes the scan end with 3 leaves the list's status at 0.
    r = harness::run({"--locks", "--smb", "--columns=directory,table,client", s.root}, s.t.path(), s.drives);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("/cash/DATA        Acctdet  user2@WS1\n"), std::string::npos) << r.out;
    // A dash says that the evidence shows no client for the directory; without evidence the column
    // has a question mark instead.
    EXPECT_NE(r.out.find("/cash/OTHER       PARADOX  -\n"), std::string::npos) << r.out;
    r = harness::run({"--locks", "--smb", "--json", s.root}, s.t.path(), s.drives);
    expect_schema(s.t, r.out, "locks.schema.json");
    EXPECT_NE(r.out.find("\"client\":\"user2@WS1\""), std::string::npos);

    r = harness::run({"--scan", "--prometheus", "--smb", s.root}, s.t.path(), s.drives);
    // The newline in front ties the match to the start of a line, so the HELP and TYPE lines,
    // which begin with a hash sign, cannot satisfy it.
    EXPECT_NE(r.out.find("\nkorvane_smb_up 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nkorvane_clients{directory=\"" + s.data + "\"} 1\n"), std::string::npos);
    // A directory without a client still gets a sample of 0, as long as there is evidence.
    EXPECT_NE(r.out.find("\nkorvane_clients{directory=\"" + s.other + "\"} 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nkorvane_open_files{directory=\"" + s.data + "\"} 1\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nkorvane_lock_file_orphaned{directory=\"" + s.data + "\"} 0\n"), std::string::npos);
    // Only the name and label are matched, since the time depends on when the files were copied.
    EXPECT_NE(r.out.find("\nkorvane_lock_file_mtime_seconds{directory=\"" + s.data + "\"} "), std::string::npos);
    EXPECT_NE(r.out.find("\nkorvane_findings{code=\"clients_present\",severity=\"info\"} 1\n"), std::string::npos);
    // The gauges as Prometheus reads them (where promtool is installed).
    if (::access("/usr/bin/promtool", X_OK) == 0) {
        write_text(s.t / "k.prom", r.out);
        const std::string check = "/usr/bin/promtool check metrics < '" + (s.t / "k.prom") + "' 2>&1";
        EXPECT_EQ(std::system(check.c_str()), 0) << r.out;
    }
}

// A client's files are named below the lock directory they are listed
// under; the network control file of another directory, whose name is as
// long as the lock directory's, keeps its whole path.  One directory: no
// line of more.  A lock file's time of 0 is a time.
TEST(SmbEvidence, FilesOutsideTheLockDirectoryByTheirWholePath) {
    // Here the lock directory and the directory of the network control file are different ones.
    // NETD is as long as DATA, so cutting a fixed number of characters off each path would turn
    // the file in NETD into a plausible name below DATA.
    TempDir t;
    const std::string root = t.mkdir("cash");
    t.write("cash/DATA/PDOXUSRS.LCK",
            fixtures::RecordLockFile().net_dir("\\\\SERVER\\CASH\\NETD\\").record(fixtures::table_record(0x67, 12, "ALICE", "ORDERS")).build());
    const std::string table = t.write("cash/DATA/ORDERS.DB", fixtures::Bytes(2048, 0));
    const std::string net = t.write("cash/NETD/PDOXUSRS.NET", fixtures::NetFile().user(1, "ALICE", 12).build());
    write_text(t / "doc.in", document({net, table}, iso_now()));
    PathFor path(fake_smbstatus(t, "cat '" + (t / "doc.in") + "'"));
    const Result r = harness::run({"--scan", "--smb", root}, t.path(), "\\\\SERVER\\CASH=" + root);
    EXPECT_EQ(r.status, 0) << r.err;
    // ORDERS.DB is listed first because its path sorts first, DATA before NETD, although net was
    // given first to get the range. The match runs on to the findings, so an additional line or
    // directory after the range would break it.
    EXPECT_NE(r.out.find("smbd pid 424242\n        ORDERS.DB RW opened 2026-12-21T08:00:01.000000+00:00\n        " + net +
                         " RW opened 2026-12-21T08:00:01.000000+00:00\n        range W 100+1 in " + net + "\n\nFindings:"),
              std::string::npos)
        << r.out;
    // A lock file last modified at the start of 1970 has that time, not none.
    const struct timespec times[2] = {{0, 0}, {0, 0}};
    // The second of the two times is the modification time, the one the gauge reports. It is set
    // after the first scan, just before the run that reads it.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/DATA/PDOXUSRS.LCK").c_str(), times, 0), 0);
    const Result p = harness::run({"--scan", "--prometheus", "--smb", root}, t.path(), "\\\\SERVER\\CASH=" + root);
    EXPECT_NE(p.out.find("\nkorvane_lock_file_mtime_seconds{directory=\"" + root + "/DATA\"} 0\n"), std::string::npos)
        << p.out;
}

// The document's age is known from its timestamp only: one that cannot
// be read gives none (null), never an age of 0.
TEST(SmbEvidence, DocumentAgeOnlyFromAReadableTimestamp) {
    // Runs one scan with a stamp that cannot be parsed and one with a stamp 30 seconds old; both
    // outputs must fit the schema, so the schema has to allow null for the age.
    KORVANE_NEEDS_REALDATA();
    Share s;
    for (const std::string& stamp : {std::string("not a time"), iso_now(-30)}) {
        SCOPED_TRACE(stamp);
        write_text(s.t / "doc.in", document({s.data + "/PDOXUSRS.NET"}, stamp));
        PathFor path(fake_smbstatus(s.t, "cat '" + (s.t / "doc.in") + "'"));
        const Result r = harness::run({"--scan", "--json", "--smb", s.root}, s.t.path(), s.drives);
        const json smb = json::parse(r.out).at("smb");
        // The stamp is passed on as the document has it, even when no time can be read from it.
        EXPECT_EQ(smb.at("timestamp"), stamp);
        if (stamp == "not a time")
            EXPECT_EQ(smb.at("age_seconds"), nullptr);
        else
            EXPECT_GE(smb.at("age_seconds").get<long long>(), 30);
        expect_schema(s.t, r.out, "scan.schema.json");
    }
}

// Uses saved documents in place of smbstatus, so PATH is left alone. The two runs differ only in
// the document: one has the lock file open, the other has empty open_files and byte_range_locks
// objects.
TEST(SmbEvidence, RequireIdleFailsWhileAClientHasAFileOpen) {
    KORVANE_NEEDS_REALDATA();
    TempDir t;
    // A lock file without locks, alone: idle but for the client.
    const std::string dir = t.mkdir("idle");
    std::ifstream in(harness::realdata("site2/PARADOX.LCK"), std::ios::binary);
    write_text(dir + "/PARADOX.LCK", std::string(std::istreambuf_iterator<char>(in), {}));
    write_text(t / "busy.json", document({dir + "/PARADOX.LCK"}, iso_now()));
    write_text(t / "idle.json", document({}, iso_now()));
    Result r = harness::run({"--scan", "--require-idle", "--smb=" + (t / "busy.json"), dir}, t.path());
    EXPECT_EQ(r.status, 3) << r.out;
    // With --require-idle the finding is a warning; in the plain scan's exposition the same code
    // has the severity info.
    EXPECT_NE(r.out.find("warning clients_present: 1 client with files open: user2@WS1: " + dir + "\n"),
              std::string::npos)
        << r.out;
    // An empty list of open files is enough for status 0 only where the run could have seen every
    // process.
    r = harness::run({"--scan", "--require-idle", "--smb=" + (t / "idle.json"), dir}, t.path());
    if (::geteuid() == 0) {
        EXPECT_EQ(r.status, 0) << r.out;
    } else {
        // Without every process in sight, idle is not proven.
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_NE(r.out.find("warning smb_evidence_incomplete: "), std::string::npos) << r.out;
    }
}

// Each way of getting no evidence: status 3, outputs still written,
// korvane_smb_up 0, the reason in the finding.
struct Unavailable {
    // Also the test's name in the suite, so it may hold letters, digits and underscores only.
    const char* name;
    const char* script;  // the stand-in smbstatus; null: none on PATH
    const char* reason;
};

// Lets GoogleTest show the case by its name; without it the struct's raw bytes would be printed,
// pointers included, which change from run to run. It must stay in the type's namespace to be
// found.
void PrintTo(const Unavailable& c, std::ostream* os) { *os << c.name; }

class SmbUnavailable : public ::testing::TestWithParam<Unavailable> {};

// Writes JSON to standard output and the exposition to a file in a single run, so that one failure
// is seen to leave both outputs whole.
TEST_P(SmbUnavailable, StillWritesEveryOutput) {
    const Unavailable& c = GetParam();
    TempDir t;
    const std::string dir = t.mkdir("data");
    // With no script the empty directory is the whole of PATH, so an smbstatus installed on the
    // machine is not found either.
    const std::string path = c.script ? fake_smbstatus(t, c.script) : t.mkdir("empty-bin");
    PathFor p(path);
    Result r = harness::run({"--scan", "--json", "--prometheus=" + (t / "k.prom"), "--smb", dir}, t.path());
    EXPECT_EQ(r.status, 3) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_FALSE(doc.at("smb").at("up").get<bool>());
    const std::string why = doc.at("smb").at("unavailable").get<std::string>();
    // The case gives the part that matters; the message may have more around it.
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_TRUE(has(codes(doc), "smb_unavailable"));
    expect_schema(t, r.out, "scan.schema.json");
    std::ifstream prom(t / "k.prom");
    const std::string exposition((std::istreambuf_iterator<char>(prom)), {});
    EXPECT_NE(exposition.find("\nkorvane_smb_up 0\n"), std::string::npos) << exposition;
    // No sample at all, not a 0: without evidence the number of clients is unknown, and a 0 would
    // say that there are none.
    EXPECT_EQ(exposition.find("korvane_clients{"), std::string::npos);
}

// Covers a program that cannot be started, one that fails by status or by signal, and one that
// ends well with output of no use. The 70,000,000 bytes of too_much are just over the limit of 64
// MiB, which is 67,108,864. In killed the shell sends signal 9 to itself, so there is no exit
// status to report.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmbUnavailable,
    ::testing::Values(Unavailable{"not_on_path", nullptr, "smbstatus: not found on PATH"},
                      Unavailable{"fails", "echo 'cannot open the lock directory' >&2; exit 2",
                                  "smbstatus exited with status 2 (cannot open the lock directory)"},
                      Unavailable{"not_json", "echo 'Samba version 4.17'", "smbstatus's output: not JSON"},
                      Unavailable{"too_much", "head -c 70000000 /dev/zero", "smbstatus wrote more than 64 MiB"},
                      Unavailable{"killed", "kill -9 $$", "smbstatus ended by signal 9"}),
    [](const ::testing::TestParamInfo<Unavailable>& p) { return std::string(p.param.name); });

// A failing smbstatus that has still printed a document counts as incomplete evidence, unlike the
// fails case above, which prints none and counts as unavailable.
TEST(SmbEvidence, NonRootDocumentIsIncompleteNeverOrphaned) {
    KORVANE_NEEDS_REALDATA();
    Share s;
    const std::string fixture = std::string(KORVANE_SOURCE_DIR) + "/tests/smb/fixtures/not_root.json";
    PathFor path(fake_smbstatus(s.t, "cat '" + fixture + "'; echo 'smbstatus only works as root!' >&2; exit 1"));
    const Result r = harness::run({"--scan", "--json", "--smb", s.root}, s.t.path(), s.drives);
    EXPECT_EQ(r.status, 3);
    const json doc = json::parse(r.out);
    const std::vector<std::string> found = codes(doc);
    EXPECT_TRUE(has(found, "smb_evidence_incomplete"));
    // The document lacks the list of open files, and a missing list must not be read as an empty
    // one.
    EXPECT_FALSE(has(found, "lock_file_orphaned"));
    EXPECT_FALSE(has(found, "smb_unavailable"));
    // The reasons are checked by position: the exit status with the program's message first, then
    // the parts the document lacks.
    const std::string first = doc.at("smb").at("incomplete")[0].get<std::string>();
    EXPECT_EQ(first, "smbstatus exited with status 1 (smbstatus only works as root!)");
    EXPECT_EQ(doc.at("smb").at("incomplete")[1], "the server's document has no sessions, tcons, open_files, "
                                                 "byte_range_locks");
}

TEST(SmbEvidence, SavedDocumentOnlyWhenFreshAndFromThisServer) {
    KORVANE_NEEDS_REALDATA();
    Share s;
    const std::string net = s.data + "/PDOXUSRS.NET";
    write_text(s.t / "old.json", document({net}, "2020-01-01T00:00:00.000000+0000"));
    Result r = harness::run({"--scan", "--smb=" + (s.t / "old.json"), s.root}, s.t.path(), s.drives);
    EXPECT_EQ(r.status, 3);
    // The age in seconds grows with each day, so the text before and after the number is matched
    // and the number left out. The limit of 120 seconds shown is the default, as none was given.
    EXPECT_NE(r.out.find("warning smb_unavailable: no evidence from the server: " + (s.t / "old.json") +
                         ": the saved document is "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" s old (over --smb-max-age=120)"), std::string::npos);
    // A larger --smb-max-age takes it.
    r = harness::run({"--scan", "--json", "--smb-max-age=1000000000", "--smb=" + (s.t / "old.json"), s.root},
                     s.t.path(), s.drives);
    // The 1,000,000,000 seconds allowed are more than 31 years, which is what keeps the old
    // document acceptable here.
    EXPECT_TRUE(json::parse(r.out).at("smb").at("up").get<bool>()) << r.out;

    // A document whose file is another file here is not this server's.
    std::string other = document({net}, iso_now());
    // Only the inode is moved, by one, and the device stays: the path exists here but is no longer
    // the file that the document means.
    const json id = file_id(net);
    const std::string wrong = "\"inode\": " + std::to_string(id.at("inode").get<std::uint64_t>() + 1);
    const std::string right = "\"inode\": " + std::to_string(id.at("inode").get<std::uint64_t>());
    // The id stands twice in the document, under the open file and under its range lock, and both
    // are changed. The loop ends because the new text cannot contain the old: a number plus one
    // never begins with that number's own digits.
    for (std::size_t at; (at = other.find(right)) != std::string::npos;) other.replace(at, right.size(), wrong);
    write_text(s.t / "other.json", other);
    r = harness::run({"--scan", "--json", "--smb=" + (s.t / "other.json"), s.root}, s.t.path(), s.drives);
    const json doc = json::parse(r.out);
    // The mismatch lowers the evidence to incomplete, and from that no directory may be called
    // orphaned, although no open file matches.
    EXPECT_FALSE(doc.at("smb").at("complete").get<bool>());
    EXPECT_TRUE(has(codes(doc), "smb_evidence_incomplete"));
    EXPECT_FALSE(has(codes(doc), "lock_file_orphaned"));
}

// A saved document that cannot be used at all is refused like an input
// that does not open: status 1, the reason on standard error, nothing on
// standard output.
struct Refused {
    const char* name;
    // An empty string would make an empty file, which is not the same case as null.
    const char* content;  // null: no file
    const char* reason;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class SmbSavedRefused : public ::testing::TestWithParam<Refused> {};

// The refusal comes before any output, in contrast to a document that is merely too old, with
// which the scan still reports and ends with 3.
TEST_P(SmbSavedRefused, EndsWithStatusOne) {
    const Refused& c = GetParam();
    TempDir t;
    const std::string file = t / "saved.json";
    if (c.content) write_text(file, c.content);
    const Result r = harness::run({"--scan", "--smb=" + file, t.path()}, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvane: cannot read the server's document " + file + ": " + c.reason + "\n");
}

// Standard error is compared whole, so the reasons include the system's text for a missing file
// and the JSON parser's own words with the byte where it stopped. A change in either wording shows
// up here.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmbSavedRefused,
    ::testing::Values(Refused{"missing", nullptr, "No such file or directory"},
                      Refused{"not_json", "PID Username\n", "not JSON: Invalid value. at byte 0"},
                      Refused{"not_smbstatus", "{\"kind\": \"scan\"}",
                              "not an smbstatus document (no \"timestamp\" and \"version\" at its top)"}),
    [](const ::testing::TestParamInfo<Refused>& p) { return std::string(p.param.name); });

struct Usage {
    std::vector<std::string> args;
    // The whole of standard error but for its final newline.
    const char* message;
};

void PrintTo(const Usage& c, std::ostream* os) { *os << c.message; }

class SmbUsage : public ::testing::TestWithParam<Usage> {};

// The files named in the arguments, X.LCK and F, are not created, so the expected messages can
// come only from a check of the arguments made before an input is opened.
TEST_P(SmbUsage, IsAUsageError) {
    TempDir t;
    const Result r = harness::run(GetParam().args, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(GetParam().message) + "\n");
}

// The last case keeps --smb= with nothing after it apart from plain --smb: it is an error and does
// not fall back to running smbstatus.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmbUsage,
    ::testing::Values(
        Usage{{"--smb", "X.LCK"}, "korvane: --smb goes with --scan, --locks, --watch or --serve, not the single report (try --help)"},
        Usage{{"--scan", "--smb-max-age=5", "."}, "korvane: --smb-max-age goes with --smb=FILE (try --help)"},
        Usage{{"--scan", "--smb=F", "--smb-max-age=0", "."},
              "korvane: --smb-max-age takes a whole number of seconds, at least 1, not 0 (try --help)"},
        Usage{{"--scan", "--smb=", "."}, "korvane: --smb= names no file (try --help)"}));

}  // namespace

namespace {

// --watch --smb: at each interval the clients that came and went.
TEST(SmbEvidence, WatchTellsClientsThatOpenAndLeave) {
    KORVANE_NEEDS_REALDATA();
    Share s;
    const std::string net = s.data + "/PDOXUSRS.NET";
    write_text(s.t / "none.json", document({}, iso_now()));
    write_text(s.t / "one.json", document({net}, iso_now()));
    // The stand-in prints the document that current.json links to.
    write_text(s.t / "current", s.t / "none.json");
    PathFor path(fake_smbstatus(s.t, "cat \"$(cat '" + (s.t / "current") + "')\""));
    for (const bool json_lines : {false, true}) {
        SCOPED_TRACE(json_lines ? "json" : "text");
        // Puts the start state back for the second form, so that neither turn depends on how the
        // other ended.
        write_text(s.t / "current", s.t / "none.json");
        harness::ScriptClock clock;
        // The client is there at two reads in a row: one arrival, one departure.
        clock.steps = 3;
        // Steps 1 and 2 show the client and step 3 does not. The text lines carry :02 and :06, the
        // times of steps 1 and 3, and step 2 must give no line.
        clock.on_step = [&](int step) { write_text(s.t / "current", s.t / (step <= 2 ? "one.json" : "none.json")); };
        std::vector<std::string> args = {"--watch", "--smb", "-Q", s.data};
        if (json_lines) args.insert(args.begin(), "--json");
        const Result r = harness::run(args, s.t.path(), s.drives, clock);
        EXPECT_EQ(r.status, 0) << r.err;
        if (!json_lines) {
            EXPECT_NE(r.out.find("2026-12-20 11:05:02 + client user2 at WS1 (ipv4:192.0.2.7:49712, smbd pid 424242)\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("2026-12-20 11:05:06 - client user2 at WS1 (ipv4:192.0.2.7:49712, smbd pid 424242)\n"),
                      std::string::npos)
                << r.out;
            // The first mention of the client has to lie inside the last arrival line: " client"
            // starts two characters after the start of " + client". A second arrival would move
            // the right side on, and a mention before the arrival would move the left side back.
            EXPECT_EQ(r.out.find(" client user2 at WS1"), r.out.rfind(" + client user2 at WS1") + 2) << r.out;
        } else {
            std::vector<std::string> events;
            std::size_t at = 0;
            while (at < r.out.size()) {
                const std::size_t end = r.out.find('\n', at);
                const json line = json::parse(r.out.substr(at, end - at));
                // The defaults let lines without these keys pass through; the first report is such
                // a line that is no watch event.
                if (line.value("kind", "") == "watch_event") {
                    events.push_back(line.at("event"));
                }
                if (line.value("kind", "") == "watch_event" && line.value("event", "") != "watch_started")
                    expect_schema(s.t, line.dump(), "watch.schema.json");
                if (line.value("event", "") == "client_opened") {
                    // The object is compared whole, so a key added to the client fails here, and
                    // the pid has to be a number.
                    EXPECT_EQ(line.at("client"), (json{{"pid", 424242}, {"user", "user2"}, {"machine", "WS1"},
                                                       {"address", "ipv4:192.0.2.7:49712"}}));
                }
                at = end + 1;
            }
            EXPECT_EQ(events, (std::vector<std::string>{"watch_started", "client_opened", "client_left"}));
        }
    }
}

}  // namespace

namespace {

// --locks and the watch keep their own statuses without the server's
// evidence, and say why on standard error (the watch once).
TEST(SmbEvidence, ListAndWatchSayTheFailureAndKeepTheirStatus) {
    // With PATH reduced to an empty directory the evidence is missing for the whole test. The
    // locks themselves are still read and printed, so neither command has a reason to fail.
    KORVANE_NEEDS_REALDATA();
    Share s;
    PathFor path(s.t.mkdir("empty-bin"));
    Result r = harness::run({"--locks", "--smb", s.root}, s.t.path(), s.drives);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "korvane: no evidence from the server: smbstatus: not found on PATH\n");
    // The question mark in the last column stands for a client that is not known, where a dash
    // would claim that there is none.
    EXPECT_NE(r.out.find("/cash/DATA        ACCOUNT        4 USER2 table_lock DB   no      - ?\n"), std::string::npos)
        << r.out;
    harness::ScriptClock clock;
    // Two steps make the watch read again after its first read; since standard error is compared
    // whole, a message repeated at a later read would fail the test.
    clock.steps = 2;
    r = harness::run({"--watch", "--smb", "-Q", s.data}, s.t.path(), s.drives, clock);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "korvane: no evidence from the server: smbstatus: not found on PATH\n");
}

}  // namespace

// A file open in a directory whose name begins with a lock directory's is
// not that directory's, nor one whose name begins with the scanned path's
// under that path; an entry of the document that is no object is
// skipped, and the evidence says how many were.
TEST(SmbEvidence, SiblingDirectoriesApartAndSkippedEntriesCounted) {
    // The two extra files sit where a plain comparison of path beginnings goes wrong: DATAX begins
    // with DATA, and cashier begins with cash, the scanned root.
    KORVANE_NEEDS_REALDATA();
    Share s;
    const std::string net = s.data + "/PDOXUSRS.NET";
    const std::string sibling = s.t.write("cash/DATAX/ORDERS.DB", fixtures::Bytes(2048, 0));
    const std::string beside = s.t.write("cashier/ORDERS.DB", fixtures::Bytes(2048, 0));
    // Makes one scan with the given document. The PathFor lives inside the lambda, so PATH is
    // restored after each scan and the second call starts from the original value.
    const auto scan_with = [&](const json& d) {
        write_text(s.t / "doc.in", d.dump(1));
        PathFor path(fake_smbstatus(s.t, "cat '" + (s.t / "doc.in") + "'"));
        const Result r = harness::run({"--scan", "--json", "--smb", s.root}, s.t.path(), s.drives);
        return json::parse(r.out);
    };
    // Parsed back into a JSON value so that an entry can be added to it for the second scan.
    json d = json::parse(document({net, sibling, beside}, iso_now()));
    const json doc = scan_with(d);
    // The two are net and the file in DATAX, both below the root; the one in cashier is outside
    // it.
    EXPECT_EQ(doc.at("smb").at("opens_under_paths"), 2);
    const json data = find_dir(doc, s.data);
    EXPECT_EQ(data.at("open_files"), 1);
    ASSERT_EQ(data.at("clients").size(), 1u);
    ASSERT_EQ(data.at("clients")[0].at("files").size(), 1u);
    EXPECT_EQ(data.at("clients")[0].at("files")[0].at("path"), net);

    // An array where an object is expected. Its path is outside the scanned root, and it is
    // counted all the same.
    d["open_files"]["/elsewhere/BAD.DB"] = json::array();
    // Held by value: the result of scan_with is a temporary, and a reference into it would be
    // dangling after this statement.
    const json incomplete = scan_with(d).at("smb").at("incomplete");
    // Searched for rather than compared as the whole list, because a run that is not root's may
    // have further reasons in it.
    EXPECT_NE(std::find(incomplete.begin(), incomplete.end(),
                        json("1 entries of the server's document could not be read")),
              incomplete.end())
        << incomplete;
}
