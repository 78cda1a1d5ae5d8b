// The scan's three printers: a text summary for one screen, one JSON
// document (docs/scan.schema.json), and the Prometheus text exposition
// format for node_exporter's textfile collector.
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
