// The command lines of the page's server that end before it listens: the
// options that do not go with it and the addresses that are none, each
// status 1 with its reason on standard error and nothing on standard output.
// (The server itself is tested with real clients in tests/serve/.)
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

using harness::Result;
using harness::TempDir;

namespace {

// Runs a table of command lines through the harness, one after another, and compares status,
// standard output and standard error exactly. Which table is compiled depends on
// KORVANE_HAVE_SERVE: with the server, a row for each refused combination or address; without it,
// a single row saying the option is not in this build. The rows share one temporary directory, and
// a changed message has to be changed here to the letter.
TEST(ServeCommandLine, EndsBeforeListening) {
    TempDir t;
#ifdef KORVANE_HAVE_SERVE
    // The address rows sit at the edges of the parsing: 65536 is one above the highest port, and
    // ::1:7495 is expected to split at its last colon, leaving ::1 as the host to be refused as
    // IPv4. The unreadable web-config row needs its own guard and is the one message here without
    // the --help hint; its port 0 asks the system for a free port, so no fixed port is involved.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--serve", "--json"}, "korvane: --json does not go with --serve, which serves JSON at /api/scan (try --help)\n"},
        {{"--serve", "--locks"},
         "korvane: --locks does not go with --serve, which serves the locks at /api/locks (try --help)\n"},
        {{"--serve", "--scan", "--prometheus=x.prom"},
         "korvane: --prometheus does not go with --serve, which serves the exposition at /metrics (try --help)\n"},
        {{"--serve="}, "korvane: --serve= names no ADDRESS:PORT (try --help)\n"},
        {{"--serve", "--watch=0.1"}, "korvane: --watch takes a number of seconds, at least 0.2, not 0.1 (try --help)\n"},
        {{"--serve=localhost:7495", "."},
         "korvane: --serve=localhost:7495: not a numeric IPv4 address: localhost (try --help)\n"},
        {{"--serve=127.0.0.1", "."}, "korvane: --serve=127.0.0.1: no :PORT (try --help)\n"},
        {{"--serve=127.0.0.1:65536", "."},
         "korvane: --serve=127.0.0.1:65536: not a port number from 0 to 65535: 65536 (try --help)\n"},
        {{"--serve=127.0.0.1:-1", "."}, "korvane: --serve=127.0.0.1:-1: not a port number from 0 to 65535: -1 (try --help)\n"},
        {{"--serve=[::1]7495", "."}, "korvane: --serve=[::1]7495: an IPv6 address is written [ADDRESS]:PORT (try --help)\n"},
        {{"--serve=[127.0.0.1]:7495", "."},
         "korvane: --serve=[127.0.0.1]:7495: not a numeric IPv6 address: 127.0.0.1 (try --help)\n"},
        {{"--serve=::1:7495", "."}, "korvane: --serve=::1:7495: not a numeric IPv4 address: ::1 (try --help)\n"},
        {{"--web-config=web.yml", "."}, "korvane: --web-config goes with --serve (try --help)\n"},
        {{"--serve", "--web-config=", "."}, "korvane: --web-config= names no file (try --help)\n"},
        {{"--serve", "--web-config", "."}, "korvane: unknown option --web-config (try --help)\n"},
#ifdef KORVANE_HAVE_WEB_CONFIG
        {{"--serve=127.0.0.1:0", "--web-config=/nonexistent/web.yml", "."},
         "korvane: --web-config=/nonexistent/web.yml: cannot read the file /nonexistent/web.yml: No such file or "
         "directory\n"},
#endif
    };
#else
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--serve", "."},
         "korvane: --serve is not in this build: the page's server needs libmicrohttpd, which only the Linux build "
         "links (try --help)\n"},
    };
#endif
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const auto& c : cases) {
        const Result r = harness::run(c.first, t.path());
        // Several rows begin with a plain --serve, so this label alone does not tell them apart;
        // the expected message does.
        EXPECT_EQ(r.status, 1) << c.first[0];
        EXPECT_EQ(r.out, "") << c.first[0];
        EXPECT_EQ(r.err, c.second) << c.first[0];
    }
}

}  // namespace
