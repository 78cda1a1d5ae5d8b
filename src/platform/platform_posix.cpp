// Host file services on Linux (and other POSIX systems).
//
// Drives come from KORVANE_DRIVES ("F=/srv/pdox;\\SERVER\SHARE=/srv/share"),
// drive C is "/" unless the map names it.  DOS paths are resolved component
// by component, each matched without regard to ASCII case as MS-DOS matches
// names, with MS-DOS short names (BASE~N.EXT) found by their long names.
//
// Every input is opened for reading only, and only when it is a regular
// file; nothing is ever written, truncated or locked.  Deny-none sharing
// needs nothing here: no other program's share mode can refuse us, and we
// take no lock that could refuse them.
#include "platform/platform.h"

#include "common/control_bytes.h"
#include "common/dos_text.h"
#include "common/program_exit.h"
#include "platform/guard.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <sys/stat.h>
#ifdef __linux__
#endif
#include <time.h>
#include <unistd.h>

namespace korvane {
namespace platform {

namespace {

constexpr int drive_letters = 26;
// The bytes of directory entries asked of the system at a time.
constexpr std::size_t dir_read_bytes = 32 * 1024;

// What a directory's own status says of its entries: when none of these
// has moved, no entry was added, removed or renamed.  Where the file system
// keeps coarse directory times (a second, or two on FAT), an entry made
// within the same tick as the listing was read, without changing the
// directory's size, goes unseen for the rest of the run.
struct DirStamp {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};

    static DirStamp of(const struct stat& st) {
        DirStamp d;
        d.known = true;
        d.dev = st.st_dev;
        d.ino = st.st_ino;
        d.size = st.st_size;
        d.mtime = st.st_mtim;
        d.ctime = st.st_ctim;
        return d;
    }
    bool same(const DirStamp& o) const {
        return known && o.known && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct DirListing {
    std::vector<std::string> names;                      // in byte order
    std::unordered_map<std::string, std::string> by_upper;  // first match in byte order
    DirStamp stamp;                                      // the directory's, before it was read
    int error = 0;                                       // errno when it could not be read
};



bool real_path(const std::string& path, std::string& out) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return false;
    out = r;
    std::free(r);
    return true;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Components of host path below root, when root is a whole-component prefix.
bool below(const std::string& root, const std::string& path, std::vector<std::string>& rest) {
    if (root == "/") {
        rest = dos_components(path);
        return true;
    }
    if (path.compare(0, root.size(), root) != 0) return false;
    if (path.size() > root.size() && path[root.size()] != '/') return false;
    rest = dos_components(path.substr(root.size()));
    return true;
}

std::string host_join(const std::string& root, const std::vector<std::string>& comps) {
    std::string p = root;
    for (const std::string& c : comps) {
        if (p.empty() || p.back() != '/') p += '/';
        p += c;
    }
    return p;
}

// Splits a file name at its last dot: stem and extension (without the dot).
void split_ext(const std::string& name, std::string& stem, std::string& ext) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        stem = name;
        ext.clear();
    } else {
        stem = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
}

// A name that MS-DOS can only reach through a generated short name.
bool needs_short_name(const std::string& name) {
    std::string stem, ext;
    split_ext(name, stem, ext);
    return stem.size() > 8 || ext.size() > 3 || name.find(' ') != std::string::npos ||
           stem.find('.') != std::string::npos;
}

// BASE~N or BASE~N.EXT: base receives BASE, ext the extension.
bool parse_short_name(const std::string& comp, std::string& base, std::string& ext) {
    std::string stem;
    split_ext(comp, stem, ext);
    std::size_t tilde = stem.rfind('~');
    if (tilde == std::string::npos || tilde == 0 || tilde + 1 >= stem.size()) return false;
    for (std::size_t i = tilde + 1; i < stem.size(); ++i)
        if (stem[i] < '0' || stem[i] > '9') return false;
    base = ascii_upper(stem.substr(0, tilde));
    return true;
}

// Why a name matched no entry of its directory: nothing is there, or it
// is a short name that several long names fit.
OpenFailure no_match(const std::string& name, const std::vector<std::string>& fits, std::string path) {
    if (fits.size() < 2) return {OpenFailure::Kind::not_found, std::strerror(ENOENT), std::move(path)};
    std::string names;
    for (const std::string& n : fits) names += (names.empty() ? "" : ", ") + n;
    return {OpenFailure::Kind::ambiguous, "the short name " + name + " fits " + names, std::move(path)};
}

}  // namespace

FileId file_id(const struct stat& st) {
    FileId id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    id.index = static_cast<std::uint64_t>(st.st_ino);
    return id;
}

struct HostImpl {
    Guard guard;  // kept across host_init()
    std::string drive_root[drive_letters];  // empty: not mapped
    std::vector<std::pair<std::string, std::string>> shares;  // upper-case root, host dir
    std::string cwd_real;
    int cur_drive = 2;                       // index of the current drive (C)
    bool cwd_on_drive = false;               // the current directory lies on a drive
    std::vector<std::string> cwd_components;  // host names below its root
    std::string cwd_dos;                      // as the system reports it
    std::map<std::string, DirListing> listings;

    // The listing of dir: the one this run already holds, unless fresh is
    // asked for and the directory has changed since it was read; was_read
    // tells whether the directory was read just now.  So a name that is
    // not there costs one stat of its directory, and a file made during
    // the run is still found.
    const DirListing& listing(const std::string& dir, bool fresh, bool& was_read) {
        auto it = listings.find(dir);
        was_read = it == listings.end();
        if (!was_read && fresh) {
            struct stat st;
            was_read = ::stat(dir.c_str(), &st) != 0 || !it->second.stamp.same(DirStamp::of(st));
        }
        if (!was_read) return it->second;
        DirListing l;
        if (DIR* d = ::opendir(dir.c_str())) {
            struct stat st;
            if (::fstat(::dirfd(d), &st) == 0) l.stamp = DirStamp::of(st);
            while (struct dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                l.names.push_back(n);
            }
            ::closedir(d);
        } else {
            l.error = errno;
        }
        std::sort(l.names.begin(), l.names.end());
        for (const std::string& n : l.names) l.by_upper.emplace(ascii_upper(n), n);
        return listings[dir] = std::move(l);
    }

    // Finds the entry of dir that the DOS component comp names; a short name
    // that several long names fit matches none, and those names go to
    // ambiguous when it is given.
    bool match(const std::string& dir, const std::string& comp, std::string& actual,
               std::vector<std::string>* ambiguous = nullptr) {
        // A listing already held answers for the names it has, the exact
        // name first, as the lstat below would.
        const auto held = listings.find(dir);
        if (held != listings.end()) {
            const DirListing& l = held->second;
            if (std::binary_search(l.names.begin(), l.names.end(), comp)) {
                actual = comp;
                return true;
            }
            const auto it = l.by_upper.find(ascii_upper(comp));
            if (it != l.by_upper.end()) {
                actual = it->second;
                return true;
            }
        }
        struct stat st;
        if (::lstat(host_join(dir, {comp}).c_str(), &st) == 0) {
            actual = comp;
            return true;
        }
        const std::string key = ascii_upper(comp);
        bool was_read = false;
        for (int pass = 0; pass < 2 && !(pass == 1 && was_read); ++pass) {
            // The first pass uses what this run has already read of the
            // directory; a miss there reads it afresh if it has changed.
            const DirListing& l = listing(dir, pass == 1, was_read);
            auto it = l.by_upper.find(key);
            if (it != l.by_upper.end()) {
                actual = it->second;
                return true;
            }
            std::string base, ext;
            if (parse_short_name(comp, base, ext)) {
                std::vector<std::string> fits;  // the long names the short name fits
                for (const std::string& n : l.names) {
                    std::string nstem, next;
                    split_ext(n, nstem, next);
                    if (ascii_upper(next) != ascii_upper(ext) || !needs_short_name(n)) continue;
                    std::string squashed;
                    for (char c : ascii_upper(nstem))
                        if (c != ' ' && c != '.') squashed += c;
                    if (squashed.compare(0, base.size(), base) == 0) fits.push_back(n);
                }
                if (fits.size() == 1) {
                    actual = fits.front();
                    return true;
                }
                if (fits.size() > 1 && ambiguous) *ambiguous = std::move(fits);
            }
        }
        return false;
    }

    // Resolves a DOS path to a host path.  With new_last, a last component
    // that matches no entry is kept as given (a file still to be created),
    // and a relative path is taken from the host's current directory when
    // that lies on no drive.
    bool resolve(const std::string& dos, std::string& host, bool new_last = false, OpenFailure* why = nullptr) {
        auto fail = [why](OpenFailure::Kind kind, std::string reason, std::string path) {
            if (why) *why = OpenFailure{kind, std::move(reason), std::move(path)};
            return false;
        };
        if (dos.empty() || dos.find('\0') != std::string::npos)
            return fail(OpenFailure::Kind::not_found, std::strerror(ENOENT), "");
        if (dos.size() > max_dos_path) return fail(OpenFailure::Kind::other, std::strerror(ENAMETOOLONG), "");
        std::string root;
        std::vector<std::string> comps;
        std::string rest;
        SharePath share;
        if (split_share_path(dos, share)) {
            if (share.server.empty() || share.share.empty())
                return fail(OpenFailure::Kind::no_drive, "a share path needs a server and a share", "");
            const std::string key = ascii_upper("\\\\" + share.server + "\\" + share.share);
            for (const auto& s : shares)
                if (s.first == key) root = s.second;
            if (root.empty()) return fail(OpenFailure::Kind::no_drive, key + " is not in KORVANE_DRIVES", "");
            rest = share.rest;
        } else if (dos.size() >= 2 && dos[1] == ':' && is_ascii_letter(dos[0])) {
            int d = ascii_upper(dos.substr(0, 1))[0] - 'A';
            root = drive_root[d];
            if (root.empty())
                return fail(OpenFailure::Kind::no_drive,
                            std::string("drive ") + static_cast<char>('A' + d) + ": is not in KORVANE_DRIVES", "");
            rest = dos.substr(2);
            if ((rest.empty() || !is_dos_separator(rest[0])) && d == cur_drive) comps = cwd_components;
        } else if (new_last && !cwd_on_drive && !is_dos_separator(dos[0]) && !cwd_real.empty()) {
            root = "/";
            rest = dos;
            comps = dos_components(cwd_real);
        } else {
            root = drive_root[cur_drive];
            if (root.empty())
                return fail(OpenFailure::Kind::no_drive,
                            std::string("drive ") + static_cast<char>('A' + cur_drive) + ": is not in KORVANE_DRIVES", "");
            rest = dos;
            if (!is_dos_separator(rest[0])) comps = cwd_components;
        }
        bool names_dir = rest.empty() || is_dos_separator(rest.back());
        std::vector<std::string> parts = dos_components(rest);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string& p = parts[i];
            names_dir = false;
            if (p == ".") {
                names_dir = true;
                continue;
            }
            if (p == "..") {
                if (!comps.empty()) comps.pop_back();
                names_dir = true;
                continue;
            }
            std::string actual;
            std::vector<std::string> several;
            if (!match(host_join(root, comps), p, actual, &several)) {
                if (!new_last || i + 1 != parts.size()) {
                    std::vector<std::string> all = comps;
                    all.insert(all.end(), parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
                    // A directory that cannot be read may hold the name
                    // all the same: that is no "not there".
                    const std::string dir = host_join(root, comps);
                    const auto held = listings.find(dir);
                    if (held != listings.end() && held->second.error != 0) {
                        const int e = held->second.error;
                        return fail(e == EACCES || e == EPERM ? OpenFailure::Kind::denied : OpenFailure::Kind::other,
                                    "unable to read the directory " + dir + ": " + std::strerror(e),
                                    host_join(root, all));
                    }
                    if (why) *why = no_match(p, several, host_join(root, all));
                    return false;
                }
                actual = p;
            }
            comps.push_back(actual);
        }
        if (!rest.empty() && is_dos_separator(rest.back())) names_dir = true;
        host = host_join(root, comps);
        if (names_dir) host += '/';
        return true;
    }
};

Host::Host() : impl(new HostImpl) {}
Host::~Host() = default;

void host_init(Host& host, std::FILE* err, bool c_is_root) {
    HostImpl& h = *host.impl;
    Guard guard = std::move(h.guard);
    h = HostImpl();
    h.guard = std::move(guard);
    if (c_is_root) h.drive_root[2] = "/";
    if (const char* env = std::getenv("KORVANE_DRIVES")) {
        std::string all = env;
        std::size_t start = 0;
        while (start <= all.size()) {
            std::size_t end = all.find(';', start);
            if (end == std::string::npos) end = all.size();
            std::string entry = all.substr(start, end - start);
            start = end + 1;
            if (entry.empty()) continue;
            std::size_t eq = entry.find('=');
            std::string key = eq == std::string::npos ? entry : entry.substr(0, eq);
            std::string dir = eq == std::string::npos ? "" : entry.substr(eq + 1);
            std::string real;
            bool ok = eq != std::string::npos && !dir.empty() && real_path(dir, real) &&
                      is_directory(real);
            bool letter = key.size() == 1 && is_ascii_letter(key[0]);
            std::vector<std::string> share = dos_components(key);
            bool is_share = key.size() > 2 && key[0] == '\\' && key[1] == '\\' &&
                            share.size() == 2 && key.find('/') == std::string::npos &&
                            key.back() != '\\' && key.find("\\\\", 1) == std::string::npos;
            if (!ok || (!letter && !is_share)) {
                std::fprintf(err, "korvane: ignoring KORVANE_DRIVES entry \"%s\"\n", escape_controls(entry).c_str());
                continue;
            }
            if (letter) {
                h.drive_root[ascii_upper(key)[0] - 'A'] = real;
            } else {
                std::string k = ascii_upper(key);
                bool replaced = false;
                for (auto& s : h.shares)
                    if (s.first == k) {
                        s.second = real;
                        replaced = true;
                    }
                if (!replaced) h.shares.emplace_back(k, real);
            }
            if (end == all.size()) break;
        }
    }
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) real_path(buf, h.cwd_real);
    std::size_t best = 0;
    bool found = false;
    for (int d = 0; d < drive_letters; ++d) {
        if (h.drive_root[d].empty()) continue;
        std::vector<std::string> rest;
        if (h.cwd_real.empty() || !below(h.drive_root[d], h.cwd_real, rest)) continue;
        std::size_t len = h.drive_root[d].size();
        if (!found || len > best) {
            found = true;
            best = len;
            h.cur_drive = d;
            h.cwd_components = rest;
        }
    }
    h.cwd_on_drive = found;
    if (!found) {
        h.cur_drive = 2;
        h.cwd_components.clear();
    }
    h.cwd_dos.clear();
    for (const std::string& c : h.cwd_components) {
        if (!h.cwd_dos.empty()) h.cwd_dos += '\\';
        h.cwd_dos += ascii_upper(c);
    }
}

std::string current_drive(Host& host) {
    return std::string(1, static_cast<char>('A' + host.impl->cur_drive));
}

bool drive_current_dir(Host& host, const std::string& drive, std::string& dir) {
    HostImpl& h = *host.impl;
    if (drive.size() == 1 && is_ascii_letter(drive[0])) {
        int d = ascii_upper(drive)[0] - 'A';
        if (h.drive_root[d].empty()) return false;
        dir = d == h.cur_drive ? h.cwd_dos : "";
        return true;
    }
    const std::string key = ascii_upper(drive);
    for (const auto& s : h.shares)
        if (s.first == key) {
            dir.clear();
            return true;
        }
    return false;
}

std::string file_text_to_path(const std::string& text) { return text; }

namespace {

// The Windows code pages whose iconv name is not "CP" and the number.
struct IconvName {
    int codepage;
    const char* name;
};
constexpr IconvName iconv_names[] = {
    {10000, "MACINTOSH"},   {20127, "ANSI_X3.4-1968"}, {20866, "KOI8-R"},      {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},     {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},     {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},  {28603, "ISO-8859-13"},    {28605, "ISO-8859-15"}, {54936, "GB18030"},
    {65001, "UTF-8"},
};

const iconv_t no_converter = reinterpret_cast<iconv_t>(-1);

// glibc's iconv, one descriptor for each code page asked for, kept open
// for the run.
class IconvCodepages final : public HostCodepages {
public:
    IconvCodepages() = default;
    IconvCodepages(const IconvCodepages&) = delete;
    IconvCodepages& operator=(const IconvCodepages&) = delete;
    ~IconvCodepages() override {
        for (const auto& c : open_)
            if (c.second != no_converter) ::iconv_close(c.second);
    }

    bool converts(int codepage) override { return converter(codepage) != no_converter; }

    bool convert(std::string_view bytes, int codepage, std::string& utf8) override {
        const iconv_t cd = converter(codepage);
        if (cd == no_converter) return false;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        const std::size_t kept = utf8.size();
        char buf[1024];
        char* in = const_cast<char*>(bytes.data());  // iconv's type; it only reads the input
        std::size_t left = bytes.size();
        for (bool flushed = false; !flushed;) {
            char* out = buf;
            std::size_t room = sizeof buf;
            // Once the bytes are through, the return to the initial shift state.
            flushed = left == 0;
            const std::size_t r = flushed ? ::iconv(cd, nullptr, nullptr, &out, &room)
                                          : ::iconv(cd, &in, &left, &out, &room);
            utf8.append(buf, static_cast<std::size_t>(out - buf));
            if (r == static_cast<std::size_t>(-1) && !(errno == E2BIG && out != buf)) {
                // EILSEQ or EINVAL: some byte does not convert (glibc may
                // have passed over the bytes by then).
                utf8.resize(kept);
                return false;
            }
            if (r == static_cast<std::size_t>(-1)) flushed = false;
        }
        return true;
    }

private:
    iconv_t converter(int codepage) {
        const auto known = open_.find(codepage);
        if (known != open_.end()) return known->second;
        std::string name = "CP" + std::to_string(codepage);
        for (const IconvName& n : iconv_names)
            if (n.codepage == codepage) name = n.name;
        const iconv_t cd = codepage > 0 ? ::iconv_open("UTF-8", name.c_str()) : no_converter;
        open_.emplace(codepage, cd);
        return cd;
    }

    std::map<int, iconv_t> open_;
};

}  // namespace

std::unique_ptr<HostCodepages> host_codepages() { return std::make_unique<IconvCodepages>(); }

bool arg_is_switch(const char* arg) {
    if (arg[0] == '-') return true;
    // "/" followed by at most one character stays a switch ("/?", "/Q", and
    // "//", which names no share); anything longer is a host path.
    return arg[0] == '/' && (arg[1] == '\0' || arg[2] == '\0');
}

namespace {
bool dos_of_real(HostImpl& h, const std::string& real, const std::vector<std::string>& tail, bool slash,
                 std::string& dos);
}  // namespace

bool host_arg_to_dos(Host& host, const std::string& arg, std::string& dos, bool& usable) {
    if (arg.size() < 2 || arg[0] != '/' || arg[1] == '/' || arg_is_switch(arg.c_str()))
        return false;
    HostImpl& h = *host.impl;
    usable = false;
    dos = arg;
    // Only the leading part that is an existing directory goes through
    // realpath; what follows keeps the name it was given, so that a lock file
    // reached through a symbolic link is reported and searched beside under
    // that name, as a DOS path to it would be.
    std::vector<std::string> parts;
    for (std::size_t pos = 0; pos < arg.size();) {
        std::size_t end = arg.find('/', pos);
        if (end == std::string::npos) end = arg.size();
        if (end > pos) parts.push_back(arg.substr(pos, end - pos));
        pos = end + 1;
    }
    std::size_t keep = parts.size();
    std::string real;
    for (;; --keep) {
        std::string prefix = "/";
        for (std::size_t i = 0; i < keep; ++i) prefix += (i ? "/" : "") + parts[i];
        if (real_path(prefix, real) && is_directory(real)) break;
        if (keep == 0) return true;
    }
    std::vector<std::string> tail(parts.begin() + static_cast<std::ptrdiff_t>(keep), parts.end());
    usable = dos_of_real(h, real, tail, !tail.empty() && arg.back() == '/', dos);
    return true;
}

bool dos_of_real_dir(Host& host, const std::string& real_dir, const std::string& name, std::string& dos_path) {
    std::string dos;
    if (!dos_of_real(*host.impl, real_dir, {name}, false, dos)) return false;
    dos_path = std::move(dos);
    return true;
}

namespace {

// The DOS form of the host directory real (as the system resolves it) and
// the names of tail below it, through the drive whose root covers the most
// of it; false when no drive covers it.  With slash, the form says "a
// directory" at its end.
bool dos_of_real(HostImpl& h, const std::string& real, const std::vector<std::string>& tail, bool slash,
                 std::string& dos) {
    int best_drive = -1;
    std::size_t best = 0;
    std::vector<std::string> best_rest;
    for (int d = 0; d < drive_letters; ++d) {
        std::vector<std::string> rest;
        if (h.drive_root[d].empty() || !below(h.drive_root[d], real, rest)) continue;
        if (best_drive < 0 || h.drive_root[d].size() > best) {
            best_drive = d;
            best = h.drive_root[d].size();
            best_rest = rest;
        }
    }
    if (best_drive < 0) return false;
    best_rest.insert(best_rest.end(), tail.begin(), tail.end());
    dos = std::string(1, static_cast<char>('A' + best_drive)) + ":";
    if (best_rest.empty()) dos += '\\';
    for (const std::string& c : best_rest) dos += "\\" + c;
    // A closing "/" still says "a directory" in the DOS form.
    if (slash) dos += '\\';
    return true;
}

}  // namespace

namespace {

OpenFailure::Kind kind_of_errno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR: return OpenFailure::Kind::not_found;
        case EACCES:
        case EPERM: return OpenFailure::Kind::denied;
        default: return OpenFailure::Kind::other;
    }
}

bool set_failure(OpenFailure* why, const OpenFailure& f) {
    if (why) *why = f;
    return false;
}

bool type_failure(OpenFailure* why, const struct stat& st, const std::string& path) {
    if (S_ISDIR(st.st_mode)) return set_failure(why, {OpenFailure::Kind::directory, "it is a directory", path});
    return set_failure(why, {OpenFailure::Kind::not_regular, "it is not a regular file", path});
}

// Opens the entry name of the directory at (AT_FDCWD: name is a path);
// path is its host path, for messages.
FileHandle open_host_at(HostImpl& h, int at, const char* name, const std::string& path, OpenFailure* why) {
    // The type is checked before the open, so that no device or FIFO is ever
    // opened, and again after it, on what was opened.  O_NONBLOCK only for
    // the open itself, so that a FIFO put in place in between never hangs us.
    if (before_input_open) before_input_open(path);
    struct stat st;
    if (::fstatat(at, name, &st, 0) != 0) {
        const int e = errno;
        set_failure(why, {kind_of_errno(e), std::strerror(e), path});
        return no_file;
    }
    if (!S_ISREG(st.st_mode)) {
        type_failure(why, st, path);
        return no_file;
    }
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = at == AT_FDCWD ? ::open(name, flags) : ::openat(at, name, flags);
    if (fd < 0) {
        const int e = errno;
        set_failure(why, {kind_of_errno(e), std::strerror(e), path});
        return no_file;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        type_failure(why, st, path);
        ::close(fd);
        return no_file;
    }
    // Of the status flags F_SETFL sets, the open asked for O_NONBLOCK alone.
    ::fcntl(fd, F_SETFL, 0);
    // Compared, as it is open, with every output the run writes.
    try {
        h.guard.input(file_id(st), path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

FileHandle open_host(HostImpl& h, const std::string& path, OpenFailure* why = nullptr) {
    return open_host_at(h, AT_FDCWD, path.c_str(), path, why);
}

}  // namespace

FileHandle open_dos(Host& host, const std::string& dos_path, std::string* host_dir, std::string* host_path,
                    OpenFailure* why) {
    std::string path;
    if (!host.impl->resolve(dos_path, path, false, why)) return no_file;
    if (!path.empty() && path.back() == '/') {
        // A path that names a directory: say what is there.
        path.pop_back();
        struct stat st;
        if (::stat(path.empty() ? "/" : path.c_str(), &st) == 0)
            type_failure(why, st, path);
        else
            set_failure(why, {kind_of_errno(errno), std::strerror(errno), path});
        return no_file;
    }
    FileHandle fd = open_host(*host.impl, path, why);
    if (fd != no_file && host_dir) {
        std::size_t slash = path.rfind('/');
        *host_dir = slash == 0 ? "/" : path.substr(0, slash);
    }
    if (fd != no_file && host_path) *host_path = path;
    return fd;
}

bool find_beside(Host& host, const std::string& host_dir, const std::string& name, std::string& host_path,
                 OpenFailure* why) {
    const OpenFailure bad_name{OpenFailure::Kind::not_found, "not a name of a file in the directory", ""};
    if (name.empty() || name.size() > max_dos_path) return set_failure(why, bad_name);
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return set_failure(why, bad_name);
    if (name == "." || name == "..") return set_failure(why, bad_name);
    std::string actual;
    std::vector<std::string> several;
    if (!host.impl->match(host_dir, name, actual, &several))
        return set_failure(why, no_match(name, several, host_join(host_dir, {name})));
    host_path = host_join(host_dir, {actual});
    return true;
}

FileHandle open_found(Host& host, const std::string& found, std::string* host_path, OpenFailure* why) {
    FileHandle fd = open_host(*host.impl, found, why);
    if (fd != no_file && host_path) *host_path = found;
    return fd;
}

FileHandle open_beside(Host& host, const std::string& host_dir, const std::string& name, std::string* host_path,
                       OpenFailure* why) {
    std::string path;
    if (!find_beside(host, host_dir, name, path, why)) return no_file;
    return open_found(host, path, host_path, why);
}

std::vector<std::string> names_beginning_with(Host& host, const std::string& host_dir, const std::string& prefix,
                                              const std::string& ext) {
    std::vector<std::string> names;
    if ((prefix + ext).find_first_of("/\\") != std::string::npos || (prefix + ext).find('\0') != std::string::npos)
        return names;
    const std::string want_prefix = ascii_upper(prefix), want_ext = ascii_upper(ext);
    bool was_read = false;
    // The listing this run holds, as current as the lookup of the exact name
    // that missed just before left it.
    for (const std::string& n : host.impl->listing(host_dir, false, was_read).names) {
        if (n.size() < want_prefix.size() + want_ext.size()) continue;
        const std::string upper = ascii_upper(n);
        if (upper.compare(0, want_prefix.size(), want_prefix) == 0 &&
            upper.compare(upper.size() - want_ext.size(), want_ext.size(), want_ext) == 0)
            names.push_back(n);
    }
    return names;  // the listing is sorted
}

namespace {

// Reads until count bytes are in, the end of the file, or an error; read_some
// reads at most n bytes to p, having already taken done bytes.
template <class ReadSome>
long long read_fully(void* buf, std::size_t count, ReadSome read_some) {
    std::size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < count) {
        const ssize_t n = read_some(p + done, count - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

}  // namespace

long long read_bytes(FileHandle f, void* buf, std::size_t count) {
    return read_fully(buf, count, [f](char* p, std::size_t n, std::size_t) { return ::read(f, p, n); });
}

long long read_at(FileHandle f, std::int64_t pos, void* buf, std::size_t count) {
    if (pos < 0) return unreachable_position;
    return read_fully(buf, count, [f, pos](char* p, std::size_t n, std::size_t done) {
        return ::pread(f, p, n, static_cast<off_t>(pos) + static_cast<off_t>(done));
    });
}

bool seek_to(FileHandle f, std::int64_t pos) {
    return pos >= 0 && ::lseek(f, static_cast<off_t>(pos), SEEK_SET) >= 0;
}

bool seek_by(FileHandle f, std::int64_t delta) {
    return ::lseek(f, static_cast<off_t>(delta), SEEK_CUR) >= 0;
}

std::int64_t file_length(FileHandle f) {
    struct stat st;
    if (::fstat(f, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

void close_file(FileHandle f) {
    if (f != no_file) ::close(f);
}

bool same_file(FileHandle f, const std::string& path) {
    struct stat a, b;
    return ::fstat(f, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::string describe_failure(const std::string& dos_path, const OpenFailure& why) {
    std::string s = dos_path;
    if (!why.host_path.empty() && why.host_path != dos_path) s += " (" + why.host_path + ")";
    return s + ": " + why.reason;
}

bool is_terminal(std::FILE* stream) {
    const int fd = ::fileno(stream);
    return fd >= 0 && ::isatty(fd) == 1;
}

bool wait_until_writable(std::FILE* stream, int e) {
    if (e != EAGAIN && e != EWOULDBLOCK) return false;
    const int fd = ::fileno(stream);
    if (fd < 0) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    for (;;) {
        const int n = ::poll(&p, 1, -1);
        // A reader that has gone (POLLERR, POLLHUP) is for the next write to tell.
        if (n > 0) return (p.revents & POLLNVAL) == 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

namespace {

std::string last_component(const std::string& path) {
    std::size_t sep = path.find_last_of("\\/");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

// The absolute name /proc gives an open descriptor, where that name is still
// this file's (st, its own status); empty when /proc does not say or the
// name now belongs to another file.
std::string name_while_same(int fd, const struct stat& st) {
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/') return std::string();
    std::string name(buf.data(), static_cast<std::size_t>(n));
    struct stat now;
    if (::stat(name.c_str(), &now) != 0 || file_id(now) != file_id(st)) return std::string();
    return name;
}

// The name the open file has now, symbolic links followed: from /proc where
// it is mounted, else from the path it was opened by.
std::string final_name(int fd, const std::string& path) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n > 0 && static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    std::string real;
    return real_path(path, real) ? real : path;
}

}  // namespace

InputOpenHook before_input_open = nullptr;

void guard_stream(Host& host, std::FILE* stream, const std::string& name) {
    struct stat st;
    const int fd = stream ? ::fileno(stream) : -1;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) host.impl->guard.output(file_id(st), name);
}

void guard_path(Host& host, const std::string& host_path, const std::string& name) {
    struct stat st;
    if (::stat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) host.impl->guard.output(file_id(st), name);
}

void forget_inputs(Host& host) { host.impl->guard.inputs.clear(); }

void guard_input_file(Host& host, const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string real;
    host.impl->guard.input(file_id(st), real_path(path, real) ? real : path, true);
}

std::string refused_output(const Host& host) { return host.impl->guard.refused; }

std::string error_refusal(const Host& host) {
    return host.impl->guard.error_refused ? host.impl->guard.refusal : std::string();
}

bool output_host_path(Host& host, const std::string& arg, std::string& path) {
    if (arg.empty() || arg.find('\0') != std::string::npos) return false;
    std::string dos = arg;
    bool usable = true;
    if (host_arg_to_dos(host, arg, dos, usable) && !usable) {
        path = arg;
        return true;
    }
    return host.impl->resolve(dos, path, true);
}

struct HeldImpl {
    std::FILE* out = nullptr;   // standard output: the stream it goes to
    int target = -1;            // the report file, when it was there
    std::string create_path;    // the report file to create, when it was not
    std::string name;           // the output, as messages name it
    int spool = -1;             // the temporary file that holds it
    bool bounded = false;       // held elsewhere: at most held_limit bytes
    bool in_memory = false;     // no temporary file could be had: held here
    std::string memory;
    bool over = false;          // more was written than that
    std::int64_t written = 0;

    ~HeldImpl() {
        if (spool >= 0) ::close(spool);
        if (target >= 0) ::close(target);
    }
};

HeldOutput::HeldOutput() = default;
HeldOutput::~HeldOutput() {
    if (stream) std::fclose(stream);
}
bool HeldOutput::over_limit() const { return impl && impl->over; }

namespace {

std::string directory_part(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Writes all of n bytes; false, with errno, when that fails.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// An unlinked temporary file in dir, where the file system allows one
// (never with a name, or only for the moment between its creation and its
// removal); -1 when it does not.
int unlinked_file_in(const std::string& dir) {
#ifdef O_TMPFILE
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    const std::string tmpl = join_host(dir, ".korvane-held-XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int made = ::mkstemp(name.data());
    if (made < 0) return -1;
    if (::unlink(name.data()) != 0) {
        ::close(made);
        ::unlink(name.data());
        return -1;
    }
    ::fcntl(made, F_SETFD, FD_CLOEXEC);
    return made;
}

#ifdef __GLIBC__
ssize_t held_write(void* cookie, const char* buf, std::size_t n) {
    HeldImpl& h = *static_cast<HeldImpl*>(cookie);
    if (h.bounded && h.written + static_cast<std::int64_t>(n) > held_limit) {
        h.over = true;
        errno = EFBIG;
        return 0;
    }
    if (h.in_memory)
        h.memory.append(buf, n);
    else if (!write_all(h.spool, buf, n))
        return 0;
    h.written += static_cast<std::int64_t>(n);
    return static_cast<ssize_t>(n);
}
#endif

// Makes the temporary file that holds an output whose file lies in dir
// (empty: unknown), and the stream that writes to it.
bool make_spool(const std::string& dir, HeldOutput& held, std::string& reason) {
    HeldImpl& h = *held.impl;
    h.spool = dir.empty() ? -1 : unlinked_file_in(dir);
    if (h.spool < 0) {
        const char* tmp = std::getenv("TMPDIR");
        h.spool = unlinked_file_in(tmp && *tmp ? tmp : "/tmp");
        h.bounded = true;
    }
#ifdef __GLIBC__
    // Nowhere to make one: held in memory, to the same bound.
    if (h.spool < 0) h.in_memory = true;
#endif
    if (h.spool < 0 && !h.in_memory) {
        reason = std::string("no temporary file to hold it in: ") + std::strerror(errno);
        return false;
    }
#ifdef __GLIBC__
    cookie_io_functions_t io{};
    io.write = held_write;
    held.stream = ::fopencookie(&h, "w", io);
#else
    // Without a stream of our own the limit is not kept: the file is
    // written as it is.
    const int dup = ::dup(h.spool);
    held.stream = dup < 0 ? nullptr : ::fdopen(dup, "w");
    if (!held.stream && dup >= 0) ::close(dup);
#endif
    if (!held.stream) {
        reason = std::strerror(errno);
        return false;
    }
    // The printers hand the stream whole buffers of their own.
    std::setvbuf(held.stream, nullptr, _IONBF, 0);
    return true;
}

// The path a symbolic link leads to at its end, when that is not there:
// the directory it would be created in resolved, the name kept.  False
// when the chain is too long or the directory is not there.
bool final_target(const std::string& path, std::string& final) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            std::string dir;
            if (!real_path(directory_part(p), dir)) return false;
            const std::size_t slash = p.rfind('/');
            final = join_host(dir, slash == std::string::npos ? p : p.substr(slash + 1));
            return true;
        }
        std::vector<char> buf(PATH_MAX + 1);
        const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return false;
        const std::string to(buf.data(), static_cast<std::size_t>(n));
        p = to[0] == '/' ? to : join_host(directory_part(p), to);
    }
    errno = ELOOP;
    return false;
}

}  // namespace

std::FILE* open_report(Host& host, const std::string& arg, ReportNameRefused refused, HeldOutput& held,
                       std::string& reason) {
    reason.clear();
    if (arg.empty() || arg.find('\0') != std::string::npos) return nullptr;
    // The host path the report goes to.
    std::string path;
    if (!output_host_path(host, arg, path)) {
        reason = std::strerror(ENOENT);
        return nullptr;
    }
    // A refused name is never opened, whether the file exists or not.
    if (refused(last_component(arg)) || refused(last_component(path))) return nullptr;

    // Opened without emptying it and without waiting (a FIFO without a
    // reader fails at once); nothing is created now.
    const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const std::string name = "report file " + arg;
    held.impl.reset(new HeldImpl);
    HeldImpl& h = *held.impl;
    h.name = name;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        // Nothing there, or a symbolic link to nothing: judged by the name
        // and the directory of the file it would create.
        std::string final;
        if (!final_target(path, final)) {
            reason = std::strerror(errno);
            return nullptr;
        }
        if (refused(last_component(final))) return nullptr;
        h.create_path = final;
        if (!make_spool(directory_part(final), held, reason)) return nullptr;
        return held.stream;
    }
    if (fd < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }

    // Judged on the file that was opened.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (S_ISREG(st.st_mode)) {
        const std::string final = final_name(fd, path);
        if (st.st_nlink > 1 || refused(last_component(final))) {
            ::close(fd);
            return nullptr;
        }
        h.target = fd;
        host.impl->guard.output(file_id(st), name);
        if (!make_spool(directory_part(final), held, reason)) return nullptr;
        return held.stream;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    held.impl.reset();
    std::FILE* f = ::fdopen(fd, "w");
    if (!f) {
        reason = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // The report's printer hands the stream whole buffers of its own: the
    // stream needs none, and each goes out in one write.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

bool hold_stream(Host& host, std::FILE* out, ReportNameRefused refused, HeldOutput& held, std::string& reason) {
    const int fd = ::fileno(out);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    // Its name, where /proc tells it and it is still this file's.
    const std::string final = name_while_same(fd, st);
    if (!final.empty() && refused(last_component(final)))
        refuse_output("korvane: refusing to write standard output: it is " + final + ", a Paradox file's name");
    host.impl->guard.output(file_id(st), "standard output");
    held.impl.reset(new HeldImpl);
    held.impl->out = out;
    held.impl->name = "standard output";
    return make_spool(final.empty() ? std::string() : directory_part(final), held, reason);
}

bool commit_held(Host& host, HeldOutput& held, std::string& reason) {
    if (!held.stream) return true;
    HeldImpl& h = *held.impl;
    const bool flushed = std::fflush(held.stream) == 0 && !std::ferror(held.stream);
    int e = errno;
    std::fclose(held.stream);
    held.stream = nullptr;
    if (h.over) {
        reason = "more than " + std::to_string(held_limit / (1024 * 1024)) +
                 " MiB to hold until every input has been read, and no temporary file could be made beside it";
        if (h.in_memory) reason += " or in the temporary directory";
        return false;
    }
    if (!flushed) {
        reason = std::strerror(e ? e : EIO);
        return false;
    }
    int to = h.target;
    if (!h.out && to < 0) {
        // Created only now; a file made there meanwhile is judged as one
        // that was there at the start.
        to = ::open(h.create_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (to < 0 && errno == EEXIST) {
            to = ::open(h.create_path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat st;
            if (to >= 0 && (::fstat(to, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1 ||
                            host.impl->guard.input_named(file_id(st)) != nullptr)) {
                ::close(to);
                reason = "it was made meanwhile, as another file's name";
                return false;
            }
        }
        if (to < 0) {
            reason = std::strerror(errno);
            return false;
        }
        h.target = to;
    }
    if (to >= 0 && ::ftruncate(to, 0) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (h.out) std::fflush(h.out);
    const auto put = [&](const char* data, std::size_t n) {
        return h.out ? std::fwrite(data, 1, n, h.out) == n : write_all(to, data, n);
    };
    if (h.in_memory) {
        // Held in memory: written from there, in one piece.
        if (!h.memory.empty() && !put(h.memory.data(), h.memory.size())) {
            reason = std::strerror(errno);
            return false;
        }
    } else {
        std::vector<char> buf(64 * 1024);
        for (std::int64_t pos = 0;;) {
            const long long got = read_at(h.spool, pos, buf.data(), buf.size());
            if (got < 0) {
                reason = std::strerror(errno);
                return false;
            }
            if (got == 0) break;
            if (!put(buf.data(), static_cast<std::size_t>(got))) {
                reason = std::strerror(errno);
                return false;
            }
            pos += got;
        }
    }
    if (h.out && std::fflush(h.out) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (to >= 0) {
        h.target = -1;
        if (::close(to) != 0) {
            reason = std::strerror(errno);
            return false;
        }
    }
    held.impl.reset();
    return true;
}

struct ErrorImpl {
    std::FILE* to = nullptr;     // standard error itself
    bool holding = false;        // what is written waits in held
    bool dropped = false;        // nothing more goes to it
    const SharedFlag* met = nullptr;  // the guard's word that it is an input
    const char* priority = nullptr;  // given to a line that has none
    bool line_start = true;
    std::string held;
};

ErrorStream::ErrorStream() = default;
ErrorStream::~ErrorStream() {
    if (stream && stream != (impl ? impl->to : nullptr)) std::fclose(stream);
}

namespace {

#ifdef __GLIBC__
// A line that begins "<N>" has its priority already.
bool has_priority(const char* p, std::size_t n) {
    return n >= 3 && p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>';
}

ssize_t error_write(void* cookie, const char* buf, std::size_t n) {
    ErrorImpl& e = *static_cast<ErrorImpl*>(cookie);
    if (e.dropped || (e.met && *e.met)) return static_cast<ssize_t>(n);
    std::string text;
    const std::string* out = nullptr;
    if (e.priority) {
        for (std::size_t i = 0; i < n;) {
            const void* nl = std::memchr(buf + i, '\n', n - i);
            const std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - (buf + i)) + 1 : n - i;
            if (e.line_start && !has_priority(buf + i, len)) text += e.priority;
            text.append(buf + i, len);
            e.line_start = buf[i + len - 1] == '\n';
            i += len;
        }
        out = &text;
    }
    const char* p = out ? out->data() : buf;
    const std::size_t len = out ? out->size() : n;
    if (e.holding) {
        // Past the bound the rest is lost, never the run.
        if (static_cast<std::int64_t>(e.held.size() + len) <= held_limit) e.held.append(p, len);
    } else {
        std::fwrite(p, 1, len, e.to);
        std::fflush(e.to);
    }
    return static_cast<ssize_t>(n);
}
#endif

}  // namespace

std::FILE* open_error_stream(Host& host, std::FILE* err, ReportNameRefused refused, ErrorStream& es) {
    es.impl.reset(new ErrorImpl);
    ErrorImpl& e = *es.impl;
    e.to = err;
    e.met = &host.impl->guard.error_refused;
    es.stream = err;
    const int fd = err ? ::fileno(err) : -1;
    struct stat st;
    const bool file = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
#ifdef __GLIBC__
    cookie_io_functions_t io{};
    io.write = error_write;
    if (std::FILE* f = ::fopencookie(&e, "w", io)) {
        std::setvbuf(f, nullptr, _IOLBF, 0);
        es.stream = f;
        e.holding = file;
    }
#endif
    if (!file) return es.stream;
    const std::string final = name_while_same(fd, st);
    if (!final.empty() && refused(last_component(final))) {
        // Nothing ever goes to it; the caller ends the run once it knows
        // where the reason goes.
        e.dropped = true;
        Guard& g = host.impl->guard;
        g.refusal = "korvane: refusing to write standard error: it is " + final + ", a Paradox file's name";
        g.refused = "standard error";
        g.error_refused = true;
        return es.stream;
    }
    host.impl->guard.output(file_id(st), "standard error");
    host.impl->guard.compared = [&es] { release_error(es); };
    return es.stream;
}

void error_priority(ErrorStream& es, const char* priority) {
    if (es.impl) es.impl->priority = priority;
}

void release_error(ErrorStream& es) {
    if (!es.impl) return;
    ErrorImpl& e = *es.impl;
    // Another thread may be writing a line meanwhile (a server's scan).
    if (es.stream) ::flockfile(es.stream);
    if (es.stream) std::fflush(es.stream);
    if (e.holding && !e.dropped && !(e.met && *e.met)) {
        std::fwrite(e.held.data(), 1, e.held.size(), e.to);
        std::fflush(e.to);
    }
    e.holding = false;
    std::string().swap(e.held);
    if (es.stream) ::funlockfile(es.stream);
}

void inputs_compared(Host& host) {
    if (host.impl->guard.compared) host.impl->guard.compared();
}

void drop_error(ErrorStream& es) {
    if (!es.impl) return;
    if (es.stream) std::fflush(es.stream);
    es.impl->dropped = true;
    std::string().swap(es.impl->held);
}

bool open_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor, so this one.
        const int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n < 0) return false;
        if (n != fd) {
            const bool moved = ::dup2(n, fd) == fd;
            ::close(n);
            if (!moved) return false;
        }
    }
    return true;
}

// ---- Scanning directory trees -------------------------------------------

namespace {

FileId id_of(const struct stat& st) {
    FileId id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    id.index = static_cast<std::uint64_t>(st.st_ino);
    return id;
}

EntryType type_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::directory;
    if (S_ISREG(mode)) return EntryType::regular;
    if (S_ISLNK(mode)) return EntryType::symlink;
    return EntryType::other;
}

EntryType type_of_dirent(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR: return EntryType::directory;
        case DT_REG: return EntryType::regular;
        case DT_LNK: return EntryType::symlink;
        case DT_UNKNOWN: return EntryType::unknown;
        default: return EntryType::other;
    }
}

}  // namespace

bool open_dir_at(DirHandle parent, const std::string& name, const std::string& path, bool through_link,
                 DirHandle& dir, FileId& id, std::string& reason) {
    dir = no_dir;
    int flags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
    if (!through_link) flags |= O_NOFOLLOW;
    const int fd = parent == no_dir ? ::open(path.c_str(), flags) : ::openat(parent, name.c_str(), flags);
    if (fd < 0) {
        // A link put where the directory was is not followed: said as what it is.
        reason = std::strerror(errno == ELOOP && !through_link ? ENOTDIR : errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        return false;
    }
    id = id_of(st);
    dir = fd;
    return true;
}

namespace {

// One entry of a directory as the system lists it.
void add_entry(int dir, const char* n, unsigned char d_type, std::vector<DirEntry>& entries) {
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) return;
    entries.emplace_back();
    DirEntry& entry = entries.back();
    entry.name = n;
    entry.type = type_of_dirent(d_type);
    if (entry.type == EntryType::unknown) {
        // A file system that leaves the type out: ask for it.
        struct stat est;
        if (::fstatat(dir, n, &est, AT_SYMLINK_NOFOLLOW) == 0) entry.type = type_of_mode(est.st_mode);
    }
}

}  // namespace

bool read_dir(DirHandle dir, const std::string&, std::vector<DirEntry>& entries, std::string& reason) {
    entries.clear();
#ifdef __linux__
    // The entries straight from the descriptor, which stays open for the
    // names in it to be opened relative to it.
    struct Entry64 {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buf[dir_read_bytes];
    for (;;) {
        const long n = static_cast<long>(::getdents64(dir, buf, sizeof buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const Entry64*>(buf + at);
            if (e->reclen == 0 || at + e->reclen > n) {
                reason = std::strerror(EIO);
                return false;
            }
            add_entry(dir, e->name, e->type, entries);
            at += e->reclen;
        }
    }
#else
    // Elsewhere through a second descriptor that the listing takes.
    const int fd = ::dup(dir);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) {
        reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) {
                reason = std::strerror(errno);
                ok = false;
            }
            break;
        }
        add_entry(dir, e->d_name, e->d_type, entries);
    }
    ::closedir(d);
    return ok;
#endif
}

DirHandle open_parent_of(DirHandle dir, const FileId& want) {
    const int fd = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return no_dir;
    struct stat st;
    if (::fstat(fd, &st) != 0 || id_of(st) != want) {
        ::close(fd);
        return no_dir;
    }
    return fd;
}

void close_dir(DirHandle dir) {
    if (dir != no_dir) ::close(dir);
}

bool stat_at(DirHandle dir, const std::string& name, const std::string&, EntryType& type, FileId& id,
             std::string& reason) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, 0) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    type = type_of_mode(st.st_mode);
    id = id_of(st);
    return true;
}

FileHandle open_found_at(Host& host, DirHandle dir, const std::string& name, const std::string& path,
                         OpenFailure* why) {
    return open_host_at(*host.impl, dir, name.c_str(), path, why);
}

bool stat_path(const std::string& path, EntryType& type, FileId& id, std::string& reason) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    type = type_of_mode(st.st_mode);
    id = id_of(st);
    return true;
}

std::string join_host(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

void append_host(std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    dir += name;
}

bool absolute_host_path(const std::string& path, std::string& out) { return real_path(path, out); }

Resolution resolve_dos(Host& host, const std::string& dos_path, std::string& host_path) {
    HostImpl& h = *host.impl;
    if (dos_path.empty()) return Resolution::not_found;
    std::string found;
    OpenFailure why;
    if (!h.resolve(dos_path, found, false, &why))
        return why.kind == OpenFailure::Kind::no_drive ? Resolution::no_drive : Resolution::not_found;
    while (found.size() > 1 && found.back() == '/') found.pop_back();
    struct stat st;
    if (::stat(found.c_str(), &st) != 0) return Resolution::not_found;
    host_path = found;
    return Resolution::found;
}

bool dos_of_host(Host& host, const std::string& host_path, std::string& dos_path) {
    bool usable = false;
    if (!host_arg_to_dos(host, host_path, dos_path, usable)) return false;
    return usable;
}

bool has_other_name(const std::string& path, std::string* what) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode) && st.st_nlink <= 1) return false;
    if (what) {
        if (S_ISDIR(st.st_mode))
            *what = "it is a directory";
        else if (S_ISFIFO(st.st_mode))
            *what = "it is a FIFO";
        else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            *what = "it is a device";
        else if (S_ISSOCK(st.st_mode))
            *what = "it is a socket";
        else
            *what = "it is another file's second name";
    }
    return true;
}

bool create_beside(const std::string& target, TemporaryFile& tmp, std::string& reason) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string tmpl = join_host(dir, "." + base + ".XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    tmp.path = name.data();
    tmp.stream = ::fdopen(fd, "wb");
    if (!tmp.stream) {
        reason = std::strerror(errno);
        ::close(fd);
        ::unlink(tmp.path.c_str());
        return false;
    }
    return true;
}

bool commit_temporary(TemporaryFile& tmp, const std::string& target, std::string& reason) {
    int e = 0;
    if (std::fflush(tmp.stream) != 0 || std::ferror(tmp.stream)) e = errno ? errno : EIO;
    const int fd = ::fileno(tmp.stream);
    // Readable by the collector, which usually runs as another user.  The
    // rename is what makes it whole for a reader; no flush to the disk is
    // waited for (a file rewritten every few seconds outlives no crash).
    if (e == 0 && ::fchmod(fd, 0644) != 0) e = errno;
    if (std::fclose(tmp.stream) != 0 && e == 0) e = errno;
    tmp.stream = nullptr;
    if (e == 0 && ::rename(tmp.path.c_str(), target.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(tmp.path.c_str());
        reason = std::strerror(e);
        return false;
    }
    return true;
}

bool read_small_file(const std::string& path, std::size_t limit, std::string& bytes, std::string& reason) {
    // O_NONBLOCK: a FIFO opens at once, and is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok)
        reason = std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) {
        reason = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
        ok = false;
    }
    bytes.clear();
    // Room for what the file holds now (a list of paths, a saved document
    // of many MiB), so that it is read without copies as it grows.
    if (ok && st.st_size > 0) bytes.reserve(std::min(static_cast<std::size_t>(st.st_size), limit) + 1);
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (bytes.size() + static_cast<std::size_t>(n) > limit) {
            reason = "it holds more than " + std::to_string(limit) + " bytes";
            ok = false;
        } else {
            bytes.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

double monotonic_seconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace platform
}  // namespace korvane

// ---- The server's evidence ----------------------------------------------

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace korvane {
namespace platform {

bool modification_time(const std::string& path, std::int64_t& seconds) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    seconds = static_cast<std::int64_t>(st.st_mtime);
    return true;
}

namespace {

double now_ms() { return monotonic_seconds() * 1000.0; }

// The program a name runs, as the shell finds it on PATH (a name with a
// slash is taken as it is); false when no executable regular file is there.
bool find_program(const std::string& name, std::string& found) {
    if (name.find('/') != std::string::npos) {
        found = name;
        return ::access(name.c_str(), X_OK) == 0;
    }
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = end == start ? "." : path.substr(start, end - start);
        start = end + 1;
        const std::string candidate = dir + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            found = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace

void run_program(const std::vector<std::string>& argv, std::size_t max_out, int timeout_ms, ProgramRun& run) {
    run = ProgramRun();
    std::string program;
    if (argv.empty() || !find_program(argv[0], program)) {
        run.reason = "not found on PATH";
        return;
    }
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        run.reason = std::strerror(errno);
        return;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        run.reason = std::strerror(errno);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // A process group of its own, led by the program: what it starts is
    // ended with it at the limit.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        run.reason = spawned == ENOENT ? std::string("not found on PATH") : std::strerror(spawned);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return;
    }
    run.started = true;
    const double deadline = now_ms() + timeout_ms;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    bool open_out = true, open_err = true;
    char buf[65536];
    while ((open_out || open_err) && !run.too_large) {
        const double left = deadline - now_ms();
        if (left <= 0) {
            run.timed_out = true;
            break;
        }
        fds[0].fd = open_out ? out_pipe[0] : -1;
        fds[1].fd = open_err ? err_pipe[0] : -1;
        const int n = ::poll(fds, 2, static_cast<int>(left) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                (i == 0 ? open_out : open_err) = false;
                continue;
            }
            const std::size_t g = static_cast<std::size_t>(got);
            if (i == 0) {
                if (run.out.size() + g > max_out) {
                    run.too_large = true;
                    break;
                }
                run.out.append(buf, g);
            } else if (run.err.size() < program_err_bytes) {
                run.err.append(buf, std::min(g, program_err_bytes - run.err.size()));
            }
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // The program is waited for without being reaped first: while it is
    // there, even ended, its id is its group's and no other process's.
    const auto end_group = [pid] { ::kill(-pid, SIGKILL); };
    if (run.timed_out || run.too_large) end_group();
    // The program closed its output; it is given the rest of its time to end.
    while (true) {
        siginfo_t info;
        info.si_pid = 0;
        const int flags = WEXITED | WNOWAIT | (run.timed_out || run.too_large ? 0 : WNOHANG);
        const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
        if (r == 0 && info.si_pid == pid) break;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            end_group();
            return;
        }
        if (now_ms() > deadline) {
            run.timed_out = true;
            end_group();
            continue;
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    // A program run for its output leaves nothing behind: what is left of
    // its group (a child that closed its output and lives on) ends too,
    // then the program is reaped.
    end_group();
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return;
    }
    if (WIFEXITED(wstatus)) {
        run.exited = !run.timed_out && !run.too_large;
        run.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        run.signal = WTERMSIG(wstatus);
    }
}

namespace {

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The options of the /proc that this run sees that hide processes.
std::string proc_hiding() {
    std::string bytes, reason;
    if (!read_small_file("/proc/self/mountinfo", 4 * 1024 * 1024, bytes, reason)) return "";
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        const std::string line = bytes.substr(start, end - start);
        start = end + 1;
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS ... - TYPE SOURCE SUPEROPTIONS
        std::vector<std::string> f;
        std::size_t p = 0;
        while (p < line.size()) {
            std::size_t q = line.find(' ', p);
            if (q == std::string::npos) q = line.size();
            f.push_back(line.substr(p, q - p));
            p = q + 1;
        }
        if (f.size() < 5 || f[4] != "/proc") continue;
        std::size_t dash = 0;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 3 >= f.size() || f[dash + 1] != "proc") continue;
        std::string hidden;
        const std::string& super = f[dash + 3];
        std::size_t a = 0;
        while (a <= super.size()) {
            std::size_t b = super.find(',', a);
            if (b == std::string::npos) b = super.size();
            const std::string opt = super.substr(a, b - a);
            a = b + 1;
            // subset=pid (ProcSubset=pid) hides no process, only what is not one.
            if (opt.rfind("hidepid=", 0) == 0 && opt != "hidepid=0" && opt != "hidepid=off")
                hidden = opt;
        }
        return hidden;
    }
    return "";
}

bool has_dac_read_search() {
    std::string bytes, reason;
    if (!read_small_file("/proc/self/status", 1024 * 1024, bytes, reason)) return false;
    const std::size_t at = bytes.find("\nCapEff:");
    if (at == std::string::npos) return false;
    const unsigned long long caps = std::strtoull(bytes.c_str() + at + 8, nullptr, 16);
    return (caps >> 2) & 1;  // CAP_DAC_READ_SEARCH
}

}  // namespace

void process_files(const std::vector<std::uint64_t>& skip,
                   bool (*wanted)(const FileId& file, const FileId& dir, const std::string& path, const void* context),
                   const void* context,
                   ProcessFiles& seen) {
    seen = ProcessFiles();
    if (::geteuid() != 0) seen.missing.push_back("not run as uid 0");
    if (!has_dac_read_search()) seen.missing.push_back("no CAP_DAC_READ_SEARCH");
    const std::string hiding = proc_hiding();
    if (!hiding.empty()) seen.missing.push_back("/proc is mounted with " + hiding);
    {
        DIR* one = ::opendir("/proc/1/fd");
        if (!one)
            seen.missing.push_back(std::string("/proc/1/fd cannot be read: ") + std::strerror(errno));
        else
            ::closedir(one);
    }
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        seen.missing.push_back(std::string("/proc cannot be read: ") + std::strerror(errno));
        return;
    }
    const std::uint64_t self = static_cast<std::uint64_t>(::getpid());
    std::map<std::string, FileId> dirs;  // directory path -> identity, each looked at once
    std::uint64_t unreadable = 0;
    std::string first_unreadable;
    while (struct dirent* e = ::readdir(proc)) {
        if (!all_digits(e->d_name)) continue;
        const std::uint64_t pid = std::strtoull(e->d_name, nullptr, 10);
        if (pid == self || std::find(skip.begin(), skip.end(), pid) != skip.end()) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        DIR* fds = ::opendir((base + "/fd").c_str());
        if (!fds) {
            // A process that ended meanwhile is no loss.
            if (errno != ENOENT && errno != ESRCH) {
                if (unreadable++ == 0) first_unreadable = e->d_name;
            }
            continue;
        }
        ++seen.processes;
        std::string command;
        while (struct dirent* f = ::readdir(fds)) {
            if (!all_digits(f->d_name)) continue;
            const std::string link = base + "/fd/" + f->d_name;
            char target[PATH_MAX];
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0 || target[0] != '/') continue;  // pipes, sockets, anonymous files
            struct stat st;
            if (::stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            std::string path(target, static_cast<std::size_t>(n));
            const std::size_t slash = path.rfind('/');
            const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
            auto d = dirs.find(dir);
            if (d == dirs.end()) {
                struct stat ds;
                FileId id;
                if (::stat(dir.c_str(), &ds) == 0) id = id_of(ds);
                d = dirs.emplace(dir, id).first;
            }
            const FileId file = id_of(st);
            if (!wanted(file, d->second, path, context)) continue;
            if (command.empty()) {
                std::string comm, reason;
                if (read_small_file(base + "/comm", 4096, comm, reason)) {
                    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
                    command = comm;
                }
                if (command.empty()) command = "?";
            }
            seen.files.push_back(ProcessFile{pid, command, std::move(path), file, d->second});
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    if (unreadable > 0)
        seen.missing.push_back(std::to_string(unreadable) + (unreadable == 1 ? " process's" : " processes'") +
                               " open files cannot be read (/proc/" + first_unreadable + "/fd)");
}

}  // namespace platform
}  // namespace korvane
