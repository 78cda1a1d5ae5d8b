// A tree far deeper than a path can be, walked to its end with few
// descriptors: korvane --scan under a limit of 256 open files reads the
// lock file at the bottom of 10,000 nested directories (a path of about
// 20,000 bytes) and counts every directory.  The tree is made and removed
// a level at a time with mkdirat/openat/unlinkat, since no path reaches its
// bottom.
//
// Usage: korvane_deep_tree KORVANE
// Exit status 0 when the scan says what it must, 1 otherwise, 77 (skipped)
// when the tree cannot be made here.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fixtures.h"

namespace {

constexpr int depth = 10000;
constexpr rlim_t open_files = 256;
constexpr int skipped = 77;

int fail(const std::string& what) {
    std::fprintf(stderr, "deep tree: %s\n", what.c_str());
    return 1;
}

// Makes depth levels of "d" below top, the lock file at the bottom.
bool build(int top) {
    int fd = ::dup(top);
    for (int i = 0; i < depth; ++i) {
        if (::mkdirat(fd, "d", 0755) != 0) return false;
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        ::close(fd);
        if (next < 0) return false;
        fd = next;
    }
    const fixtures::Bytes b = fixtures::BlockLockFile().dir_lock().build();
    const int lock = ::openat(fd, "PDOXUSRS.LCK", O_WRONLY | O_CREAT | O_EXCL, 0644);
    const bool ok = lock >= 0 && ::write(lock, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    if (lock >= 0) ::close(lock);
    ::close(fd);
    return ok;
}

// Removes what build() made, from the bottom up, holding every level open
// on the way down (the test's own limit is not lowered).
void remove_tree(int top) {
    std::vector<int> fds{::dup(top)};
    while (fds.size() <= static_cast<std::size_t>(depth)) {
        const int next = ::openat(fds.back(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (next < 0) break;
        fds.push_back(next);
    }
    ::unlinkat(fds.back(), "PDOXUSRS.LCK", 0);
    while (fds.size() > 1) {
        ::close(fds.back());
        fds.pop_back();
        ::unlinkat(fds.back(), "d", AT_REMOVEDIR);
    }
    ::close(fds.back());
}

// Runs korvane --scan ROOT with at most open_files descriptors; its
// standard output and exit status.
bool run_scan(const char* korvane, const std::string& root, std::string& out, int& status) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        const struct rlimit limit = {open_files, open_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        ::setenv("KORVANE_DRIVES", ("C=" + root).c_str(), 1);
        ::execl(korvane, korvane, "--scan", "--json", root.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipefd[1]);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int ws = 0;
    if (::waitpid(pid, &ws, 0) != pid) return false;
    status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: korvane_deep_tree KORVANE");
    char pattern[] = "/tmp/korvane-deep-XXXXXX";
    const char* tmp = ::mkdtemp(pattern);
    if (!tmp) {
        std::printf("skipped: no temporary directory (%s)\n", std::strerror(errno));
        return skipped;
    }
    const std::string root = tmp;
    const int top = ::open(tmp, O_RDONLY | O_DIRECTORY);
    if (top < 0 || !build(top)) {
        std::printf("skipped: the tree cannot be made here (%s)\n", std::strerror(errno));
        if (top >= 0) remove_tree(top);
        ::rmdir(tmp);
        return skipped;
    }
    std::string out;
    int status = -1;
    const bool ran = run_scan(argv[1], root, out, status);
    remove_tree(top);
    ::close(top);
    ::rmdir(tmp);
    if (!ran) return fail("the scan could not be run");
    if (status != 0) return fail("exit status " + std::to_string(status) + ", output:\n" + out.substr(0, 2000));
    const std::string dirs = "\"directories\":" + std::to_string(depth + 1) + ",";
    if (out.find(dirs) == std::string::npos) return fail("not " + dirs + " in:\n" + out.substr(0, 2000));
    if (out.find("\"lock_files\":1,") == std::string::npos) return fail("not one lock file in:\n" + out.substr(0, 2000));
    if (out.find("\"directory_lock\":true") == std::string::npos)
        return fail("the lock file at the bottom was not read:\n" + out.substr(0, 2000));
    // Its path, 2 bytes a level, is in the document whole.
    std::string path = root;
    for (int i = 0; i < depth; ++i) path += "/d";
    path += "/PDOXUSRS.LCK";
    if (out.find("\"" + path + "\"") == std::string::npos) return fail("the lock file's path is not in the document");
    std::printf("walked %d levels (a path of %zu bytes) with at most %d open files\n", depth, path.size(),
                static_cast<int>(open_files));
    return 0;
}
