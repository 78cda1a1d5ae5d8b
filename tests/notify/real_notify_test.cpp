// The watch and the repeated scan as processes on the host's own change
// notifications: a lock file removed and created again is told long before
// the interval (600 s) is over; a lock file that comes in a directory of
// tables is in the exposition long before the next whole walk (an hour);
// an idle watch blocks about once an interval.  Each waits for what it
// asserts with a generous deadline; none asserts how fast.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fixtures.h"
#include "support/harness.h"

using namespace fixtures;
using harness::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr auto deadline = std::chrono::seconds(30);

bool have_inotify() {
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}
#define KORVANE_NEEDS_INOTIFY() \
    if (!have_inotify()) GTEST_SKIP() << "no inotify instance could be made here"

Bytes users() {
    NetFile n;
    n.user(1, "ALICE", 12);
    n.user(2, "BOB", 7);
    return n.build();
}

Bytes customer(std::vector<Entry> entries) {
    return BlockLockFile().net_dir("N:\\").table("CUSTOMER", block(std::move(entries))).build();
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The built program started in cwd with its standard output and error in files.
struct Process {
    pid_t pid = -1;
    std::string out, err;
    Process(const std::string& cwd, const std::string& drives, const std::vector<std::string>& args)
        : out(cwd + "/stdout.txt"), err(cwd + "/stderr.txt") {
        pid = fork();
        if (pid != 0) return;
        if (chdir(cwd.c_str()) != 0) _exit(127);
        setenv("KORVANE_DRIVES", drives.c_str(), 1);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
        std::vector<char*> argv{const_cast<char*>("korvane")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KORVANE_BINARY, argv.data());
        _exit(127);
    }
    ~Process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Ends it as a service manager does: its exit status.
    int stop() {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The voluntary context switches of the process so far.
    long switches() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        return -1;
    }
};

// Waits until what holds, at most the deadline; whether it did.
bool eventually(const std::function<bool()>& what) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (what()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return what();
}

bool has(const std::string& path, const std::string& text) { return contents(path).find(text) != std::string::npos; }

}  // namespace

// A lock file removed and created again: both told at once, the interval
// being ten minutes.
TEST(RealNotify, WatchTellsRemovalAndCreation) {
    KORVANE_NEEDS_INOTIFY();
    TempDir t;
    const std::string drives = "N=" + t.mkdir("net") + ";P=" + t.mkdir("pdox");
    t.write("net/PDOXUSRS.NET", users());
    const std::string lock = t.write("pdox/PDOXUSRS.LCK", customer({record_lock(12, 1, 42)}));
    Process p(t.path(), drives, {"--watch=600", "-Q", "P:"});
    ASSERT_TRUE(eventually([&] { return has(p.out, "Record Lock on record number 42"); })) << contents(p.err);
    // The report is written before the watch waits: give it its first wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::remove(lock);
    EXPECT_TRUE(eventually([&] { return has(p.out, "- lock file removed: every lock released"); })) << contents(p.out);
    t.write("pdox/PDOXUSRS.LCK", customer({record_lock(7, 2, 17)}));
    EXPECT_TRUE(eventually([&] { return has(p.out, "+ CUSTOMER  Session 7 BOB  Record Lock on record number 17"); }))
        << contents(p.out);
    EXPECT_TRUE(has(p.out, "+ lock file created"));
    EXPECT_EQ(p.stop(), 0);
    EXPECT_EQ(contents(p.err), "");
}

// A lock file that comes in a directory that held only a table, and one
// that goes: in the exposition within the interval, an hour before the
// next whole walk.
TEST(RealNotify, ScanSeesLockFilesComeAndGo) {
    KORVANE_NEEDS_INOTIFY();
    TempDir t;
    const std::string drives = "C=" + t.path() + ";N=" + t.mkdir("net");
    t.write("net/PDOXUSRS.NET", users());
    const std::string a = t.write("data/a/PDOXUSRS.LCK", customer({record_lock(12, 1, 42)}));
    t.write("data/c/ORDERS.DB", TableHeader(12).field("Name", 1, 6).build());
    const std::string prom = t.mkdir("out") + "/korvane.prom";
    Process p(t.path(), drives, {"--scan", "--watch=1", "--rescan=1h", "--prometheus=" + prom, "data"});
    ASSERT_TRUE(eventually([&] { return has(prom, "\nkorvane_lock_files 1\n"); })) << contents(p.err);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    t.write("data/c/PDOXUSRS.LCK", customer({record_lock(7, 2, 17)}));
    EXPECT_TRUE(eventually([&] { return has(prom, "\nkorvane_lock_files 2\n"); })) << contents(prom);
    EXPECT_TRUE(has(prom, "korvane_locks{directory=\"" + t.path() + "/data/c\",table=\"CUSTOMER\",kind=\"record_lock\"} 1"));
    fs::remove(a);
    EXPECT_TRUE(eventually([&] { return has(prom, "\nkorvane_lock_files 1\n"); })) << contents(prom);
    EXPECT_EQ(p.stop(), 0);
    EXPECT_EQ(contents(p.err), "");
}

// Idle, the watch blocks about once an interval: over three intervals of
// a second, far fewer than the sixty times a sleep of 50 ms slices would.
TEST(RealNotify, IdleWatchWakesOnceAnInterval) {
    KORVANE_NEEDS_INOTIFY();
    TempDir t;
    const std::string drives = "N=" + t.mkdir("net") + ";P=" + t.mkdir("pdox");
    t.write("net/PDOXUSRS.NET", users());
    t.write("pdox/PDOXUSRS.LCK", customer({record_lock(12, 1, 42)}));
    Process p(t.path(), drives, {"--watch=1", "-Q", "P:"});
    ASSERT_TRUE(eventually([&] { return has(p.out, "Record Lock on record number 42"); })) << contents(p.err);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = p.switches();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long after = p.switches();
    ASSERT_GE(before, 0);
    EXPECT_LE(after - before, 20) << "voluntary context switches over 3 s";
    EXPECT_EQ(p.stop(), 0);
}
