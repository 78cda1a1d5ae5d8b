// Every mode on a real terminal (a pseudo-terminal for standard output and
// one for standard error), with a directory name, table names, a user name,
// a server document and a Samba share name that hold ESC, BEL and U+009B (a
// CSI to a terminal that honours C1 controls): no raw 0x1B, 0x07 or C2 9B
// reaches either terminal.  The same runs into pipes keep the bytes they
// write today where those are a contract (the text report, the exposition),
// and a JSON document is the same on a terminal as in a pipe, parsed and
// checked against its schema.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixtures.h"
#include "support/harness.h"

using namespace fixtures;
using harness::TempDir;

namespace {

// ESC ] 0 ; PWNED BEL retitles the window, ESC [ 2 J clears the screen,
// C2 9B is U+009B in UTF-8.
const std::string retitle = "\x1b]0;PWNED\x07";
const std::string wipe = "\x1b[2J";
const std::string csi = "\xc2\x9b";
const std::string hostile_dir = "x " + retitle + wipe + csi;
const std::string table_a = "T" + retitle;  // the lock file's table names (DOS text)
const std::string table_b = "U" + csi + wipe;
const std::string user = "V" + retitle + csi;  // the network control file's user name
const std::string share = "s\x1b(0\x07" + csi;  // a Samba share (ESC ( 0: line drawing)

// How long a run may take at most, and when a watch is stopped.
constexpr int run_limit_ms = 15000;
constexpr int watch_stop_ms = 1700;
constexpr int watch_change_ms = 400;

enum class Sink { terminal, pipe };

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Reads what is there on fd into into; false at its end.
bool drain(int fd, std::string& into) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // A terminal whose other side has closed says EIO.
    return n < 0 && errno == EINTR;
}

// Runs the binary with standard output and standard error each on a
// terminal of its own (output processing off, so that the bytes read are
// those written) or on a pipe; standard input is /dev/null.  A watch is
// ended by SIGTERM at stop_ms, after change ran at change_ms.
Outcome run_on(Sink sink, const std::vector<std::string>& args, const std::string& cwd,
           const std::vector<std::pair<std::string, std::string>>& env, int stop_ms = 0,
           const std::function<void()>& change = {}) {
    int out[2], err[2];  // [0] read by the test, [1] the child's
    if (sink == Sink::terminal) {
        if (::openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0 ||
            ::openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        for (int fd : {out[1], err[1]}) {
            termios t{};
            ::tcgetattr(fd, &t);
            t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            ::tcsetattr(fd, TCSANOW, &t);
        }
    } else if (::pipe(out) != 0 || ::pipe(err) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) _exit(127);
        for (int fd : {null, out[0], out[1], err[0], err[1]}) ::close(fd);
        if (::chdir(cwd.c_str()) != 0) _exit(127);
        ::unsetenv("KORVANE_DRIVES");
        for (const auto& v : env) ::setenv(v.first.c_str(), v.second.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(KORVANE_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(KORVANE_BINARY, argv.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Outcome r;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    bool out_open = true, err_open = true, changed = !change, stopped = stop_ms == 0, killed = false;
    while (out_open || err_open) {
        pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        ::poll(p, 2, 50);
        if (out_open && p[0].revents) out_open = drain(out[0], r.out);
        if (err_open && p[1].revents) err_open = drain(err[0], r.err);
        if (!changed && elapsed() >= watch_change_ms) {
            change();
            changed = true;
        }
        if (!stopped && elapsed() >= stop_ms) {
            ::kill(pid, SIGTERM);
            stopped = true;
        }
        if (!killed && elapsed() >= run_limit_ms) {
            ::kill(pid, SIGKILL);
            killed = true;
            ADD_FAILURE() << "the run outlived " << run_limit_ms << " ms";
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// The raw controls of the fixtures, and where the first is.
std::string raw_controls_in(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == 0x1B || b == 0x07 || (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9B))
            return "raw control at byte " + std::to_string(i) + " of:\n" + s;
    }
    return "";
}

// A JSON document without what hangs on the moment it was written (the
// run's duration, ages) or on the machine (the count of its processes): the rest is the same on a terminal and in a pipe.
nlohmann::json without_times(const std::string& doc) {
    nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
    std::function<void(nlohmann::json&)> strip = [&](nlohmann::json& v) {
        if (v.is_object()) {
            for (auto it = v.begin(); it != v.end();) {
                const std::string& k = it.key();
                if ((k.size() >= 7 && k.compare(k.size() - 7, 7, "seconds") == 0) || k == "processes_seen")
                    it = v.erase(it);
                else
                    strip(*it++);
            }
        } else if (v.is_array()) {
            for (auto& e : v) strip(e);
        }
    };
    strip(j);
    return j;
}

bool have_validator() {
    return std::system("/usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1") == 0;
}

// The JSON documents of a run (one, or one a line for the watch), each
// checked against docs/SCHEMA by a real validator.
void check_documents(const std::string& text, bool lines, const char* schema, const TempDir& t) {
    std::vector<std::string> docs;
    if (lines) {
        std::size_t from = 0;
        for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
            docs.push_back(text.substr(from, nl - from));
    } else {
        docs.push_back(text);
    }
    ASSERT_FALSE(docs.empty());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE("document " + std::to_string(i));
        EXPECT_TRUE(nlohmann::json::accept(docs[i])) << docs[i];
        if (!have_validator()) continue;
        const std::string path = t / ("doc" + std::to_string(i) + ".json");
        write_file(path, Bytes(docs[i].begin(), docs[i].end()));
        // Every schema of docs/ by its $id, so that a $ref is never fetched.
        static const std::string check =
            "import glob, json, sys, jsonschema\n"
            "docs, name, path = sys.argv[1:4]\n"
            "store = {}\n"
            "for f in glob.glob(docs + '/*.schema.json'):\n"
            "    s = json.load(open(f))\n"
            "    store[s.get('$id', f)] = s\n"
            "schema = json.load(open(docs + '/' + name))\n"
            "jsonschema.Draft202012Validator.check_schema(schema)\n"
            "def refuse(uri):\n"
            "    raise RuntimeError('not fetched: ' + uri)\n"
            "resolver = jsonschema.RefResolver.from_schema(schema, store=store, handlers={'http': refuse, 'https': refuse})\n"
            "jsonschema.Draft202012Validator(schema, resolver=resolver).validate(json.load(open(path)))\n";
        const std::string script = t / "check.py";
        write_file(script, Bytes(check.begin(), check.end()));
        const std::string cmd = "/usr/bin/python3 '" + script + "' '" + std::string(KORVANE_SOURCE_DIR) + "/docs' '" +
                                schema + "' '" + path + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << docs[i];
    }
}

// Now as the server document writes its time.
std::string now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000+0000", &tm);
    return buf;
}

// A JSON string for a document the test writes.
std::string json_string(const std::string& utf8) { return nlohmann::json(utf8).dump(); }

// A scan root holding the hostile directory and its lock file, whose
// network control file is on N:; a saved server document naming its user
// and files; a Samba configuration whose one share has the hostile name.
struct Site {
    TempDir t;
    std::string root = t.mkdir("root");
    std::string dir = t.mkdir("root/" + hostile_dir);
    std::string net = t.mkdir("net");
    std::string smb = t / "smbstatus.json";
    std::string conf = t / "smb.conf";
    std::string prom = t / "locks.prom";

    static Bytes lock(bool changed) {
        std::vector<Entry> a{group_lock(12, 1, {0, 1})};
        if (changed) a.push_back(group_lock(12, 1, {0, 3}));
        return BlockLockFile()
            .net_dir("N:\\")
            .table(table_a, block(a))
            .table(table_b, block({record_lock(12, 1, 42)}))
            .build();
    }
    void write_lock(bool changed) const { t.write("root/" + hostile_dir + "/PDOXUSRS.LCK", lock(changed)); }

    Site() {
        t.write("net/PDOXUSRS.NET", NetFile().user(1, user, 12).build());
        write_lock(false);
        const std::string lck = dir + "/PDOXUSRS.LCK";
        struct stat st {};
        if (::stat(lck.c_str(), &st) != 0) throw std::runtime_error("stat");
        const std::string fileid = R"({"devid": )" + std::to_string(st.st_dev) + R"(, "inode": )" +
                                   std::to_string(st.st_ino) + R"(, "extid": 0})";
        const std::string smb_user = "w" + retitle + csi;
        const std::string doc =
            R"({"timestamp": ")" + now_text() + R"(", "version": "4.17.12-Debian", "smb_conf": "/etc/samba/smb.conf",)"
            R"( "sessions": {"1": {"session_id": "1", "server_id": {"pid": "15853", "task_id": "0", "vnn": "1", "unique_id": "7"},)"
            R"( "uid": 1, "gid": 1, "username": )" + json_string(smb_user) + R"(, "groupname": "g",)"
            R"( "remote_machine": )" + json_string("m" + retitle + csi) + R"(, "hostname": "ipv4:127.0.0.1:54444",)"
            R"( "session_dialect": "SMB2_10"}},)"
            R"( "tcons": {"2": {"service": )" + json_string("s" + csi) + R"(, "server_id": {"pid": "15853", "task_id": "0", "vnn": "1", "unique_id": "7"},)"
            R"( "tcon_id": "2", "session_id": "1", "machine": "127.0.0.1", "connected_at": "2026-12-21T10:37:14.008897+00:00"}},)"
            R"( "open_files": {)" + json_string(lck) + R"(: {"service_path": )" + json_string(t.path()) +
            R"(, "filename": )" + json_string("root/" + hostile_dir + "/PDOXUSRS.LCK") +
            R"(, "fileid": )" + fileid + R"(, "num_pending_deletes": 0, "opens": {"15853/3": {)"
            R"("server_id": {"pid": "15853", "task_id": "0", "vnn": "1", "unique_id": "7"}, "uid": 1, "share_file_id": "3",)"
            R"( "sharemode": {"hex": "0x00000007", "READ": true, "WRITE": true, "DELETE": true, "text": "RWD"},)"
            R"( "access_mask": {"hex": "0x00000003", "READ_DATA": true, "WRITE_DATA": true, "text": "RW"},)"
            R"( "caching": {"READ": false, "WRITE": false, "HANDLE": false, "hex": "0x00000000", "text": ""},)"
            R"( "oplock": {}, "lease": {}, "opened_at": "2026-12-21T10:37:14.010550+00:00"}}}},)"
            R"( "byte_range_locks": {}})";
        write_file(smb, Bytes(doc.begin(), doc.end()));
        const std::string c = "[global]\n  workgroup = W\n[" + share + "]\n  path = " + root +
                              "\n  read only = no\n";
        write_file(conf, Bytes(c.begin(), c.end()));
    }
};

struct Mode {
    const char* name;
    std::vector<std::string> args;  // ROOT, SMB and CONF stand for the site's
    bool watch;                     // stopped after a change of the lock file
    bool samba;                     // needs testparm
    const char* schema;             // the JSON document's, or nullptr
    bool lines;                     // JSON a document a line
    // What the terminal shows of the names (none of it raw); and what a pipe
    // keeps, when its bytes are a contract.
    std::vector<std::string> on_terminal;
    std::vector<std::string> in_pipe;
};

std::string escaped(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        const bool c1 = b == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80;
        if (b < 0x20 || b == 0x7F || c1 || (i > 0 && static_cast<unsigned char>(s[i - 1]) == 0xC2 && b >= 0x80 && b <= 0x9F)) {
            static const char digits[] = "0123456789ABCDEF";
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 15];
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string questioned(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        const bool c1 = b == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80;
        if (c1) {
            out += "??";
            ++i;
        } else {
            out += b < 0x20 || b == 0x7F ? '?' : s[i];
        }
    }
    return out;
}

// True when the host gives pseudo-terminals (else why not, in why).
bool have_terminals(std::string& why) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        why = std::strerror(errno);
        return false;
    }
    ::close(master);
    ::close(slave);
    return true;
}

TEST(Terminal, NoControlReachesItRaw) {
    std::string why;
    if (!have_terminals(why)) GTEST_SKIP() << "no pseudo-terminal: openpty: " << why;
    const std::string table_a_padded = table_a + std::string(25 - table_a.size(), ' ');
    const std::vector<Mode> modes = {
        {"the text report", {"-Q", "DIR"}, false, false, nullptr, false,
         {questioned(table_a_padded), questioned(table_b), questioned(user)},
         {table_a_padded, table_b, user}},
        {"the text report's end, naming its input", {"-Q", "DIR/gone"}, false, false, nullptr, false,
         {"/" + questioned(hostile_dir) + "/gone"}, {"/" + hostile_dir + "/gone"}},
        {"a usage error", {"--x" + retitle}, false, false, nullptr, false,
         {"korvane: unknown option --x" + escaped(retitle) + " (try --help)"}, {}},
        {"a report file not opened", {"-Q", "DIR", "TMP/none" + retitle + "/out.txt"}, false, false, nullptr, false,
         {"korvane: TMP/none" + escaped(retitle) + "/out.txt: ",
          "Error: unable to open output file TMP/none" + questioned(retitle) + "/out.txt"},
         {"Error: unable to open output file TMP/none" + retitle + "/out.txt"}},
        {"an exposition file refused", {"--scan", "--prometheus=TMP/x" + retitle + ".LCK", "ROOT"}, false, false,
         nullptr, false, {"refusing to write TMP/x" + escaped(retitle) + ".LCK: "}, {}},
        {"an exposition file not written", {"--scan", "--prometheus=TMP/none" + retitle + "/x.prom", "ROOT"}, false,
         false, nullptr, false, {"error writing TMP/none" + escaped(retitle) + "/x.prom: "}, {}},
        {"a list of paths not read", {"--scan", "--paths-from=TMP/none" + retitle}, false, false, nullptr, false,
         {"cannot read the paths from TMP/none" + escaped(retitle) + ": "}, {}},
        {"the JSON report", {"--json", "DIR"}, false, false, "report.schema.json", false, {}, {}},
        {"the watch", {"--watch=1", "-Q", "DIR"}, true, false, nullptr, false,
         {questioned(table_a_padded), " + " + escaped(table_a) + "  Session 12 " + escaped(user)}, {}},
        {"the watch's JSON", {"--watch=1", "--json", "DIR"}, true, false, "watch.schema.json", true, {}, {}},
        {"the scan", {"--scan", "ROOT"}, false, false, nullptr, false, {escaped(hostile_dir), escaped(user)}, {}},
        {"the scan with the server's document", {"--scan", "--smb=SMB", "ROOT"}, false, false, nullptr, false,
         {escaped(hostile_dir), escaped("w" + retitle + csi)}, {}},
        {"the scan's JSON", {"--scan", "--json", "--smb=SMB", "ROOT"}, false, false, "scan.schema.json", false,
         {"x \\u001B]0;PWNED\\u0007\\u001B[2J\\u009B"}, {}},
        {"the exposition", {"--scan", "--prometheus", "ROOT"}, false, false, nullptr, false,
         {escaped(hostile_dir)}, {hostile_dir}},
        {"the repeated scan's log", {"--scan", "--watch=1", "--log", "--prometheus=PROM", "ROOT"}, true, false, nullptr,
         false, {escaped(hostile_dir)}, {}},
        {"the lock list", {"--locks", "--smb=SMB", "ROOT"}, false, false, nullptr, false,
         {escaped(table_a), escaped(user)}, {}},
        {"the lock list, raw", {"--locks", "--raw", "ROOT"}, false, false, nullptr, false, {escaped(table_b)}, {}},
        {"the lock list's JSON", {"--locks", "--json", "--smb=SMB", "ROOT"}, false, false, "locks.schema.json", false,
         {"x \\u001B]0;PWNED\\u0007\\u001B[2J\\u009B"}, {}},
        {"the repeated lock list", {"--locks", "--watch=1", "ROOT"}, true, false, nullptr, false, {escaped(table_a)},
         {}},
        {"the Samba audit", {"--check-samba=CONF"}, false, true, nullptr, false, {escaped(share)}, {}},
        {"the Samba audit's JSON", {"--check-samba=CONF", "--json"}, false, true, "samba.schema.json", false, {}, {}},
        {"the exposition with the Samba audit", {"--scan", "--check-samba=CONF", "--prometheus", "ROOT"}, false, true,
         nullptr, false, {escaped(share), escaped(hostile_dir)}, {share}},
    };
    const bool testparm = std::system("command -v testparm >/dev/null 2>&1") == 0;
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        if (m.samba && !testparm) {
            std::printf("skipped %s: testparm is not installed (Debian: samba-common-bin)\n", m.name);
            continue;
        }
        Site s;
        std::vector<std::string> args;
        for (const std::string& a : m.args) {
            std::string v = a;
            for (const auto& [key, path] : std::vector<std::pair<std::string, std::string>>{
                     {"ROOT", s.root}, {"DIR", s.dir}, {"SMB", s.smb}, {"PROM", s.prom}, {"TMP", s.t.path()}, {"CONF", s.conf}}) {
                const std::size_t at = v.find(key);
                if (at != std::string::npos) v.replace(at, key.size(), path);
            }
            args.push_back(v);
        }
        const std::vector<std::pair<std::string, std::string>> env{{"KORVANE_DRIVES", "N=" + s.net}};
        auto change = [&] { s.write_lock(true); };
        // A watch runs on the terminal only: what it writes hangs on time.
        const Outcome term = m.watch ? run_on(Sink::terminal, args, s.t.path(), env, watch_stop_ms, change)
                                     : run_on(Sink::terminal, args, s.t.path(), env);
        const Outcome pipe = m.watch ? Outcome{} : run_on(Sink::pipe, args, s.t.path(), env);
        if (!m.watch) {
            EXPECT_EQ(term.status, pipe.status) << term.out << term.err;
        }
        EXPECT_EQ(raw_controls_in(term.out), "");
        EXPECT_EQ(raw_controls_in(term.err), "");
        const std::string shown = term.out + term.err;
        for (std::string e : m.on_terminal) {
            const std::size_t at = e.find("TMP");
            if (at != std::string::npos) e.replace(at, 3, s.t.path());
            EXPECT_NE(shown.find(e), std::string::npos) << escaped(e) << "\nnot in:\n" << escaped(shown);
        }
        for (std::string e : m.in_pipe) {
            const std::size_t at = e.find("TMP");
            if (at != std::string::npos) e.replace(at, 3, s.t.path());
            EXPECT_NE(pipe.out.find(e), std::string::npos) << escaped(e) << "\nnot in:\n" << escaped(pipe.out);
        }
        if (m.schema) {
            // A document's bytes do not hang on the terminal (but for the
            // run's duration and ages, where it has them); the watch's
            // events carry their times.
            if (!m.watch && term.out.find("seconds\":") == std::string::npos) {
                EXPECT_EQ(term.out, pipe.out);
            } else if (!m.watch) {
                EXPECT_EQ(without_times(term.out), without_times(pipe.out));
            }
            EXPECT_EQ(raw_controls_in(pipe.out), "");
            check_documents(term.out, m.lines, m.schema, s.t);
        }
    }
}

}  // namespace
