// A shared library preloaded into the program by the tests to give it a file
// whose reads fail with EIO, as a failing disk's would.
//
//   KORVANE_EIO_FILE  host path of the file
//   KORVANE_EIO_FROM  byte offset: a read of that file that would take this
//                     byte or any later one fails with EIO
//
//   KORVANE_EPERM_FILE  host path of a file whose opens fail with EPERM, as
//                     a security module's refusal would
//
//   KORVANE_DIRENT_TYPE  "unknown": the listings of directories give no
//                     entry's type, as some file systems' do; "fifo": they
//                     give every entry as a FIFO (a check that the listings
//                     pass through here)
//
// Without KORVANE_EIO_FILE every read is passed on unchanged, without
// KORVANE_EPERM_FILE every open, and without KORVANE_DIRENT_TYPE every
// listing.
// It defines read() and pread() itself, which the fortified C library
// headers of an optimised build would define inline.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <stdlib.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// True when count bytes at pos of fd are to fail.
bool fails(int fd, off_t pos, size_t count) {
    const char* file = ::getenv("KORVANE_EIO_FILE");
    const char* from = ::getenv("KORVANE_EIO_FROM");
    if (!file || !from || count == 0 || pos < 0) return false;
    struct stat a, b;
    if (::fstat(fd, &a) != 0 || ::stat(file, &b) != 0) return false;
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
    return pos + static_cast<off_t>(count) > static_cast<off_t>(::strtoll(from, nullptr, 10));
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t count) {
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    if (fails(fd, ::lseek(fd, 0, SEEK_CUR), count)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t pos) {
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (fails(fd, pos, count)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, count, pos);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t pos) {
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    if (fails(fd, pos, count)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, count, pos);
}

int open(const char* path, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    const char* refused = ::getenv("KORVANE_EPERM_FILE");
    if (refused && ::strcmp(path, refused) == 0) {
        errno = EPERM;
        return -1;
    }
    return real(path, flags, mode);
}

ssize_t getdents64(int fd, void* buf, size_t count) {
    static auto real = next<ssize_t (*)(int, void*, size_t)>("getdents64");
    const ssize_t n = real(fd, buf, count);
    const char* type = ::getenv("KORVANE_DIRENT_TYPE");
    if (n <= 0 || !type) return n;
    const unsigned char given = ::strcmp(type, "fifo") == 0 ? DT_FIFO : DT_UNKNOWN;
    // Each entry: inode (8 bytes), offset (8), record length (2), type (1), name.
    auto* p = static_cast<unsigned char*>(buf);
    for (ssize_t at = 0; at + 19 <= n;) {
        unsigned short reclen;
        ::memcpy(&reclen, p + at + 16, sizeof reclen);
        if (reclen == 0) break;
        p[at + 18] = given;
        at += reclen;
    }
    return n;
}

}  // extern "C"
