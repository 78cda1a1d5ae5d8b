#!/usr/bin/env bash
# Prints the README's test command: the one line of its quick start,
# indented by four blanks (a code block), that runs ctest.  Fails, saying
# why, unless there is exactly one such line.
#
#   readme-test-command.sh README.md
set -euo pipefail
lines=$(sed -n '/^## Quick start$/,/^## /p' "$1" | grep '^    .*ctest --test-dir ' || true)
count=$(grep -c . <<<"$lines" || true)
if [ "$count" -ne 1 ]; then
  echo "readme-test-command: $count lines of $1's quick start run ctest, not one" >&2
  exit 1
fi
printf '%s\n' "${lines#    }"
