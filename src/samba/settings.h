// The settings of a Samba server as testparm prints them: a reader of the
// bytes it is handed (testparm's standard output), with no I/O of its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/byte_view.h"

namespace korvane {
namespace samba {

// One section: [global] or a share, its parameters in the order printed,
// names in lower case as testparm prints them, values as printed.
struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;
    // The value of a parameter, or null when the section does not have it.
    const std::string* find(const std::string& name) const;
};

struct Settings {
    std::vector<Section> sections;  // [global] first when printed
    const Section* global() const;
};

// The most sections and lines a listing may hold; more is said as damage.
constexpr std::size_t max_sections = 4096;
constexpr std::size_t max_line_bytes = 64 * 1024;

// Reads testparm's listing (-s, with or without -v): "[name]" opens a
// section, "\tname = value" is a parameter, "#" lines and empty lines are
// skipped.  False, with the reason, for a line of neither form before the
// first section, a line too long, or too many sections.
bool read_settings(ByteView listing, Settings& settings, std::string& reason);

// A boolean as smb.conf writes it (yes/no, true/false, 1/0, on/off, any
// case); false when the text is none of them.
bool parse_bool(const std::string& text, bool& value);

}  // namespace samba
}  // namespace korvane
