#!/usr/bin/env bash
# The window's run (brisk-dedupe --window) on every core against one thread.
#
#   bench/window.sh [BUILD_DIR]        (make bench-window builds first, then runs this)
#
# Environment:
#   ROUNDS=5                 rounds (at least 3); the runs of a round interleaved, order rotated
#   BRISK_WINDOW_DATA=DIR    where the two CR LF lists live (default /work/bench-data if it
#                            exists, else bench/out/data); made there by the generator if missing
#   BRISK_WINDOW_BEFORE=BIN  a brisk-dedupe of an earlier build, raced as "before" at its
#                            own one-thread --window run (its peak memory is the reference)
#
# Both lists (10M lines, CR LF: the generator's list and its --leaks list),
# both modes (alphabetised, -k), at -j 1, 2, 4, 8 and all cores, and on two
# cores through taskset. For each: median wall time, the median of the
# per-round ratios to -j 1 of the same round, median peak RSS. Every output
# is compared with the -j 1 output of its round, byte for byte, and so are
# the figures printed on standard error but the seconds. Targets: all cores
# at most 0.25 x -j 1, two cores (taskset) never slower than -j 1, peak RSS
# at most 1.1 x before's (when BRISK_WINDOW_BEFORE is given). Exits 1 when
# an output or a figure differs. The report also goes to bench/out/window.md.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$repo/$build
bin=$build/cli/brisk-dedupe
[[ -x $bin ]] || { echo "window.sh: $bin is missing; build first (make bench-window)" >&2; exit 1; }
before=${BRISK_WINDOW_BEFORE:-}
rounds=${ROUNDS:-5}
((rounds >= 3)) || rounds=3
default_data=$repo/bench/out/data
[[ -d /work/bench-data ]] && default_data=/work/bench-data
data=${BRISK_WINDOW_DATA:-$default_data}
gen=${BRISK_WORDLIST_GEN:-$repo/../shared/bench/make_wordlist.py}
out=$repo/bench/out
work=$out/window
mkdir -p "$data" "$work"
report=$out/window.md
cores=$(nproc)

list_file() { echo "$data/$1.txt"; }
ensure_list() {  # name: generates the list unless it is there
    local f args
    f=$(list_file "$1")
    [[ -s $f ]] && return 0
    case $1 in
        wl10m-crlf) args="--lines 10000000 --eol crlf" ;;
        leaks10m-crlf) args="--lines 10000000 --eol crlf --leaks" ;;
    esac
    echo "generating $f ..." >&2
    # shellcheck disable=SC2086
    python3 "$gen" "$f.tmp" $args
    mv "$f.tmp" "$f"
}

# The runs: name -> command prefix (the list, the mode and -o follow).
runs=(j1 j2 j4 j8 "j$cores" taskset2)
[[ -n $before ]] && runs+=(before)
command_of() {  # run -> the words before --window
    case $1 in
        before) echo "$before" ;;
        taskset2) echo "taskset -c 0,1 $bin" ;;
        j*) echo "$bin -j ${1#j}" ;;
    esac
}

# measure RUN LIST MODE ROUND: one run; appends "wall_ms rss_kib" to the
# run's file and leaves its output and figures for the checks.
measure() {
    local run=$1 list=$2 mode=$3 round=$4 t0 t1 rss
    local -a cmd
    read -r -a cmd <<<"$(command_of "$run")"
    local o=$work/$list.$mode.$run.out
    local k=()
    [[ $mode == keep ]] && k=(-k)
    # The previous round's output goes before the clock starts: replacing
    # it would also have the file system drop its 40 MB (7 to 30 ms here),
    # the same for every run whatever its thread count.
    rm -f "$o"
    t0=$(date +%s%N)
    /usr/bin/time -f %M -o "$work/rss" "${cmd[@]}" --window "${k[@]}" -o "$o" "$(list_file "$list")" \
        2>"$work/$list.$mode.$run.err"
    t1=$(date +%s%N)
    rss=$(tail -n 1 "$work/rss")
    echo "$round $(((t1 - t0) / 1000000)) $rss" >>"$work/$list.$mode.$run.times"
}

# check LIST MODE RUN: the output and the figures (but the seconds) are -j 1's.
failed=0
check() {
    local list=$1 mode=$2 run=$3 base=$work/$1.$2.j1
    if ! cmp -s "$work/$list.$mode.$run.out" "$base.out"; then
        echo "window.sh: $list $mode $run: output differs from -j 1" >&2
        failed=1
    fi
    if ! diff -q <(grep -v secs "$work/$list.$mode.$run.err") <(grep -v secs "$base.err") >/dev/null; then
        echo "window.sh: $list $mode $run: figures differ from -j 1" >&2
        failed=1
    fi
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

lists=(wl10m-crlf leaks10m-crlf)
modes=(sorted keep)
for list in "${lists[@]}"; do ensure_list "$list"; done
rm -f "$work"/*.times

for ((round = 1; round <= rounds; round++)); do
    for list in "${lists[@]}"; do
        for mode in "${modes[@]}"; do
            # Rotate the order of the runs from round to round.
            n=${#runs[@]}
            for ((i = 0; i < n; i++)); do
                run=${runs[$(((i + round) % n))]}
                measure "$run" "$list" "$mode" "$round"
            done
            for run in "${runs[@]}"; do
                [[ $run == j1 ]] || check "$list" "$mode" "$run"
            done
        done
    done
    echo "round $round of $rounds done" >&2
done

{
    echo "# The window's run on every core ($(date -u +%Y-%m-%dT%H:%MZ), $(git -C "$repo" rev-parse --short HEAD))"
    echo
    echo "brisk-dedupe --window, $rounds interleaved rounds, $cores cores (nproc). Ratio: median of the"
    echo "per-round ratios of the run's wall time to -j 1's in the same round."
    for list in "${lists[@]}"; do
        for mode in "${modes[@]}"; do
            echo
            echo "## $list, $([[ $mode == keep ]] && echo "in input order (-k)" || echo alphabetised)"
            echo
            echo "| run | median wall | ratio to -j 1 | median peak RSS |"
            echo "|---|---:|---:|---:|"
            for run in "${runs[@]}"; do
                f=$work/$list.$mode.$run.times
                wall=$(awk '{ print $2 }' "$f" | median)
                rss=$(awk '{ print $3 }' "$f" | median)
                ratio=$(join <(sort "$f") <(sort "$work/$list.$mode.j1.times") |
                    awk '{ printf "%.4f\n", $2 / $4 }' | median)
                printf '| %s | %.3f s | %.3f | %.0f MiB |\n' "$run" "$(echo "$wall / 1000" | bc -l)" \
                    "$ratio" "$(echo "$rss / 1024" | bc -l)"
                echo "$ratio" >"$work/$list.$mode.$run.ratio"
                echo "$rss" >"$work/$list.$mode.$run.rss"
            done
        done
    done
    echo
    echo "## Targets"
    echo
    for list in "${lists[@]}"; do
        for mode in "${modes[@]}"; do
            all=$(cat "$work/$list.$mode.j$cores.ratio")
            two=$(cat "$work/$list.$mode.taskset2.ratio")
            line="- $list $mode: all cores $all x -j 1 ($(awk -v r="$all" 'BEGIN { print r <= 0.25 ? "met" : "MISSED" }'))"
            line+="; two cores (taskset) $two x ($(awk -v r="$two" 'BEGIN { print r <= 1.0 ? "met" : "MISSED" }'))"
            if [[ -n $before ]]; then
                mine=$(cat "$work/$list.$mode.j$cores.rss")
                ref=$(cat "$work/$list.$mode.before.rss")
                line+="; peak RSS $(awk -v a="$mine" -v b="$ref" 'BEGIN { printf "%.3f x before (%s)", a / b, a <= 1.1 * b ? "met" : "MISSED" }')"
            fi
            echo "$line"
        done
    done
} | tee "$report"
exit "$failed"
