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

# The commit the binary was built from: BUILD_DIR/REVISION when there is one
# (a kept build of an earlier commit, to race old against new), else the
# checkout's.
if [[ -s $build/REVISION ]]; then
    bin_rev="$(cat "$build/REVISION") (kept build)"
else
    bin_rev="$(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD -- src cli 2>/dev/null || echo ' (with uncommitted changes)')"
fi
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
# DuckDB: npm's @duckdb/node-api installed in $BRISK_PEERS/duckdb, driven by
# bench/duckdb_dedupe.cjs under node.
duckdb=
[[ -n $peers && -d $peers/duckdb/node_modules/@duckdb/node-api ]] && command -v node >/dev/null &&
    duckdb=$peers/duckdb
duckdb_cmd() {  # OUT_ARRAY_NAME sorted|keep IN OUT [driver option]...
    local -n arr=$1
    arr=(node "$repo/bench/duckdb_dedupe.cjs" "$duckdb" "${@:2}")
}
duckdb_version() {
    (cd "$duckdb" && node -e "const d = require('@duckdb/node-api');
        d.DuckDBInstance.create(':memory:').then(i => i.connect()).then(c => c.runAndReadAll('SELECT version()'))
        .then(r => console.log(r.getRows()[0][0]))" 2>/dev/null) || echo '?'
}
peer_notes() {
    [[ -n $peers ]] || echo "BRISK_PEERS is not set: rling, duplicut and DuckDB are skipped."
    [[ -z $peers || -n $rling ]] || echo "No rling in $peers: skipped."
    [[ -z $peers || -n $duplicut ]] || echo "No duplicut in $peers: skipped."
    [[ -z $peers || -n $duckdb ]] || echo "No DuckDB in $peers/duckdb (or no node): skipped."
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
        part100[1-9] | part1010) echo "--lines 10000000 --eol lf --seed ${1#part}" ;;
        *) echo "${0##*/}: unknown list '$1' (wl10m, leaks10m, high1m, wl50m, wl100m, rep1g)" >&2; exit 1 ;;
    esac
}
# The big lists are made of ten generator lists of 10M lines (seeds 1001 to
# 1010, in $data/parts): wl100m is the ten in a row; rep1g is the ten
# repeated ten times, rotated by one list each time (round r starts at list
# r), so a billion lines with the 16M distinct lines of wl100m. Compressed
# twins: NAME.txt.gz (gzip -1) and NAME.txt.zst (zstd -1).
part_seeds=(1001 1002 1003 1004 1005 1006 1007 1008 1009 1010)
part_file() { echo "$data/parts/wl10m-s$1.txt"; }
ensure_list() {  # name: makes the list unless it is there
    local f s r i parts=()
    f=$(list_file "$1")
    [[ -s $f ]] && return 0
    case $1 in
        wl100m | rep1g)
            mkdir -p "$data/parts"
            for s in "${part_seeds[@]}"; do
                [[ -s $(part_file "$s") ]] && continue
                echo "generating $(part_file "$s") ..." >&2
                # shellcheck disable=SC2046
                python3 "$gen" $(list_args "part$s") "$(part_file "$s").tmp" &
            done
            wait
            for s in "${part_seeds[@]}"; do
                [[ -s $(part_file "$s").tmp ]] && mv "$(part_file "$s").tmp" "$(part_file "$s")"
            done
            if [[ $1 == wl100m ]]; then
                for s in "${part_seeds[@]}"; do parts+=("$(part_file "$s")"); done
            else
                for ((r = 0; r < 10; r++)); do
                    for ((i = 0; i < 10; i++)); do parts+=("$(part_file "${part_seeds[$(((r + i) % 10))]}")"); done
                done
            fi
            echo "concatenating $f from ${#parts[@]} lists ..." >&2
            cat "${parts[@]}" >"$f.tmp"
            ;;
        *)
            echo "generating $f ..." >&2
            # shellcheck disable=SC2046
            python3 "$gen" $(list_args "$1") "$f.tmp"
            ;;
    esac
    mv "$f.tmp" "$f"
}
ensure_compressed() {  # name gz|zst: the list compressed at level 1, made once
    local f c
    f=$(list_file "$1")
    c=$f.$2
    [[ -s $c ]] && return 0
    ensure_list "$1"
    echo "compressing $c ..." >&2
    case $2 in
        gz) gzip -1 -c "$f" >"$c.tmp" ;;
        zst) zstd -q -1 -c "$f" >"$c.tmp" ;;
    esac
    mv "$c.tmp" "$c"
}

# The list as DuckDB can read it: the list itself when it is valid UTF-8,
# else its UTF-8 twin NAME.utf8.txt (the generator writes a few lines in
# Windows-1252, which DuckDB refuses: converted by iconv, the same lines in
# the same order, a few hundred of them a byte or two longer). Prints
# nothing when neither can be had.
utf8_list() {  # file
    local f=$1 t=${1%.txt}.utf8.txt
    if iconv -f UTF-8 -t UTF-8 "$f" >/dev/null 2>&1; then echo "$f"; return 0; fi
    if [[ ! -s $t ]]; then
        iconv -f CP1252 -t UTF-8 "$f" >"$t.tmp" 2>/dev/null && mv "$t.tmp" "$t" || { rm -f "$t.tmp"; return 0; }
    fi
    echo "$t"
}
# duckdb_back IN_USED FILE: DuckDB's output as the bytes of the original list
# (converted back when it read the UTF-8 twin).
duckdb_back() {
    if [[ $1 == *.utf8.txt ]]; then iconv -f UTF-8 -t CP1252 "$2"; else cat "$2"; fi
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
# duckdb_ok sorted|keep IN_USED FILE REFERENCE: DuckDB's output, converted
# back, holds the reference's lines (alphabetised: the same set; the twin's
# byte order differs from the list's on converted lines) or equals it (keep).
duckdb_ok() {
    if [[ $1 == sorted ]]; then
        duckdb_back "$2" "$3" | LC_ALL=C sort -S 10% | cmp -s - "$4" || return 1
        [[ $2 == *.utf8.txt ]] || LC_ALL=C sort -c -u "$3" 2>/dev/null
    else
        duckdb_back "$2" "$3" | cmp -s - "$4"
    fi
}
same_as() {  # ours|peer FILE REFERENCE: identical line for line
    if [[ $1 == ours ]]; then our_lines "$2" | cmp -s - "$3"; else cmp -s "$2" "$3"; fi
}

# ---------------------------------------------------------------------------
# Peak space used while a run goes, sampled in the background every 0.2 s:
# the files under DIR (du), and the growth of the file system that holds it
# (df), which also sees nameless temporary files and the output being
# written, but also whatever else writes there meanwhile.
fs_used() { df -k --output=used "$1" | tail -n 1 | tr -d ' '; }
watch_start() {  # dir file: the file gets "du_peak_kib df_peak_kib"
    local base empty
    base=$(fs_used "$1")
    # The folder's own size (4 KiB, empty) is not temporary space.
    empty=$(du -sk "$1" 2>/dev/null | cut -f1)
    echo 0 0 >"$2"
    (
        peak=0 grow=0
        while :; do
            k=$(($(du -sk "$1" 2>/dev/null | cut -f1) - ${empty:-0}))
            g=$(($(fs_used "$1") - base))
            ((k > peak || g > grow)) && {
                ((k > peak)) && peak=$k
                ((g > grow)) && grow=$g
                echo "$peak $grow" >"$2"
            }
            sleep 0.2
        done
    ) &
    watcher=$!
}
watch_stop() { kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null || true; }

# ---------------------------------------------------------------------------
# Caps for the big lists, so that no run can take the shared machine down:
# each command under a time limit (BRISK_BENCH_TIMEOUT seconds, default 900;
# exit 124 when it is reached) and a limit on its private writable memory
# (BRISK_BENCH_DATA_CAP, default 12G: prlimit --data, RLIMIT_DATA, which
# counts what the process allocates but not a file it maps read-only, nor
# address space reserved and not yet writable, as DuckDB reserves many
# gigabytes of; an address-space cap, --as, fails both the old engine,
# which maps the input, and DuckDB while they use a few GiB). A run that
# needs more fails to allocate.
cap_time=${BRISK_BENCH_TIMEOUT:-900}
cap_data=${BRISK_BENCH_DATA_CAP:-12G}
# brisk-dedupe itself runs under the time limit only: it keeps to its own
# memory limit, and builds before the streaming engine fail under any cap
# of the kind on the billion-line list ("not enough memory" at 1.4 GiB of
# RSS: they size their buffers by the memory available, not by the cap).
capped() {  # OUT_ARRAY_NAME COMMAND...
    local -n arr=$1
    shift
    if [[ $1 == "$bin" ]]; then
        arr=(timeout -k 10 "$cap_time" "$@")
    else
        arr=(timeout -k 10 "$cap_time" prlimit --data="$(numfmt --from=iec "$cap_data")" -- "$@")
    fi
}
