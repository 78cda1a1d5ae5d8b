#!/usr/bin/env bash
# `cmake --install` honours its prefix: for each prefix of the table the
# installation (into a DESTDIR) puts every file under the prefix, or for
# /usr and /opt/NAME where GNUInstallDirs puts settings and state (/etc,
# /var; /etc/opt/NAME, /var/opt/NAME), and the units name the installed
# program, settings files and exposition directory.
#
#   prefix_test.sh BUILD_DIR
set -euo pipefail
build=$1
cmake=${CMAKE_COMMAND:-cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# prefix | settings directory | exposition directory
cases='/usr|/etc|/var/lib/prometheus/node-exporter
/usr/local|/usr/local/etc|/usr/local/var/lib/prometheus/node-exporter
/opt/korvane|/etc/opt/korvane|/var/opt/korvane/lib/prometheus/node-exporter
/home/someone/.local|/home/someone/.local/etc|/home/someone/.local/var/lib/prometheus/node-exporter'

while IFS='|' read -r prefix etc expo; do
  dest="$work/root${prefix//\//_}"
  if ! DESTDIR="$dest" "$cmake" --install "$build" --prefix "$prefix" >"$work/log" 2>&1; then
    cat "$work/log"
    echo "FAIL: cmake --install --prefix $prefix" >&2
    failures=$((failures + 1))
    continue
  fi
  fail() { echo "FAIL: prefix $prefix: $*" >&2; failures=$((failures + 1)); }
  # Nothing outside the three places.
  outside=$(cd "$dest" && find . -mindepth 1 \( -type f -o -type d -empty \) | sed 's|^\.||' |
            grep -v -e "^$prefix/" -e "^$etc/" -e "^$expo\$" || true)
  [ -z "$outside" ] || fail "installed outside its places: $outside"
  for f in "$prefix/bin/korvane" "$etc/default/korvane" "$etc/korvane/scan-paths" \
           "$prefix/lib/systemd/system/korvane-scan.service" "$prefix/lib/systemd/system/korvane-scan.timer" \
           "$prefix/share/doc/korvane/samba.schema.json"; do
    [ -f "$dest$f" ] || fail "no $f"
  done
  [ -d "$dest$expo" ] || fail "no exposition directory $expo"
  for unit in "$dest$prefix"/lib/systemd/system/*.service; do
    name=${unit##*/}
    grep -qx "EnvironmentFile=$etc/default/korvane" "$unit" || fail "$name: $(grep EnvironmentFile= "$unit")"
    grep -q "^ExecStart=$prefix/bin/korvane --.* --paths-from=$etc/korvane/scan-paths " "$unit" ||
      fail "$name: $(grep ExecStart= "$unit")"
    if grep -q -- '--prometheus=' "$unit"; then
      grep -q -- " --prometheus=$expo/korvane.prom " "$unit" || fail "$name: $(grep ExecStart= "$unit")"
      grep -q "^ReadWritePaths=.*$expo\$" "$unit" || fail "$name: $(grep ReadWritePaths= "$unit")"
    fi
    if grep -q '@[A-Z_]*@' "$unit"; then fail "$name keeps a placeholder"; fi
  done
  grep -q "^# $etc/korvane/scan-paths, one a line" "$dest$etc/default/korvane" ||
    fail "default/korvane names another scan-paths"
  # The drive map is an example only: nothing assigns it.
  if grep -q '^KORVANE_DRIVES=' "$dest$etc/default/korvane"; then fail "default/korvane sets KORVANE_DRIVES"; fi
  grep -qx '#KORVANE_DRIVES="N=/srv/pdox/app1/net;M=/srv/pdox/app2/net"' "$dest$etc/default/korvane" ||
    fail "default/korvane lacks the commented example of KORVANE_DRIVES"
  echo "prefix $prefix: settings $etc, exposition $expo"
done <<<"$cases"
[ "$failures" -eq 0 ]
