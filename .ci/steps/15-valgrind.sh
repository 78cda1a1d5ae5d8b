#!/usr/bin/env bash
# The whole test suite (the normal build in build/) under valgrind memcheck:
# any memory error or definite/indirect leak fails.  Child processes that the
# tests start (the built binary, run through fork and exec) run natively; the
# in-process runs, which are all the rest, run under memcheck.
set -euo pipefail
test -x build/tests/korvane_tests || { echo "build/tests/korvane_tests is missing: run the normal build first"; exit 1; }
valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
  --show-leak-kinds=definite,indirect --track-fds=no --quiet --suppressions=.ci/valgrind.supp \
  build/tests/korvane_tests --gtest_brief=1
