# shellcheck shell=bash
# Shared by bench/run.sh and bench/spill.sh: the binary and what it supports,
# the peers, the lists, one measured run, medians and output checks.
# Sourced, not run:
#
#   source bench/lib.sh NAME MIN_ROUNDS [BUILD_DIR]
#
# sets repo (the checkout), build (BUILD_DIR, default build, relative to the
# checkout), work (bench/out/NAME, made here) and rounds ($ROUNDS, default 3,
# at least MIN_ROUNDS).

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${3:-build}
[[ $build = /* ]] || build=$repo/$build
work=$repo/bench/out/$1
mkdir -p "$work"
rounds=${ROUNDS:-3}
((rounds >= $2)) || rounds=$2

bin=$build/cli/brisk-dedupe
out=$repo/bench/out
data=${BRISK_BENCH_DATA:-$out/data}
gen=${BRISK_WORDLIST_GEN:-$repo/../shared/bench/make_wordlist.py}
peers=${BRISK_PEERS:-}
rank=$repo/bench/cp1252_rank.py
mkdir -p "$out" "$data"

[[ -x $bin ]] || { echo "${0##*/}: $bin is missing; build first (make bench)" >&2; exit 1; }
for tool in mawk sort python3 /usr/bin/time cmp; do
    command -v "$tool" >/dev/null || { echo "${0##*/}: $tool is missing" >&2; exit 1; }
done

# ---------------------------------------------------------------------------
# What this build of brisk-dedupe supports, so that the scripts work before
# and after the thread, memory and interface changes: an option must be in
# its --help and be taken on a run of an empty list (a build may list an
# option that it does not take yet).
help_text=$("$bin" --help 2>&1 || true)
has_opt() { grep -q -e "$1" <<<"$help_text"; }
has_threads=0 has_output=0 has_memory=0
has_opt '--output' && has_output=1
takes() {  # option...: 0 when a run of an empty list with them succeeds
    local probe
    probe=$(mktemp -d)
    : >"$probe/in"
    local -a c
    brisk_cmd c "$probe/in" "$probe/out" "$@"
    "${c[@]}" >/dev/null 2>&1
    local rc=$?
    rm -rf "$probe"
    return $rc
}

# brisk_cmd OUT_ARRAY_NAME IN OUT [OPTION]...: the command line for one run
# (with -q unless quiet is set empty).
quiet=-q
# The old interface (operands INPUT OUTPUT, --lf to cut at LF) and the new
# one (FILE... -o OUTPUT, line end detected) are both handled.
brisk_cmd() {
    local -n arr=$1
    local in=$2 o=$3
    shift 3
    if ((has_output)); then
        arr=("$bin" ${quiet:+"$quiet"} "$@" -o "$o" "$in")
    else
        arr=("$bin" ${quiet:+"$quiet"} --lf "$@" "$in" "$o")
    fi
}

has_opt '--threads' && takes -j 1 && has_threads=1
has_opt '--memory' && takes --memory 1M -T "${TMPDIR:-/tmp}" && has_memory=1

# The old interface gives a list that ends with a line end an empty last line;
# the peers (and the new interface) do not. The checks drop it from our side.
legacy_empty_line=$((has_output ? 0 : 1))

# Peers: binaries in $BRISK_PEERS; a missing one is skipped with a note.
peer_bin() {  # name -> path, or nothing
    [[ -n $peers && -x $peers/$1 ]] && echo "$peers/$1"
    return 0
}
rling=$(peer_bin rling)
duplicut=$(peer_bin duplicut)
peer_notes() {
    [[ -n $peers ]] || echo "BRISK_PEERS is not set: rling and duplicut are skipped."
    [[ -z $peers || -n $rling ]] || echo "No rling in $peers: skipped."
    [[ -z $peers || -n $duplicut ]] || echo "No duplicut in $peers: skipped."
    return 0
}

# ---------------------------------------------------------------------------
# The lists, made by the generator once and reused: name -> file, arguments.
list_file() { echo "$data/$1.txt"; }
list_args() {
    case $1 in
        wl10m) echo "--lines 10000000 --eol lf" ;;
        leaks10m) echo "--lines 10000000 --eol lf --leaks" ;;
        high1m) echo "--lines 1000000 --eol lf --high-bytes" ;;
        wl50m) echo "--lines 50000000 --eol lf --seed 50" ;;
        *) echo "${0##*/}: unknown list '$1' (wl10m, leaks10m, high1m, wl50m)" >&2; exit 1 ;;
    esac
}
ensure_list() {  # name: generates the list unless it is there
    local f
    f=$(list_file "$1")
    [[ -s $f ]] && return 0
    [[ $1 == wl1g ]] && { echo "${0##*/}: $f is missing (made by hand, see bench/README.md)" >&2; exit 1; }
    echo "generating $f ..." >&2
    # shellcheck disable=SC2046
    python3 "$gen" $(list_args "$1") "$f.tmp"
    mv "$f.tmp" "$f"
}

# The longest line in bytes: duplicut drops lines over its limit (-l, default
# 1024, at most 4095), so it is raised when a list needs it.
longest_line() { LC_ALL=C wc -L <"$1"; }

# ---------------------------------------------------------------------------
# measure RESULT_VAR STDOUT_FILE COMMAND...: runs COMMAND once; RESULT_VAR
# gets "wall_ms peak_rss_kib exit_status". Wall time is our own clock (finer
# than time(1)'s); the peak RSS is time(1)'s %M, the largest process.
measure() {
    local -n res=$1
    local so=$2 t0 t1 rc=0 tf
    shift 2
    tf=$(mktemp)
    t0=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$tf" "$@" >"$so" 2>>"$work/stderr.log" || rc=$?
    t1=$(date +%s%N)
    res="$(((t1 - t0) / 1000000)) $(tail -n 1 "$tf") $rc"
    rm -f "$tf"
}

median() { sort -g | awk '{a[NR]=$1} END {if (!NR) print "nan"; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
fmt() { awk -v x="$1" -v f="${2:-%.2f}" 'BEGIN {if (x == "nan") print "–"; else printf f, x}'; }
verdict() { awk -v x="$1" -v t="$2" 'BEGIN {print (x == "nan") ? "not measured" : (x <= t) ? "met" : "MISSED"}'; }

# ---------------------------------------------------------------------------
# Checks. Each prints one line "check: ...: ok|FAILED|differs"; FAILED (ours)
# sets status=1, "differs" (a peer) is only reported.
status=0
report() {  # ours|peer description command...
    local who=$1 what=$2
    shift 2
    if "$@"; then
        echo "  check: $what: ok"
    elif [[ $who == ours ]]; then
        echo "  check: $what: FAILED"
        status=1
    else
        echo "  check: $what: differs"
    fi
}

# our_lines FILE: our output as the peers would write it (see legacy_empty_line).
our_lines() {
    if ((legacy_empty_line)); then grep -av '^$' "$1" || true; else cat "$1"; fi
}

# alpha_ok FILE SORT_U_OUTPUT: FILE is strictly ascending in the order that
# this build writes (so no line repeats) and holds exactly the lines of
# LC_ALL=C sort -u's output. A build with --collate writes byte order by
# default, sort's own: FILE is then that output exactly. An older build
# writes the Windows-1252 code order: FILE, its bytes replaced by their
# ranks in that order, is ascending in byte order.
alpha_ok() {
    if has_opt '--collate'; then
        our_lines "$1" | cmp -s - "$2"
        return
    fi
    local ranked=$work/check.ranked
    our_lines "$1" | python3 "$rank" >"$ranked"
    LC_ALL=C sort -c -u "$ranked" 2>/dev/null || { rm -f "$ranked"; return 1; }
    python3 "$rank" <"$2" | LC_ALL=C sort | cmp -s - "$ranked"
    local rc=$?
    rm -f "$ranked"
    return $rc
}
same_as() {  # ours|peer FILE REFERENCE: identical line for line
    if [[ $1 == ours ]]; then our_lines "$2" | cmp -s - "$3"; else cmp -s "$2" "$3"; fi
}
