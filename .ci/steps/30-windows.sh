#!/usr/bin/env bash
# The Windows build: korvane.exe cross-built with mingw-w64, its test suite
# run under Wine, and the example network's reports compared with the Linux
# ones (the same bytes apart from CR LF line ends).
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$(date +%s)
phase() { echo "30-windows: $1 after $(( $(date +%s) - start )) s"; }

build=build-win
jobs="${CI_JOBS:-$(nproc)}"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$jobs" 2>&1 | tee "$build/build.log"
if grep -q 'warning:' "$build/build.log"; then
  echo "30-windows: the Windows build has warnings" >&2
  exit 1
fi

phase "built"

# One self-contained executable: only the system's own DLLs are imported.
dlls=$(x86_64-w64-mingw32-objdump -p "$build/korvane.exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "korvane.exe imports: $(echo $dlls)"
for dll in $dlls; do
  case "$(echo "$dll" | tr '[:upper:]' '[:lower:]')" in
    kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ntdll.dll | api-ms-win-*) ;;
    *) echo "30-windows: korvane.exe imports $dll" >&2; exit 1 ;;
  esac
done

# Wine, kept quiet and inside the build tree: no crash dialogs or dumps on
# standard output, no menu entries in the home directory.
export WINEPREFIX="$PWD/$build/wineprefix"
export TMPDIR="$PWD/$build/tmp"
export WINEDEBUG=-all
export DISPLAY=
export WINEDLLOVERRIDES="winedbg.exe,winemenubuilder.exe=d"
mkdir -p "$TMPDIR"
dosdevices="$WINEPREFIX/dosdevices"
cleanup() {
  rm -f "$dosdevices/n:" "$dosdevices/p:"
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

if [ ! -d "$WINEPREFIX" ]; then
  wineboot -i
  wineserver -w
fi
# One server for the whole run: started once here, every test's Wine joins it.
wineserver -p
wine wineboot
phase "Wine ready"

ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 120
phase "tests passed"

# The example network, its drives as Wine drive letters.
if [ -f examples/expected/pdox.txt ]; then
  ln -sfn "$PWD/examples/net" "$dosdevices/n:"
  ln -sfn "$PWD/examples/pdox" "$dosdevices/p:"
  for spec_expected in "P:|pdox.txt" 'P:\PARADOX.LCK|paradox.txt'; do
    spec=${spec_expected%|*}
    expected=examples/expected/${spec_expected#*|}
    wine "$build/korvane.exe" "$spec" > "$build/example.out"
    if grep -qv $'\r$' "$build/example.out"; then
      echo "30-windows: a line of korvane.exe $spec does not end in CR LF" >&2
      exit 1
    fi
    tr -d '\r' < "$build/example.out" | diff -u "$expected" -
    if [ -x build/korvane ]; then
      KORVANE_DRIVES="N=examples/net;P=examples/pdox" build/korvane "$spec" | diff -u - <(tr -d '\r' < "$build/example.out")
    fi
    echo "korvane.exe $spec: the same report as on Linux"
  done
fi

phase "done"
