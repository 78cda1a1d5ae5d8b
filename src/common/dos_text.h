// Small text helpers for DOS names and paths: ASCII upper case (as MS-DOS
// upper-cases names: a to z only), separators ("\" and "/") and the
// components of a path.
#pragma once

#include <string>
#include <vector>

namespace korvane {

inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ascii_upper(std::string s) {
    for (char& c : s) c = ascii_upper(c);
    return s;
}

inline bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

inline bool is_dos_separator(char c) { return c == '\\' || c == '/'; }

// The non-empty components of a path, split at either separator.
inline std::vector<std::string> dos_components(const std::string& s) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (is_dos_separator(c)) {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// A network share path ("\\SERVER\SHARE\rest") split into its server, its
// share and the rest, which begins with a separator.  False, with nothing
// set, for a path that does not begin with two separators; a server or share
// the path lacks is left empty.
struct SharePath {
    std::string server;
    std::string share;
    std::string rest;
};

inline bool split_share_path(const std::string& path, SharePath& out) {
    if (path.size() < 2 || !is_dos_separator(path[0]) || !is_dos_separator(path[1])) return false;
    std::size_t pos = 2;
    std::string* parts[2] = {&out.server, &out.share};
    for (std::string* part : parts) {
        while (pos < path.size() && is_dos_separator(path[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < path.size() && !is_dos_separator(path[pos])) ++pos;
        *part = path.substr(start, pos - start);
    }
    out.rest = path.substr(pos);
    if (out.rest.empty() || !is_dos_separator(out.rest[0])) out.rest.insert(0, "\\");
    return true;
}

// A DOS path's parts: its drive (a letter, or a network share root
// "\\SERVER\SHARE"; empty when the path has none), its directory (up to and
// including its last separator), its name and its extension (from the last
// dot of the last component on).
struct DosPathParts {
    std::string drive;
    std::string dir;
    std::string name;
    std::string ext;
};

inline DosPathParts split_dos_path(const std::string& path) {
    DosPathParts p;
    std::string rest;
    SharePath share;
    if (split_share_path(path, share)) {
        p.drive = "\\\\" + share.server + "\\" + share.share;
        rest = share.rest;
    } else if (path.size() >= 2 && path[1] == ':' && is_ascii_letter(path[0])) {
        p.drive = path.substr(0, 1);
        rest = path.substr(2);
    } else {
        rest = path;
    }
    const std::size_t last = rest.find_last_of("\\/");
    p.dir = last == std::string::npos ? "" : rest.substr(0, last + 1);
    const std::string file = last == std::string::npos ? rest : rest.substr(last + 1);
    const std::size_t dot = file.rfind('.');
    p.name = dot == std::string::npos ? file : file.substr(0, dot);
    p.ext = dot == std::string::npos ? "" : file.substr(dot);
    return p;
}

// Joins a drive, a directory, a name and an extension into a DOS path: the
// drive letter and ":" (a share root as it is), the directory with a closing
// backslash unless it has one, the name, the extension.
inline std::string join_path(const std::string& drive, const std::string& dir, const std::string& name,
                             const std::string& ext) {
    std::string path = drive;
    if (drive.size() == 1) path += ':';
    path += dir;
    if (dir.empty() || !is_dos_separator(dir.back())) path += '\\';
    path += name;
    path += ext;
    return path;
}

// A report file must never destroy a file Korvane reads, nor one of the
// files Paradox keeps beside a table: a file name whose extension, in any
// case, is that of a lock file, a network control file or a member of a
// table's family is never written, whether the file exists or not.
// Trailing dots and spaces, which Windows drops from a name, count for
// nothing.
inline bool report_name_refused(const std::string& file_name) {
    std::string name = file_name;
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = ascii_upper(name.substr(dot + 1));
    for (const char* family : {"LCK", "NET", "DB", "PX", "MB", "VAL", "TV", "FAM", "DRO"})
        if (ext == family) return true;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    // Secondary indexes: X or Y and two hexadecimal digits, XG or YG and one.
    if (ext.size() == 3 && (ext[0] == 'X' || ext[0] == 'Y') && hex(ext[1]) && hex(ext[2])) return true;
    if (ext.size() == 3 && (ext[0] == 'X' || ext[0] == 'Y') && ext[1] == 'G' && hex(ext[2])) return true;
    return false;
}

}  // namespace korvane
