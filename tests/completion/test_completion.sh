#!/usr/bin/env bash
# Sources completion/korvane.bash (path in $1) on top of bash-completion's
# helpers and checks what a few command lines complete to.  Exit status 77
# (a skip for ctest) when bash-completion is not installed.
set -u
script=${1:?usage: test_completion.sh completion/korvane.bash}

helpers=
for candidate in /usr/share/bash-completion/bash_completion /usr/local/share/bash-completion/bash_completion; do
    [ -f "$candidate" ] && { helpers=$candidate; break; }
done
if [ -z "$helpers" ]; then
    echo "bash-completion is not installed: skipped"
    exit 77
fi
# shellcheck source=/dev/null
source "$helpers"
# shellcheck source=/dev/null
source "$script"

# Outside a real completion compopt fails; record what it is asked instead.
compopt() { compopt_args+=" $*"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/sub"
touch "$tmp/a.LCK" "$tmp/b.lck" "$tmp/c.Lck" "$tmp/d.txt" "$tmp/-old.lck"

# Completes LINE (the cursor at its end) as bash would, splitting words at
# blanks and making "=" and ":" words of their own; the candidates, sorted,
# one a line, in $got.
complete_line() {
    local line=$1 word="" c i
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        case $c in
            ' ') [ -n "$word" ] && COMP_WORDS+=("$word"); word="" ;;
            = | :) [ -n "$word" ] && COMP_WORDS+=("$word"); COMP_WORDS+=("$c"); word="" ;;
            *) word+=$c ;;
        esac
    done
    COMP_WORDS+=("$word")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    compopt_args=""
    _korvane korvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect LINE CANDIDATE...: exactly these candidates.
expect() {
    local line=$1 want
    shift
    complete_line "$line"
    want=$(printf '%s\n' "$@" | LC_ALL=C sort)
    [ "$got" = "$want" ] || fail "'$line' gave [$(echo $got)], not [$(echo $want)]"
}

# expect_some LINE CANDIDATE...: these among the candidates.
expect_some() {
    local line=$1 c
    shift
    complete_line "$line"
    for c in "$@"; do
        grep -qxF -- "$c" <<<"$got" || fail "'$line' gave [$(echo $got)], without $c"
    done
}

expect_some "korvane -" '-\?' -Q -R -T --help --version --json --codepage= --scan --follow \
    --require-idle --one-application --prometheus --prometheus= --paths-from= --watch --watch= --alert-age= --rescan= \
    --locks --columns= --no-headings --raw --log --check-samba --check-samba= --serve --serve= --web-config= --smb --smb= --smb-max-age= --
expect "korvane --lo" --locks --log
expect "korvane --res" --rescan=
expect "korvane --che" --check-samba --check-samba=
expect "korvane --se" --serve --serve=
expect "korvane --serve=" ""
expect "korvane --serve --we" --web-config=
expect "korvane --scan --sm" --smb --smb= --smb-max-age=
expect "korvane --scan --smb-max-age=" ""
expect "korvane --cod" --codepage=
[[ $compopt_args == *nospace* ]] || fail "'korvane --cod' does not keep the cursor after the ="
expect "korvane -Q --codepage=85" 850 852 855 857
expect "korvane -Q --codepage=9" 932 936 949 950
complete_line "korvane --codepage="
[ "$(wc -l <<<"$got")" -eq 18 ] || fail "'korvane --codepage=' gave [$(echo $got)]"
expect "korvane --watch=" ""
expect "korvane --locks --columns=s" session slot stale
expect "korvane --locks --columns=table,us" table,user
expect "korvane --locks --columns=table,cl" table,client

# The input: directories and lock files in any case; switches before it do
# not count as file arguments.
expect "korvane -R $tmp/" "$tmp/-old.lck" "$tmp/a.LCK" "$tmp/b.lck" "$tmp/c.Lck" "$tmp/sub"
# The report file: any file; a drive is one argument.
expect "korvane P: $tmp/" "$tmp/-old.lck" "$tmp/a.LCK" "$tmp/b.lck" "$tmp/c.Lck" "$tmp/d.txt" "$tmp/sub"
expect "korvane $tmp/a.LCK -T out.txt $tmp/" ""
expect "korvane --prometheus=$tmp/d" "$tmp/d.txt"
expect "korvane --scan --paths-from=$tmp/d" "$tmp/d.txt"
expect "korvane --serve --web-config=$tmp/d" "$tmp/d.txt"
# A Samba configuration, and the directories on the way to one.
touch "$tmp/smb.conf"
expect "korvane --check-samba=$tmp/s" "$tmp/smb.conf" "$tmp/sub"
expect "korvane --scan --smb=$tmp/d" "$tmp/d.txt"
expect "korvane --pa" --paths-from=
# After "--" a word beginning with - is a file.
(cd "$tmp" && expect "korvane -- -" -old.lck; exit "$failures") || failures=$((failures + 1))
# A slash switch.
expect "korvane /Q" /Q
expect_some "korvane /" '/?' /Q /R /T

if [ "$failures" -ne 0 ]; then
    echo "$failures completion check(s) failed"
    exit 1
fi
echo "completion checks passed"
