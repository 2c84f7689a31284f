#!/usr/bin/env bash
# The man page and the shell completions against the program's own --help:
# the page renders without a warning under groff -man -ww, and every long
# option that --help names is in the page and in both completions; the bash
# completion completes options, option values and file names.
# With BUILD_DIR, also installs the build into a scratch prefix and checks
# that the page and the completions land where man, bash and zsh look.
# Usage: interface_files_test.sh BRISK_DEDUPE SOURCE_DIR [BUILD_DIR]
set -uo pipefail
bin=$(realpath "$1")
src=$(realpath "$2")
build=${3:-}
man=$src/cli/brisk-dedupe.1
bash_completion=$src/cli/completions/brisk-dedupe.bash
zsh_completion=$src/cli/completions/_brisk-dedupe
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The page: no warning at all, on the typesetter and on a UTF-8 terminal
# (where man shows it; some warnings belong to one device), and it names
# the program.
for device in ps utf8; do
    warnings=$(groff -man -ww -T"$device" "$man" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "groff -man -ww -T$device warns: $warnings"
done
text=$(groff -man -Tascii -P -cbou "$man" 2>/dev/null)
grep -q 'brisk-dedupe - remove duplicate lines' <<<"$text" || fail "the page has no NAME line"
# What the page owes a Unix user besides the options: the exit status on a
# signal, the environment (TMPDIR, no locale), its neighbours.
for part in '^ENVIRONMENT' '^ *TMPDIR' 'The locale is not used' '128\+N' 'comm\(1\)' \
    'join\(1\)' '-o -'; do
    grep -qE -- "$part" <<<"$text" || fail "the man page lacks '$part'"
done

# Every long option of --help, in the page and both completions.
options=$("$bin" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u)
[[ $(wc -l <<<"$options") -ge 18 ]] || fail "--help names too few options: $options"
for o in $options; do
    grep -qF -- "${o//-/\\-}" "$man" || fail "the man page lacks $o"
    grep -qF -- "$o" "$bash_completion" || fail "the bash completion lacks $o"
    grep -qF -- "$o" "$zsh_completion" || fail "the zsh completion lacks $o"
done
zsh -n "$zsh_completion" || fail "the zsh completion does not parse"

# The bash completion, run as bash runs it.
complete_line() {  # words... -> the completions, one a line
    bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion || exit 3
        source "$1" || exit 4
        compopt() { :; }  # only valid inside a completion that bash itself started
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=${LINE:-"$*"}
        COMP_POINT=${#COMP_LINE}
        _brisk_dedupe brisk-dedupe "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}"
    ' _ "$bash_completion" "$@"
}
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
    got=$(complete_line brisk-dedupe --kee)
    [[ $got == "--keep-order" ]] || fail "--kee completes to '$got'"
    got=$(complete_line brisk-dedupe --out)
    [[ $got == "--output=" ]] || fail "--out completes to '$got'"
    got=$(complete_line brisk-dedupe --eol "")
    [[ $(tr '\n' ' ' <<<"$got") == "auto crlf lf any " ]] || fail "--eol completes to '$got'"
    # bash splits --eol=c at the = into three words.
    got=$(LINE="brisk-dedupe --eol=c" complete_line brisk-dedupe --eol = c)
    [[ $got == "crlf" ]] || fail "--eol=c completes to '$got'"
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
    touch "$dir/words-one.txt"
    mkdir "$dir/words-dir"
    got=$(cd "$dir" && complete_line brisk-dedupe -k words-o)
    [[ $got == "words-one.txt" ]] || fail "a FILE completes to '$got'"
    got=$(cd "$dir" && complete_line brisk-dedupe -T words)
    [[ $got == "words-dir" ]] || fail "-T completes to '$got' instead of the folder only"
else
    echo "note: bash-completion is not installed; its run is skipped" >&2
fi

if [[ -n $build ]]; then
    prefix=$(mktemp -d)
    if cmake --install "$build" --prefix "$prefix" >/dev/null; then
        for f in bin/brisk-dedupe share/man/man1/brisk-dedupe.1 \
            share/bash-completion/completions/brisk-dedupe share/zsh/site-functions/_brisk-dedupe; do
            [[ -f $prefix/$f ]] || fail "cmake --install puts no $f"
        done
        MANPATH=$prefix/share/man man -w brisk-dedupe >/dev/null 2>&1 ||
            [[ ! -x $(command -v man) ]] || fail "man does not find the installed page"
    else
        fail "cmake --install failed"
    fi
    rm -rf "$prefix"
fi

((failures == 0)) && echo "man page and completions: ok"
exit $((failures > 0))
