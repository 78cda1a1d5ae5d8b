// The page's server (--serve): the repeated scan in a thread of its own,
// and an HTTP server that answers from the last scan it finished (a
// request never starts one).  Routes: / the page (src/report/page.cpp),
// /api/scan the scan's JSON document, /api/locks the list of locks' JSON
// document, /metrics the exposition that --prometheus writes, /healthz
// whether a scan has ended lately.  Only hosts with libmicrohttpd build it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "scan/scan.h"

namespace korvane {

namespace watch {
class Clock;
}

// The address without --serve=: loopback only, and a port outside the
// range 9100-9999 that the exporters of Prometheus take their default
// ports from.
constexpr const char* default_serve_address = "127.0.0.1:7495";

struct ServeSettings {
    std::string listen = default_serve_address;  // ADDRESS:PORT
    std::int64_t interval_ms = 2000;
    std::int64_t alert_ms = default_scan_alert_ms;
    int codepage = 1252;
    bool log = false;  // --log: the repeated scan's log lines on err
    std::string web_config;  // --web-config=FILE: TLS and basic authentication; empty: none
};

// Serves until the clock says stop, then returns 0; returns 1 at once when
// the address is not one or cannot be listened on.  Says on err the
// address it listens on ("korvane: serving http://127.0.0.1:7495/"), the
// port the system chose among it when the port given was 0.
int run_serve(platform::Host& host, const ScanOptions& options, const ServeSettings& settings,
              const std::vector<std::string>& paths, watch::Clock& clock, std::FILE* err);

}  // namespace korvane
