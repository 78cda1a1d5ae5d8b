#!/usr/bin/env bash
# The Windows build: korvane.exe cross-built with mingw-w64, its test suite
# run under Wine, and the example network's reports compared with the Linux
# ones (the same bytes apart from CR LF line ends).  Then the ZIP that CPack
# makes of it: its contents, the same reports from the korvane.exe unpacked
# from it, and its quick start's commands run as they are written there.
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
# check_examples EXE [DIR]: with DIR, the reports are DIR's expected files
# byte for byte (the ZIP's, with CR LF); without it, the source tree's apart
# from the CRs.
check_examples() {
  local exe=$1 crlf_dir=${2:-} spec_expected spec expected
  for spec_expected in "P:|pdox.txt" 'P:\PARADOX.LCK|paradox.txt'; do
    spec=${spec_expected%|*}
    expected=examples/expected/${spec_expected#*|}
    wine "$exe" "$spec" > "$build/example.out"
    if grep -qv $'\r$' "$build/example.out"; then
      echo "30-windows: a line of $exe $spec does not end in CR LF" >&2
      exit 1
    fi
    tr -d '\r' < "$build/example.out" | diff -u "$expected" -
    if [ -n "$crlf_dir" ]; then
      cmp "$crlf_dir/$expected" "$build/example.out" ||
        { echo "30-windows: $exe $spec is not $crlf_dir/$expected byte for byte" >&2; exit 1; }
    fi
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

# The ZIP: exactly the stripped korvane.exe, the README, the quick start,
# the changelog, the licence, the manual as HTML, the example network and
# SHA256SUMS, in one directory, every text file with CR LF line ends; its
# korvane.exe gives the reports of its examples\expected\ byte for byte.
# Beside it, its own SHA-256.
(cd "$build" && cpack -G ZIP)
zip="$build/korvane-$version-win64.zip"
(cd "$build" && sha256sum -c --strict "$(basename "$zip").sha256")
unpacked="$build/zip-check"
rm -rf "$unpacked"
mkdir "$unpacked"
(cd "$unpacked" && cmake -E tar xf "../$(basename "$zip")")
top="$unpacked/korvane-$version-win64"
contents=$(cd "$top" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
if [ "$contents" != "./CHANGELOG.md ./LICENSE.txt ./QUICKSTART.txt ./README.md ./SHA256SUMS ./examples/README.md \
./examples/expected/paradox.txt ./examples/expected/pdox.txt ./examples/net/PDOXUSRS.NET \
./examples/pdox/PARADOX.LCK ./examples/pdox/PDOXUSRS.LCK ./examples/pdox/customer.db ./examples/pdox/orders.db \
./korvane.exe ./korvane.html " ]; then
  echo "30-windows: the ZIP holds $contents" >&2
  exit 1
fi
if x86_64-w64-mingw32-objdump -h "$top/korvane.exe" | grep -q '\.debug_'; then
  echo "30-windows: the ZIP's korvane.exe is not stripped" >&2
  exit 1
fi
# The text files: the sources' lines, each ending in CR LF.
crlf() { sed 's/$/\r/' "$1"; }
for pair in LICENSE:LICENSE.txt CHANGELOG.md:CHANGELOG.md README.md:README.md \
            packaging/windows/QUICKSTART.txt:QUICKSTART.txt examples/README.md:examples/README.md \
            examples/expected/pdox.txt:examples/expected/pdox.txt examples/expected/paradox.txt:examples/expected/paradox.txt; do
  cmp <(crlf "${pair%%:*}") "$top/${pair#*:}" ||
    { echo "30-windows: the ZIP's ${pair#*:} is not ${pair%%:*} with CR LF line ends" >&2; exit 1; }
done
for f in korvane.html SHA256SUMS; do
  if grep -qv $'\r$' "$top/$f"; then
    echo "30-windows: a line of the ZIP's $f does not end in CR LF" >&2
    exit 1
  fi
done
for f in net/PDOXUSRS.NET pdox/PARADOX.LCK pdox/PDOXUSRS.LCK pdox/customer.db pdox/orders.db; do
  cmp "examples/$f" "$top/examples/$f"
done
grep -q "Korvane $version" "$top/korvane.html"
# SHA256SUMS: every other file of the ZIP, each sum right.
sums=$(tr -d '\r' < "$top/SHA256SUMS" | sed 's/^[0-9a-f]\{64\}  //' | LC_ALL=C sort | tr '\n' ' ')
listed=$(cd "$top" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
[ "$sums" = "$listed" ] || { echo "30-windows: SHA256SUMS lists $sums" >&2; exit 1; }
(cd "$top" && sha256sum -c --strict --quiet SHA256SUMS)
check_examples "$top/korvane.exe" "$top"
# The help screen points at the manual in the ZIP.
help_end=$(wine "$top/korvane.exe" '-?' | tail -n 1 || true)
[ "$help_end" = $'Reads lock files only: nothing is ever written to them.  See korvane.html.\r' ] ||
  { echo "30-windows: the help screen ends with: $help_end" >&2; exit 1; }
phase "ZIP checked"

# The quick start, as a user types it: each of its commands (the lines
# "  > COMMAND") run by cmd in the unpacked directory, in order.  Wine's
# subst maps no drive, so a subst line is done the Wine way, with the
# drive's link in the prefix (and "subst X: /d" removes it).  The two
# reports are the ones the quick start names, examples\expected\; every
# other command ends with status 0, a scan of the example with 3 (its
# warnings); the files it writes are there, and its JSON parses.
run_quick_start() {
  local dir=$1 cmd drive target n=0 reports=0 status expected out
  rm -f "$dosdevices/n:" "$dosdevices/p:"
  while IFS= read -r cmd; do
    n=$((n + 1))
    if [[ $cmd =~ ^subst\ ([A-Z]):\ /d$ ]]; then
      drive=$(tr '[:upper:]' '[:lower:]' <<<"${BASH_REMATCH[1]}")
      [ -L "$dosdevices/$drive:" ] || { echo "30-windows: the quick start removes $drive:, never made" >&2; exit 1; }
      rm -f "$dosdevices/$drive:"
      continue
    fi
    if [[ $cmd =~ ^subst\ ([A-Z]):\ \"%CD%\\(.*)\"$ ]]; then
      drive=$(tr '[:upper:]' '[:lower:]' <<<"${BASH_REMATCH[1]}")
      target="$dir/${BASH_REMATCH[2]//\\//}"
      [ -d "$target" ] || { echo "30-windows: the quick start's $cmd names no directory" >&2; exit 1; }
      ln -sfn "$(cd "$target" && pwd)" "$dosdevices/$drive:"
      continue
    fi
    out="$build/quick-start.$n.out"
    status=0
    (cd "$dir" && wine cmd /c "$cmd") < /dev/null > "$out" 2> "$out.err" || status=$?
    expected=0
    [[ $cmd != *--scan* ]] || expected=3
    if [ "$status" -ne "$expected" ]; then
      cat "$out" "$out.err"
      echo "30-windows: the quick start's $cmd ended with status $status, not $expected" >&2
      exit 1
    fi
    case "$cmd" in
      'korvane.exe P:') expected=pdox.txt ;;
      'korvane.exe P:\PARADOX.LCK') expected=paradox.txt ;;
      *) expected= ;;
    esac
    if [ -n "$expected" ]; then
      cmp "$dir/examples/expected/$expected" "$out" ||
        { echo "30-windows: the quick start's $cmd is not examples\\expected\\$expected byte for byte" >&2; exit 1; }
      reports=$((reports + 1))
    fi
    if [[ $cmd =~ \>\ ([A-Za-z.]+)$ ]]; then
      [ -s "$dir/${BASH_REMATCH[1]}" ] || { echo "30-windows: the quick start's $cmd wrote nothing" >&2; exit 1; }
      [[ ${BASH_REMATCH[1]} != *.json ]] || python3 -m json.tool "$dir/${BASH_REMATCH[1]}" > /dev/null
    fi
    [[ $cmd != *' locks.txt' ]] || [ -s "$dir/locks.txt" ] || { echo "30-windows: $cmd wrote no locks.txt" >&2; exit 1; }
    echo "quick start: $cmd"
  done < <(tr -d '\r' < "$dir/QUICKSTART.txt" | sed -n 's/^  > //p')
  [ "$reports" -eq 2 ] || { echo "30-windows: the quick start has $reports of the example's two reports" >&2; exit 1; }
  if [ -e "$dosdevices/n:" ] || [ -e "$dosdevices/p:" ]; then
    echo "30-windows: the quick start leaves its drive letters behind" >&2
    exit 1
  fi
}
run_quick_start "$top"
phase "quick start run"

phase "done"
