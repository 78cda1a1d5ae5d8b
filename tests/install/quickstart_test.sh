#!/usr/bin/env bash
# The README's quick start is two commands, each whole on its own: the
# installation (as root or through sudo), the build, then the example run
# (first) or every test (second); each names only packages that .ci/run
# installs too, and .ci/run runs the second as the README writes it.
#
#   quickstart_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

quick=$(sed -n '/^## Quick start$/,/^## /p' README.md)
install='[ "$(id -u)" -eq 0 ] || SUDO=sudo; $SUDO apt-get update && $SUDO apt-get install -y --no-install-recommends '
mapfile -t commands < <(grep '^    \[ "$(id -u)"' <<<"$quick" | sed 's/^    //')
[ "${#commands[@]}" -eq 2 ] || fail "the quick start has ${#commands[@]} commands, not two"

# .ci/run's package list: the words after apt-get install up to the end of
# that (continued) command.
ci_packages=$(sed -n '/^apt-get install /,/[^\\]$/p' .ci/run | tr -d '\\' | tr -s ' \n' '\n' |
              grep -v -e '^apt-get$' -e '^install$' -e '^-' -e '^$' | sort -u)

# (command, what follows the build)
ends=('cmake -S . -B build && cmake --build build -j"$(nproc)" --target korvane && KORVANE_DRIVES="N=examples/net;P=examples/pdox" ./build/korvane P:'
      'cmake -S . -B build && cmake --build build -j"$(nproc)" && ctest --test-dir build --output-on-failure -j"$(nproc)"')
for i in 0 1; do
  c=${commands[i]:-}
  [ "${c#"$install"}" != "$c" ] || { fail "command $((i + 1)) does not begin with the installation: $c"; continue; }
  rest=${c#"$install"}
  packages=${rest%% && cmake *}
  tail=${rest#"$packages && "}
  [ "$tail" = "${ends[i]}" ] || fail "command $((i + 1)) goes on with: $tail"
  for p in $packages; do
    grep -qx -- "$p" <<<"$ci_packages" || fail "command $((i + 1)) installs $p, which .ci/run does not"
  done
  for p in cmake g++ make rapidjson-dev; do
    grep -qw -- "$p" <<<"$packages" || fail "command $((i + 1)) does not install $p"
  done
done
# The tests' own parts are in the second.
for p in libgtest-dev nlohmann-json3-dev python3-jsonschema samba samba-common-bin smbclient python3-impacket chromium; do
  grep -qw -- "$p" <<<"${commands[1]:-}" || fail "the test command does not install $p"
done

line=$(bash .ci/readme-test-command.sh README.md) || fail "no test command for .ci/run"
[ "$line" = "${commands[1]:-}" ] || fail ".ci/run would run: $line"
grep -q '^test_line=$(bash .ci/readme-test-command.sh README.md)$' .ci/run || fail ".ci/run does not take the test command from the README"
grep -q '^bash -c "$test_line"$' .ci/run || fail ".ci/run does not run the test command"
[ "$failures" -eq 0 ] && echo "the quick start's two commands: ok"
