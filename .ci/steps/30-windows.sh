#!/usr/bin/env bash
# The Windows build: korvane.exe cross-built with mingw-w64, its test suite
# run under Wine, and the example network's reports compared with the Linux
# ones (the same bytes apart from CR LF line ends).  Then the ZIP that CPack
# makes of it: its contents, and the same reports from the korvane.exe
# unpacked from it.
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

# The example network, its drives as Wine drive letters: the reports of the
# korvane.exe given, the expected ones.
ln -sfn "$PWD/examples/net" "$dosdevices/n:"
ln -sfn "$PWD/examples/pdox" "$dosdevices/p:"
check_examples() {
  local exe=$1 spec_expected spec expected
  for spec_expected in "P:|pdox.txt" 'P:\PARADOX.LCK|paradox.txt'; do
    spec=${spec_expected%|*}
    expected=examples/expected/${spec_expected#*|}
    wine "$exe" "$spec" > "$build/example.out"
    if grep -qv $'\r$' "$build/example.out"; then
      echo "30-windows: a line of $exe $spec does not end in CR LF" >&2
      exit 1
    fi
    tr -d '\r' < "$build/example.out" | diff -u "$expected" -
    if [ -x build/korvane ]; then
      KORVANE_DRIVES="N=examples/net;P=examples/pdox" build/korvane "$spec" | diff -u - <(tr -d '\r' < "$build/example.out")
    fi
    echo "$exe $spec: the same report as on Linux"
  done
}
check_examples "$build/korvane.exe"

# The file properties carry the project's version.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
strings -el "$build/korvane.exe" | grep -A1 -x FileVersion | grep -qx "$version" ||
  { echo "30-windows: korvane.exe's FileVersion is not $version" >&2; exit 1; }

# The ZIP: exactly the stripped korvane.exe, the README, the licence and the
# manual as HTML, in one directory; its korvane.exe gives the same reports.
(cd "$build" && cpack -G ZIP)
zip="$build/korvane-$version-win64.zip"
unpacked="$build/zip-check"
rm -rf "$unpacked"
mkdir "$unpacked"
(cd "$unpacked" && cmake -E tar xf "../$(basename "$zip")")
top="$unpacked/korvane-$version-win64"
contents=$(cd "$top" && find . -type f | sort | tr '\n' ' ')
if [ "$contents" != "./LICENSE.txt ./README.md ./korvane.exe ./korvane.html " ]; then
  echo "30-windows: the ZIP holds $contents" >&2
  exit 1
fi
if x86_64-w64-mingw32-objdump -h "$top/korvane.exe" | grep -q '\.debug_'; then
  echo "30-windows: the ZIP's korvane.exe is not stripped" >&2
  exit 1
fi
cmp LICENSE "$top/LICENSE.txt"
grep -q "Korvane $version" "$top/korvane.html"
check_examples "$top/korvane.exe"
phase "ZIP checked"

phase "done"
