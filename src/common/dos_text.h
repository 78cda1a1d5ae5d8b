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

}  // namespace korvane
