#!/usr/bin/env bash
# The Debian package: build it (Release, no tests), lint it, install it, run
# the installed korvane on the example network, find its manual page,
# changelog, copyright and bash completion; the units' sandbox, scored by
# systemd-analyze security; then the cycle of its units (the timer enabled,
# the service's command run once as the unit's user would run it, an
# upgrade, removal, purge) and nothing left after the purge.  Also lints
# the manual page.
set -euo pipefail
cd "$(dirname "$0")/../.."

mandoc -Tlint -Wwarning man/korvane.1
groff_warnings=$(groff -man -Tutf8 -ww -z man/korvane.1 2>&1)
if [ -n "$groff_warnings" ]; then
  echo "$groff_warnings"
  exit 1
fi

build="build-package"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/korvane_*.deb)
echo "==> $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
for field in Package Version Architecture Maintainer Description Depends; do
  value=$(dpkg-deb --field "$deb" "$field")
  if [ -z "$value" ]; then
    echo "package field $field is empty" >&2
    exit 1
  fi
done
version=$(dpkg-deb --field "$deb" Version)
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$version" = "$project_version" ] || { echo "package version $version, project version $project_version" >&2; exit 1; }

# lintian: no errors and no warnings (nor anything else it would print).
# Its advice against running as root is left out.
status=0
lint=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
lint=$(grep -v '^running with root privileges is not recommended!$' <<<"$lint" || true)
if [ "$status" -ne 0 ] || [ -n "$lint" ]; then
  echo "$lint"
  echo "lintian reports on $deb" >&2
  exit 1
fi
echo "lintian: nothing to report"

# What is there before the package, to compare with what is left after its
# purge: every name under /etc, /usr and /var/lib, the users and the groups.
state=$(mktemp -d)
snapshot() {
  { find /etc /usr /var/lib 2>/dev/null || true; } | LC_ALL=C sort
  getent passwd | LC_ALL=C sort
  getent group | LC_ALL=C sort
}
snapshot > "$state/before"
cleanup() {
  dpkg --purge korvane >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT

dpkg -i "$deb"
installed=$(command -v korvane)
[ "$installed" = /usr/bin/korvane ] || { echo "korvane installed as '$installed'" >&2; exit 1; }

# The installed binary on the example gives the expected report.
actual=$(mktemp)
KORVANE_DRIVES="N=examples/net;P=examples/pdox" korvane P: > "$actual"
cmp "$actual" examples/expected/pdox.txt
KORVANE_DRIVES="N=examples/net;P=examples/pdox" korvane 'P:\PARADOX.LCK' > "$actual"
cmp "$actual" examples/expected/paradox.txt
rm -f "$actual"

# The scan's units: systemd's own check, which reports problems as
# warnings with status 0, so any output fails the step.
units="korvane-scan.service korvane-scan.timer korvane-scan-watch.service korvane-web.service korvane-scan-smb.service korvane-scan-smb.timer"
for unit in $units; do
  [ -f "/lib/systemd/system/$unit" ] || [ -f "/usr/lib/systemd/system/$unit" ] || { echo "$unit not installed" >&2; exit 1; }
done
[ -f /etc/default/korvane ] || { echo "/etc/default/korvane not installed" >&2; exit 1; }
[ -d /var/lib/prometheus/node-exporter ] || { echo "the exposition directory was not created" >&2; exit 1; }
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/korvane
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/korvane/scan-paths
# The units' user is one of their own for each run; what it may write, it
# writes as a member of the group korvane, which the package makes and gives
# the exposition directory (set-group-ID, so that what is made there is the
# group's too).
getent group korvane >/dev/null || { echo "the package made no group korvane" >&2; exit 1; }
[ "$(stat -c %G:%a /var/lib/prometheus/node-exporter)" = korvane:2775 ] ||
  { echo "the exposition directory is $(stat -c %U:%G:%a /var/lib/prometheus/node-exporter)" >&2; exit 1; }
unit_dir=/usr/lib/systemd/system
[ -d "$unit_dir" ] || unit_dir=/lib/systemd/system
unit_paths=()
for unit in $units; do unit_paths+=("$unit_dir/$unit"); done
verify=$(systemd-analyze verify "${unit_paths[@]}" 2>&1)
if [ -n "$verify" ]; then
  echo "systemd-analyze verify:" >&2
  echo "$verify" >&2
  exit 1
fi
# The services' sandbox, as systemd rates it (the lower the better, 0 to
# 10): at most 3.0 each.  A timer starts its service and runs nothing
# itself, so it has no sandbox to rate.
for unit in korvane-scan.service korvane-scan-watch.service korvane-web.service korvane-scan-smb.service; do
  exposure=$(systemd-analyze security --offline=yes "$unit_dir/$unit" 2>&1 |
             sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
  echo "systemd-analyze security: $unit $exposure"
  [ -n "$exposure" ] || { echo "systemd-analyze security rated $unit not at all" >&2; exit 1; }
  if ! systemd-analyze security --offline=yes --threshold=30 "$unit_dir/$unit" >/dev/null; then
    echo "$unit is rated $exposure, above 3.0:" >&2
    systemd-analyze security --offline=yes "$unit_dir/$unit" | grep '✗' >&2
    exit 1
  fi
done
for unit in korvane-scan.service korvane-scan-watch.service; do
  for setting in DynamicUser=yes SupplementaryGroups=korvane AmbientCapabilities=CAP_DAC_READ_SEARCH \
                 CapabilityBoundingSet=CAP_DAC_READ_SEARCH ProtectSystem=strict \
                 ReadWritePaths=/var/lib/prometheus/node-exporter UMask=0022; do
    grep -qx "$setting" "$unit_dir/$unit" || { echo "$unit lacks $setting" >&2; exit 1; }
  done
  grep -q '^ExecStart=.* --paths-from=/etc/korvane/scan-paths ' "$unit_dir/$unit" ||
    { echo "$unit does not read /etc/korvane/scan-paths" >&2; exit 1; }
done
# The scan with the server's evidence: root (smbstatus needs it) with one
# capability, every process in sight, Samba's lock directory writable, the
# other scans' exposition file, and the saved document for them.
smb_unit="$unit_dir/korvane-scan-smb.service"
for setting in User=root CapabilityBoundingSet=CAP_DAC_READ_SEARCH ProtectSystem=strict \
               "ReadWritePaths=/run/samba /var/lib/prometheus/node-exporter" RuntimeDirectory=korvane \
               "Conflicts=korvane-scan.timer korvane-scan.service korvane-scan-watch.service"; do
  grep -qx "$setting" "$smb_unit" || { echo "korvane-scan-smb.service lacks $setting" >&2; exit 1; }
done
if grep -q '^ProtectProc=' "$smb_unit"; then
  echo "korvane-scan-smb.service hides processes, whose open files are its evidence" >&2
  exit 1
fi
grep -q '^ExecStart=/usr/bin/korvane --scan --smb --log --prometheus=/var/lib/prometheus/node-exporter/korvane.prom ' "$smb_unit"
grep -q '^ExecStartPost=.*smbstatus -B --json > /run/korvane/smbstatus.json.new && mv -f ' "$smb_unit"
# The other units never run smbstatus.
for unit in korvane-scan.service korvane-scan-watch.service; do
  if grep -q 'smbstatus\|--smb' "$unit_dir/$unit"; then
    echo "$unit runs smbstatus" >&2
    exit 1
  fi
done
if [ -e /etc/systemd/system/timers.target.wants/korvane-scan-smb.timer ]; then
  echo "korvane-scan-smb.timer enabled by the package" >&2
  exit 1
fi
# The package enables neither the timer nor the repeated scan.
if [ -e /etc/systemd/system/timers.target.wants/korvane-scan.timer ]; then
  echo "korvane-scan.timer enabled by the package" >&2
  exit 1
fi
if [ -e /etc/systemd/system/multi-user.target.wants/korvane-scan-watch.service ]; then
  echo "korvane-scan-watch.service enabled by the package" >&2
  exit 1
fi
if [ -e /etc/systemd/system/multi-user.target.wants/korvane-web.service ]; then
  echo "korvane-web.service enabled by the package" >&2
  exit 1
fi
# The page's server: the network for itself, its clients from loopback only,
# descriptors for its connections, nothing written.
for setting in PrivateNetwork=no IPAddressDeny=any IPAddressAllow=localhost \
               "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6" LimitNOFILE=4096 DynamicUser=yes \
               CapabilityBoundingSet=CAP_DAC_READ_SEARCH ProtectSystem=strict; do
  grep -qx "$setting" "$unit_dir/korvane-web.service" || { echo "korvane-web.service lacks $setting" >&2; exit 1; }
done
if grep -q '^ReadWritePaths=' "$unit_dir/korvane-web.service"; then
  echo "korvane-web.service may write somewhere" >&2
  exit 1
fi
grep -q '^ExecStart=/usr/bin/korvane --serve=${KORVANE_WEB_ADDRESS} .* --paths-from=/etc/korvane/scan-paths ' \
  "$unit_dir/korvane-web.service"
grep -q '^KORVANE_WEB_ADDRESS="127.0.0.1:7495"$' /etc/default/korvane
# The repeated scan's command line is one that the installed korvane takes.
grep -q '^ExecStart=/usr/bin/korvane --scan --watch=15 --log --prometheus=/var/lib/prometheus/node-exporter/korvane.prom ' \
  "$unit_dir/korvane-scan-watch.service"
grep -q '^Restart=on-failure$' "$unit_dir/korvane-scan-watch.service"
# The same sandbox as the minutely scan's.
sandbox='^(Protect|ReadWrite|Private|NoNew|Restrict|Lock|Dynamic|Supplementary|Ambient|Capability|UMask|SystemCall|Memory|Remove|Keyring|Device|IPAddress|ProcSubset)'
diff <(grep -E "$sandbox" "$unit_dir/korvane-scan.service") <(grep -E "$sandbox" "$unit_dir/korvane-scan-watch.service")

page=$(man -w korvane)
echo "manual page: $page"
case "$page" in
  /usr/share/man/man1/korvane.1*) ;;
  *) echo "man -w korvane found '$page'" >&2; exit 1 ;;
esac
# The manual page's header, and the changelog's newest entry, carry the
# package's version.
zcat /usr/share/man/man1/korvane.1.gz | grep -qx ".TH KORVANE 1 [^ ]* \"Korvane $version\" \"User Commands\"" ||
  { echo "the manual page's .TH line does not name Korvane $version" >&2; exit 1; }
zcat /usr/share/doc/korvane/changelog.gz | head -1 | grep -qx "korvane ($version) unstable; urgency=medium" ||
  { echo "the changelog's newest entry is not $version" >&2; exit 1; }
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' /usr/share/doc/korvane/copyright
# The README compressed, as every document of more than 4 kB (policy 12.3).
zcat /usr/share/doc/korvane/README.md.gz | cmp - README.md
for example in korvane.rules.yml korvane-dashboard.json prometheus-fleet.yml prometheus-federation.yml alertmanager.yml; do
  cmp "/usr/share/doc/korvane/examples/$example" "monitoring/$example"
done
cmp /usr/share/doc/korvane/examples/korvane-web-tls.conf.example packaging/korvane-web-tls.conf.example
# A reload reads the web configuration again where the drop-in gives one;
# the unit alone has none, since SIGHUP would end a server without it.
grep -qx 'ExecReload=kill -HUP $MAINPID' packaging/korvane-web-tls.conf.example
! grep -q '^ExecReload=' "$unit_dir/korvane-web.service"
[ ! -e /usr/share/doc/korvane/README.md ] || { echo "the README is installed uncompressed" >&2; exit 1; }
# The completion, where bash-completion loads it on demand.
completion=/usr/share/bash-completion/completions/korvane
bash -c "source '$completion' && complete -p korvane" | grep -q '_korvane'
# Every JSON schema of docs/, beside the README.
for schema in docs/*.schema.json; do
  cmp "$schema" "/usr/share/doc/korvane/${schema##*/}" || { echo "${schema##*/} not installed as it is" >&2; exit 1; }
done
# The settings map no drive (the example is commented out), so a scan with
# them as they are installed warns of no entry.
if grep -q '^KORVANE_DRIVES=' /etc/default/korvane; then
  echo "/etc/default/korvane sets KORVANE_DRIVES" >&2
  exit 1
fi
drives_err=$( (set -a; . /etc/default/korvane; set +a; korvane --scan examples/pdox >/dev/null) 2>&1 || true)
if grep -q KORVANE_DRIVES <<<"$drives_err"; then
  echo "the installed settings give: $drives_err" >&2
  exit 1
fi

# The whole cycle, as an administrator goes through it.  The timer
# enabled, then the service's command run once as the timer would start
# it: its settings from /etc/default/korvane, the path to scan (with a
# blank in it) in /etc/korvane/scan-paths and the drive map pointed at a
# copy of the example network that this test makes in its own directory,
# which only root may read.  It runs as the unit's user would: a user of no
# name in the group korvane, with CAP_DAC_READ_SEARCH alone.
exposition_dir=/var/lib/prometheus/node-exporter
systemctl enable korvane-scan.timer
timer_link=/etc/systemd/system/timers.target.wants/korvane-scan.timer
[ -L "$timer_link" ] || { echo "systemctl enable made no $timer_link" >&2; exit 1; }
mkdir "$state/my share"
cp -r examples/pdox examples/net "$state/my share/"
chmod -R go-rwx "$state/my share"
printf '# The example network.\n%s\n' "$state/my share/pdox" >> /etc/korvane/scan-paths
exec_start=$(sed -n 's/^ExecStart=//p' "$unit_dir/korvane-scan.service")
dynamic_user=61999
! getent passwd "$dynamic_user" >/dev/null || { echo "uid $dynamic_user is taken" >&2; exit 1; }
run_as_unit() {  # CAPABILITIES: the ambient and bounding set, or "none"
  local caps=$1
  (
    set -a
    . /etc/default/korvane
    set +a
    export KORVANE_DRIVES="N=$state/my share/net"
    umask 0022
    local ambient=(--inh-caps=-all --bounding-set=-all)
    [ "$caps" = none ] || ambient=(--inh-caps="+$caps" --ambient-caps="+$caps" --bounding-set="-all,+$caps")
    eval "setpriv --reuid=$dynamic_user --regid=$dynamic_user --groups=korvane ${ambient[*]} --no-new-privs $exec_start"
  )
}
# Without the capability the share does not open: no stale-lock gauge.
run_as_unit none > "$state/scan.out" 2>&1 || true
if grep -qs '^korvane_stale_locks{directory=' "$exposition_dir/korvane.prom"; then
  echo "the scan read the share without CAP_DAC_READ_SEARCH: the test proves nothing" >&2
  exit 1
fi
scan_status=0
run_as_unit dac_read_search > "$state/scan.out" 2> "$state/scan.err" || scan_status=$?
success=" 0 $(sed -n 's/^SuccessExitStatus=//p' "$unit_dir/korvane-scan.service") "
case "$success" in
  *" $scan_status "*) ;;
  *) cat "$state/scan.out"; echo "the service's command ended with status $scan_status" >&2; exit 1 ;;
esac
# With --log, its summary line and findings on standard error, for the journal.
head -1 "$state/scan.err" | grep -q '^<6>scan: ' && grep -q '^<4>stale_locks: ' "$state/scan.err" ||
  { cat "$state/scan.err"; echo "the service's command wrote no log lines" >&2; exit 1; }
grep -q '^korvane_stale_locks{directory=' "$exposition_dir/korvane.prom" ||
  { echo "the service's command wrote no stale-lock gauge to $exposition_dir/korvane.prom" >&2; exit 1; }
# node_exporter reads it; the unit's user, gone once the run ends, owns it,
# the group korvane keeps it.
[ "$(stat -c %u:%G:%a "$exposition_dir/korvane.prom")" = "$dynamic_user:korvane:644" ] ||
  { echo "the exposition file is $(stat -c %u:%G:%a "$exposition_dir/korvane.prom")" >&2; exit 1; }
# A temporary file that a scan cut short would leave beside it.
: > "$exposition_dir/.korvane.prom.Ab12Cd"
# Installed again over itself, as an upgrade is: the timer stays enabled,
# the exposition file stays.
dpkg -i "$deb"
[ -L "$timer_link" ] || { echo "korvane-scan.timer no longer enabled after an upgrade" >&2; exit 1; }
[ -e "$exposition_dir/korvane.prom" ] || { echo "an upgrade removed the exposition file" >&2; exit 1; }

# Removed: the exposition file goes with the package, so that node_exporter
# does not serve its last gauges for ever, and the directory with it
# unless it was there before.
dpkg -r korvane
if [ -e "$exposition_dir/korvane.prom" ] || [ -e "$exposition_dir/.korvane.prom.Ab12Cd" ]; then
  echo "the exposition file is still there after dpkg -r" >&2
  exit 1
fi
if [ -e "$exposition_dir" ] && ! grep -qx "$exposition_dir" "$state/before"; then
  echo "$exposition_dir is still there after dpkg -r" >&2
  exit 1
fi
if [ -e "$exposition_dir" ] && [ "$(stat -c %G:%a "$exposition_dir")" != root:755 ]; then
  echo "$exposition_dir is $(stat -c %G:%a "$exposition_dir") after dpkg -r, not root's again" >&2
  exit 1
fi
if [ -e /usr/bin/korvane ] || [ -e /usr/share/man/man1/korvane.1.gz ] || [ -e "$completion" ] ||
   [ -e /usr/share/doc/korvane ] || [ -e /usr/lib/systemd/system/korvane-scan.service ] ||
   [ -e /usr/lib/systemd/system/korvane-scan-watch.service ] || [ -e /usr/lib/systemd/system/korvane-web.service ]; then
  echo "korvane still installed after dpkg -r" >&2
  exit 1
fi

# Purged: nothing of it remains, the enabled timer's link included.
dpkg --purge korvane
snapshot > "$state/after"
if ! diff "$state/before" "$state/after"; then
  echo "the purged package left the above behind (> new, < gone)" >&2
  exit 1
fi
echo "package checks passed"
