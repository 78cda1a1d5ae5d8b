#!/usr/bin/env bash
# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, but
# the tests that run Samba's own programs and servers (labels samba, smbd),
# the tests of the page's server with real clients (label serve), of which
# serve.smoke stays in, and the tests of the host's change notifications
# (label notify), which run the program as a process and wait on the kernel:
# the in-process tests of the notified watch and scan stay in.
# --smb's own code is in the suite through its tests with a stand-in
# smbstatus (SmbEvidence.*).
set -euo pipefail
cmake -S . -B build-asan -DKORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -LE '^(samba|smbd|serve|notify|deeptree)$'
