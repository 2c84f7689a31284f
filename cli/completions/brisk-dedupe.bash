# bash completion for brisk-dedupe                           -*- shell-script -*-

_brisk_dedupe() {
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        -o | --output | -x | --exclude | -X | --exclude-from | --files0-from | --intersect | -D | --duplicates)
            _filedir
            return
            ;;
        -T | --temp-dir)
            _filedir -d
            return
            ;;
        --eol)
            COMPREPLY=($(compgen -W 'auto crlf lf any' -- "$cur"))
            return
            ;;
        --collate)
            COMPREPLY=($(compgen -W 'bytes cp1252' -- "$cur"))
            return
            ;;
        -j | --threads)
            COMPREPLY=($(compgen -W "$(seq 1 "$(nproc 2>/dev/null || echo 1)")" -- "$cur"))
            return
            ;;
        -m | --memory)
            COMPREPLY=($(compgen -W '256M 1G 4G 16G' -- "$cur"))
            return
            ;;
        -h | --help | -V | --version)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--output= --eol= --crlf --lf --window --keep-order
            --collate= --count --by-count --ignore-case --lower --upper --min-length=
            --max-length= --repeated --unique --hex --zero-terminated --exclude= --exclude-from=
            --files0-from= --intersect= --duplicates= --raw --verbose --quiet --timings
            --threads= --memory= --temp-dir= --help --version -o -k -c -i -d -u -z -x -X -D -v -q
            -j -m -T
            -h -V' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    _filedir
} &&
    complete -F _brisk_dedupe brisk-dedupe

# ex: filetype=sh
