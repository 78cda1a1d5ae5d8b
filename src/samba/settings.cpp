/*
 * Turns testparm's listing into sections of name and value pairs in one pass over the bytes, and
 * answers lookups on the result. Parameter names are lowered as they are stored, while the lookup
 * by key compares exactly, so callers pass keys in lower case. Lookups return pointers into the
 * Settings, good only while its sections stay unchanged.
 */
#include "samba/settings.h"

#include <string>


namespace korvane {
namespace samba {

namespace {

std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// Only A to Z change; other bytes, UTF-8 ones included, pass through whatever the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

const std::string* Section::find(const std::string& key) const {
    for (const auto& p : params)
        if (p.first == key) return &p.second;
    return nullptr;
}

// Section names keep their printed case, so the case is dropped here; the first match wins.
const Section* Settings::global() const {
    for (const Section& s : sections)
        if (lower(s.name) == "global") return &s;
    return nullptr;
}

// On false, settings still holds the sections read before the bad line.
bool read_settings(ByteView listing, Settings& settings, std::string& reason) {
    settings.sections.clear();
    std::size_t at = 0, number = 0;
    while (at < listing.size) {
        std::size_t end = at;
        while (end < listing.size && listing.data[end] != '\n') ++end;
        ++number;
        // Measured before the line is copied or trimmed, so indentation and a '\r' count; exactly
        // max_line_bytes still passes.
        if (end - at > max_line_bytes) {
            reason = "line " + std::to_string(number) + " of testparm's listing is longer than " +
                     std::to_string(max_line_bytes) + " bytes";
            return false;
        }
        const ByteView bytes = listing.sub(at, end - at);
        const std::string raw(reinterpret_cast<const char*>(bytes.data), bytes.size);
        at = end + 1;
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            if (settings.sections.size() == max_sections) {
                reason = "testparm's listing has more than " + std::to_string(max_sections) + " sections";
                return false;
            }
            settings.sections.push_back(Section{line.substr(1, line.size() - 2), {}});
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || settings.sections.empty()) {
            reason = "line " + std::to_string(number) + " of testparm's listing is neither a section nor a setting";
            return false;
        }
        // The first '=' splits: "\tPath = a=b" is stored as "path" and "a=b".
        settings.sections.back().params.emplace_back(lower(trimmed(line.substr(0, eq))), trimmed(line.substr(eq + 1)));
    }
    return true;
}

// Leaves value untouched when it returns false.
bool parse_bool(const std::string& text, bool& value) {
    const std::string t = lower(trimmed(text));
    if (t == "yes" || t == "true" || t == "1" || t == "on") {
        value = true;
        return true;
    }
    if (t == "no" || t == "false" || t == "0" || t == "off") {
        value = false;
        return true;
    }
    return false;
}

}  // namespace samba
}  // namespace korvane
