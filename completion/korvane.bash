# bash completion for korvane                              -*- shell-script -*-
#
# Switches (-? -Q -R -T, and /? /Q /R /T), the long options and their
# values, then the file arguments: the first one (the input) completes
# directories and lock files (*.LCK in any case), the second (the report
# file) any file.  After "--" every word is a file argument.  "-?" and "/?"
# are offered as "-\?" and "/\?", so that the shell does not take them for
# a glob.

_korvane()
{
    local cur prev words cword split
    # -n : keeps a drive argument such as P: one word.
    _init_completion -s -n : || return

    # Korvane's own tables, and the double-byte code pages hosts convert.
    local codepages="437 850 852 855 857 866 932 936 949 950 1250 1251 1252 1253 1254 1255 1256 1257"

    # The value of a long option, given as --option=value.
    if [[ $split == true ]]; then
        case $prev in
            --codepage)
                COMPREPLY=($(compgen -W "$codepages" -- "$cur"))
                return
                ;;
            --prometheus | --paths-from | --smb | --web-config)
                _filedir
                return
                ;;
            --check-samba)
                # A Samba configuration: smb.conf and its includes.
                _filedir conf
                return
                ;;
            --columns)
                # A list: the column that the last comma begins.
                local listed=${cur%"${cur##*,}"}
                COMPREPLY=($(compgen -P "$listed" -W "help directory file table session slot user kind what stale age client" -- "${cur##*,}"))
                compopt -o nospace
                return
                ;;
            --watch | --alert-age | --rescan | --serve | --smb-max-age)
                # A number of seconds, a duration, an ADDRESS:PORT: nothing to offer.
                return
                ;;
        esac
    fi

    # The file arguments already given, and whether "--" came before.
    local i word files=0 options=true
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $options == true && $word == -- ]]; then
            options=false
        elif [[ $options == true && ($word == -* || $word == /? || $word == /) ]]; then
            :
        elif [[ -n $word ]]; then
            files=$((files + 1))
        fi
    done

    if [[ $options == true && $cur == -* ]]; then
        local candidate
        local -a candidates=('-\?' -Q -R -T --help --version --json --codepage= --scan
            --follow --require-idle --one-application --prometheus --prometheus= --paths-from= --watch
            --watch= --alert-age= --rescan= --locks --columns= --no-headings --raw --log --check-samba --check-samba= --serve --serve= --web-config= --smb --smb= --smb-max-age= --)
        COMPREPLY=()
        for candidate in "${candidates[@]}"; do
            [[ $candidate == "$cur"* || ${candidate//\\/} == "$cur"* ]] &&
                COMPREPLY+=("$candidate")
        done
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
        return
    fi

    case $files in
        0) _filedir '[Ll][Cc][Kk]' ;;
        1) _filedir ;;
        *) COMPREPLY=() ;;
    esac
    __ltrim_colon_completions "$cur"

    # A slash switch, beside the host paths that begin like it.  As file
    # names are, "/?" is quoted by the shell.
    if [[ $options == true && ($cur == / || $cur == /[?QRTqrt\\]) ]]; then
        local candidate
        compopt -o filenames
        for candidate in '/?' /Q /R /T; do
            [[ $candidate == "${cur//\\/}"* ]] && COMPREPLY+=("$candidate")
        done
    fi
} &&
    complete -F _korvane korvane korvane.exe

# ex: filetype=sh
