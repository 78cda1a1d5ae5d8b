#!/usr/bin/env bash
# After the packages are installed: no Samba daemon of the system's own
# runs.  Two signs of one: a listener on an SMB port (445, 139) of this
# network namespace, and an smbd or nmbd whose command line names no
# configuration file of its own (-s FILE, --configfile=FILE), as a
# package's start would be.  A private smbd that a test starts with its own
# configuration file is not one, wherever it runs, nor are the processes it
# forks.  Status 0 when none is found; 1, with the reason on standard error,
# when one is.
set -euo pipefail

status=0
if command -v ss >/dev/null && ss -Hltn '( sport = :445 or sport = :139 )' | grep -q .; then
  echo "no-samba-service: something listens on port 445 or 139 after the installation" >&2
  status=1
fi

# daemon PID: prints "own", "system" or nothing (not an smbd or nmbd, or
# gone), from the command line's arguments, split at NUL bytes.
daemon() {
  local args=() arg name i
  while IFS= read -r -d '' arg; do args+=("$arg"); done 2>/dev/null < "/proc/$1/cmdline" || return 0
  [ "${#args[@]}" -gt 0 ] || return 0
  name=${args[0]##*/}
  name=${name%%:*}   # a helper that renames itself "smbd: notifyd"
  case "$name" in smbd|nmbd) ;; *) return 0 ;; esac
  for ((i = 1; i < ${#args[@]}; i++)); do
    case "${args[i]}" in
      -s|--configfile) [ $((i + 1)) -lt ${#args[@]} ] && { echo own; return 0; } ;;
      -s?*|--configfile=?*) echo own; return 0 ;;
    esac
  done
  echo system
}

for dir in /proc/[0-9]*; do
  pid=${dir#/proc/}
  [ "$(daemon "$pid")" = system ] || continue
  # A process forked by a private smbd is that server's.
  parent=$(awk '{ sub(/^.*\) /, ""); print $2 }' "/proc/$pid/stat" 2>/dev/null || true)
  [ -n "$parent" ] && [ "$(daemon "$parent")" = own ] && continue
  cmdline=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null || true)
  [ -n "$cmdline" ] || continue
  echo "no-samba-service: an smbd or nmbd runs with the system's configuration (pid $pid: ${cmdline% })" >&2
  status=1
done
exit "$status"
