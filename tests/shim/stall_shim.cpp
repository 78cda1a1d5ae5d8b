// A shared library preloaded into the program by the tests to stall its
// walk of directories, as a share that hangs would:
//
//   KORVANE_STALL_WHILE  a path: while a file is there, every readdir()
//                        and getdents64() waits (for at most a minute)
//                        before it reads
//
// Without it, or while nothing is at that path, they are passed on
// unchanged.
#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

namespace {

void stall() {
    if (const char* flag = ::getenv("KORVANE_STALL_WHILE")) {
        struct stat st;
        const struct timespec pause = {0, 50 * 1000 * 1000};
        for (int i = 0; i < 1200 && ::stat(flag, &st) == 0; ++i) ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

extern "C" struct dirent* readdir(DIR* d) {
    using Readdir = struct dirent* (*)(DIR*);
    static const Readdir next = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
    stall();
    return next(d);
}

extern "C" ssize_t getdents64(int fd, void* buffer, size_t length) {
    using Getdents = ssize_t (*)(int, void*, size_t);
    static const Getdents next = reinterpret_cast<Getdents>(::dlsym(RTLD_NEXT, "getdents64"));
    stall();
    return next(fd, buffer, length);
}
