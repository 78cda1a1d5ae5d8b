// The list of locks (--locks): one line per lock of every lock file a scan
// found, in aligned columns with a heading, in raw fields, or as one JSON
// document (docs/locks.schema.json).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scan/facts.h"

namespace korvane {

class TextOut;

namespace scan {

// The columns of --columns=LIST (names separated by commas, in any letter
// case) by their places in the printer's table; false, with the name it
// does not know in bad, for a list that names none or an unknown column.
bool lock_columns(const std::string& list, std::vector<std::uint8_t>& columns, std::string& bad);

// --columns=help: each column's name and what it holds, one a line.
void print_lock_columns(TextOut& out);

void print_locks_text(const Scan& scan, TextOut& out);
void print_locks_json(const Scan& scan, TextOut& out);
// A change of a repeated list (Scan::lock_marks): the text form is
// print_locks_text's, each line after its mark; the JSON, one line
// {"kind": "locks_change", "added": [...], "removed": [...]}.
void print_locks_change_json(const Scan& scan, TextOut& out);

}  // namespace scan
}  // namespace korvane
