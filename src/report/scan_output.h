// The scan's three printers, one file each: a text summary for one screen
// (scan_text.cpp), one JSON document, docs/scan.schema.json (scan_json.cpp),
// and the Prometheus text exposition format for node_exporter's textfile
// collector (scan_prometheus.cpp).
#pragma once

#include <string>

#include "scan/facts.h"

namespace korvane {

class TextOut;

namespace scan {

void print_text(const Scan& scan, TextOut& out);
void print_json(const Scan& scan, TextOut& out);
void exposition(const Scan& scan, TextOut& out);

}  // namespace scan
}  // namespace korvane
