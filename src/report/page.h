// The page of the HTTP server (--serve): one HTML document over a finished
// scan, with its own inline style and script and no other asset.  Without
// script it is a table of locks per directory that refreshes itself with a
// meta refresh; with script it filters, sorts, and redraws itself from
// /api/scan and /api/locks without reloading.
#pragma once

#include <cstdint>
#include <string_view>

#include "scan/facts.h"

namespace korvane {

class TextOut;

namespace scan {

struct PageSettings {
    std::int64_t refresh_ms = 2000;  // the repeated scan's interval
};

// The page of the scan (its lock list collected, with ages).  Every text
// from a file or the host is escaped for HTML.
void print_page(const Scan& scan, const PageSettings& settings, TextOut& out);

// The bytes between the page's <style> and </style>, and between its
// <script> and </script>: what the Content-Security-Policy hashes.
std::string_view page_style();
std::string_view page_script();

}  // namespace scan
}  // namespace korvane
