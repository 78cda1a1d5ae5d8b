// The printers of the Samba settings audit run alone (--check-samba): a
// short text report (samba_text.cpp) and one JSON document,
// docs/samba.schema.json (samba_json.cpp).  With --scan its findings are
// the scan's, written by the scan's printers.
#pragma once

#include "samba/audit.h"

namespace korvane {

class TextOut;

namespace samba {

void print_text(const Audit& audit, TextOut& out);
void print_json(const Audit& audit, TextOut& out);

// The first line of the report: which configuration was read.
std::string config_name(const Audit& audit);

// A share's verdict, as the text report says it ("judged", "not judged: a printer share").
std::string verdict_text(const Share& share);

}  // namespace samba
}  // namespace korvane
