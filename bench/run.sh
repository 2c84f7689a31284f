#!/usr/bin/env bash
# brisk-dedupe against the usual peer tools on large generated word lists.
#
#   bench/run.sh [BUILD_DIR]        (make bench builds first, then runs this)
#
# Environment:
#   ROUNDS=3                  rounds per list (at least 3); tools interleaved in each round
#   BRISK_BENCH_DATA=DIR      where the generated lists live (default bench/out/data);
#                             lists already there are reused
#   BRISK_BENCH_LISTS="10m high1m"   which lists to run
#
# Prints one table per list: median wall time, median peak resident memory,
# and each figure as the median of its ratios to the peer measured in the
# same round. Then checks that every tool produced the same set of lines and
# that the order-preserving output equals mawk's line for line. Exits 1 when
# a check fails. The last tables are also written to bench/out/latest.md.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$repo/$build
bin=$build/cli/brisk-dedupe
rounds=${ROUNDS:-3}
((rounds >= 3)) || rounds=3
out=$repo/bench/out
data=${BRISK_BENCH_DATA:-$out/data}
gen=${BRISK_WORDLIST_GEN:-$repo/../shared/bench/make_wordlist.py}
lists=${BRISK_BENCH_LISTS:-"10m high1m"}
work=$out/run
mkdir -p "$out" "$data" "$work"

[[ -x $bin ]] || { echo "run.sh: $bin is missing; build first (make bench)" >&2; exit 1; }
for tool in mawk sort python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done

# ---------------------------------------------------------------------------
# The lists: generated once, reused afterwards.
list_file() {
    case $1 in
        10m) echo "$data/wl10m.txt" ;;
        high1m) echo "$data/wl1m-high.txt" ;;
        *) echo "run.sh: unknown list '$1'" >&2; exit 1 ;;
    esac
}
list_args() {
    case $1 in
        10m) echo "--lines 10000000 --seed 1 --eol crlf" ;;
        high1m) echo "--lines 1000000 --seed 1 --eol crlf --high-bytes" ;;
    esac
}
for l in $lists; do
    f=$(list_file "$l")
    if [[ ! -s $f ]]; then
        echo "generating $f ..." >&2
        # shellcheck disable=SC2046
        python3 "$gen" $(list_args "$l") "$f.part"
        mv "$f.part" "$f"
    fi
done

# ---------------------------------------------------------------------------
# One measured run: wall seconds (3 decimals) and peak RSS in KiB.
tools=(brisk-alpha brisk-keep sort-u-p1 sort-u mawk)
run_tool() {  # tool input output
    local tool=$1 in=$2 o=$3
    case $tool in
        brisk-alpha) "$bin" -q --window "$in" -o "$o" ;;
        brisk-keep) "$bin" -q -k --window "$in" -o "$o" ;;
        sort-u-p1) LC_ALL=C sort -u --parallel=1 "$in" -o "$o" ;;
        sort-u) LC_ALL=C sort -u "$in" -o "$o" ;;
        mawk) mawk '!seen[$0]++' "$in" >"$o" ;;
    esac
}
export -f run_tool
export bin

measure() {  # tool input output -> "wall rss_kib"
    local t0 t1 stats
    t0=$(date +%s%N)
    /usr/bin/time -f '%e %M' -o "$work/time.txt" bash -c 'run_tool "$@"' _ "$1" "$2" "$3"
    t1=$(date +%s%N)
    stats=$(tail -n 1 "$work/time.txt")
    # The wall time of our own clock (finer than %e); the peak RSS from time(1).
    echo "$(( (t1 - t0) / 1000000 )) ${stats#* }"
}

peer_of() {
    case $1 in
        brisk-alpha) echo "sort-u-p1 sort-u" ;;
        brisk-keep) echo "mawk" ;;
        *) echo "" ;;
    esac
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

cores=$(nproc)
cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //' || true)
{
    echo "Machine: $cores cores ($cpu), $(free -g | awk '/Mem:/ {print $2}') GiB RAM; $(date -u +%Y-%m-%dT%H:%MZ)"
    echo "Tools: $(sort --version | head -1); mawk $(mawk -W version 2>&1 | head -1 | awk '{print $2}'); brisk-dedupe $("$bin" --version | awk '{print $2}')"
    echo "Rounds: $rounds, tools interleaved (order rotated each round); wall = median, RSS = median peak"
    echo
} | tee "$out/latest.md"

status=0
for l in $lists; do
    in=$(list_file "$l")
    size=$(stat -c %s "$in")
    cat "$in" >/dev/null  # warm the page cache for every tool alike
    declare -A wall=() rss=()
    for ((r = 0; r < rounds; r++)); do
        n=${#tools[@]}
        for ((i = 0; i < n; i++)); do
            tool=${tools[$(((i + r) % n))]}
            read -r ms kib < <(measure "$tool" "$in" "$work/$l.$tool.out")
            wall[$tool,$r]=$ms
            rss[$tool,$r]=$kib
            echo "  $l round $((r + 1)) $tool: $(awk -v m="$ms" 'BEGIN {printf "%.3f", m/1000}') s, $((kib / 1024)) MiB" >&2
        done
    done

    {
        printf '### %s: %s (%d bytes, %d lines)\n\n' "$l" "$(basename "$in")" "$size" "$(wc -l <"$in")"
        echo "| tool | wall s (median) | peak RSS MiB | RSS / input | ratio to peer (median of rounds) |"
        echo "|---|---:|---:|---:|---|"
        for tool in "${tools[@]}"; do
            w=$(for ((r = 0; r < rounds; r++)); do echo "${wall[$tool,$r]}"; done | median)
            m=$(for ((r = 0; r < rounds; r++)); do echo "${rss[$tool,$r]}"; done | median)
            ratios=""
            for peer in $(peer_of "$tool"); do
                q=$(for ((r = 0; r < rounds; r++)); do
                    awk -v a="${wall[$tool,$r]}" -v b="${wall[$peer,$r]}" 'BEGIN {printf "%.3f\n", a/b}'
                done | median)
                ratios+="$(printf '%.2f' "$q") × $peer; "
            done
            printf '| %s | %.3f | %.0f | %.2f | %s |\n' "$tool" "$(awk -v m="$w" 'BEGIN {print m/1000}')" \
                "$(awk -v k="$m" 'BEGIN {print k/1024}')" "$(awk -v k="$m" -v s="$size" 'BEGIN {print k*1024/s}')" \
                "${ratios%; }"
        done
        echo
    } | tee -a "$out/latest.md"

    # Targets (stated for the 10-million-line list; shown for every list).
    {
        ratio() {  # tool peer
            for ((r = 0; r < rounds; r++)); do
                awk -v a="${wall[$1,$r]}" -v b="${wall[$2,$r]}" 'BEGIN {printf "%.4f\n", a/b}'
            done | median
        }
        verdict() { awk -v x="$1" -v t="$2" 'BEGIN {print (x <= t) ? "met" : "MISSED"}'; }
        a1=$(ratio brisk-alpha sort-u-p1)
        an=$(ratio brisk-alpha sort-u)
        k=$(ratio brisk-keep mawk)
        ma=$(for ((r = 0; r < rounds; r++)); do echo "${rss[brisk-alpha,$r]}"; done | median)
        mk=$(for ((r = 0; r < rounds; r++)); do echo "${rss[brisk-keep,$r]}"; done | median)
        fa=$(awk -v k="$ma" -v s="$size" 'BEGIN {printf "%.2f", k*1024/s}')
        fk=$(awk -v k="$mk" -v s="$size" 'BEGIN {printf "%.2f", k*1024/s}')
        echo "Targets: alphabetised ≤ 0.7 × sort -u --parallel=1: $(printf '%.2f' "$a1") $(verdict "$a1" 0.7);" \
            "not slower than sort -u: $(printf '%.2f' "$an") $(verdict "$an" 1.0);" \
            "order-preserving ≤ 0.5 × mawk: $(printf '%.2f' "$k") $(verdict "$k" 0.5);" \
            "peak memory ≤ 4 × input: $fa / $fk $(verdict "$(awk -v a="$fa" -v b="$fk" 'BEGIN {print (a > b) ? a : b}')" 4.0)"
        echo
    } | tee -a "$out/latest.md"

    # Correctness of the last round. Peers see CR LF lines as lines ending in
    # CR; ours are cut at CR LF. A list that ends with a line end has, for us
    # as for the window, a last empty line, which the peers do not see: it is
    # added to their side when their output has no empty line of its own.
    ends_with_eol=0
    [[ $(tail -c 1 "$in" | od -An -c | tr -d ' ') == '\n' ]] && ends_with_eol=1
    norm() { LC_ALL=C sed 's/\r$//' "$1"; }
    with_final_empty() {  # file: normalised lines, plus an empty one at the end if needed
        norm "$1"
        if ((ends_with_eol)) && ! norm "$1" | grep -qx ''; then echo; fi
    }
    set_of() { with_final_empty "$1" | LC_ALL=C sort -u; }
    ours_set() { norm "$1" | LC_ALL=C sort -u; }
    check() {  # description command...
        if "${@:2}"; then echo "  check: $1: ok"; else echo "  check: $1: FAILED"; status=1; fi
    }
    same_files() { cmp -s "$1" "$2"; }
    {
        ours_set "$work/$l.brisk-alpha.out" >"$work/$l.set.alpha"
        ours_set "$work/$l.brisk-keep.out" >"$work/$l.set.keep"
        for peer in sort-u-p1 sort-u mawk; do set_of "$work/$l.$peer.out" >"$work/$l.set.$peer"; done
        check "alphabetised output has no repeated line" \
            test "$(wc -l <"$work/$l.brisk-alpha.out")" -eq "$(wc -l <"$work/$l.set.alpha")"
        check "every line of alphabetised output ends in CR LF" \
            test "$(grep -c $'\r$' "$work/$l.brisk-alpha.out")" -eq "$(wc -l <"$work/$l.brisk-alpha.out")"
        for peer in sort-u-p1 sort-u mawk; do
            check "brisk-alpha and $peer give the same set of lines" same_files "$work/$l.set.alpha" "$work/$l.set.$peer"
        done
        check "brisk-keep gives the same set as brisk-alpha" same_files "$work/$l.set.keep" "$work/$l.set.alpha"
        norm "$work/$l.brisk-keep.out" >"$work/$l.keep.lines"
        with_final_empty "$work/$l.mawk.out" >"$work/$l.mawk.lines"
        check "brisk-keep equals mawk line for line" same_files "$work/$l.keep.lines" "$work/$l.mawk.lines"
        rm -f "$work/$l".set.* "$work/$l".*.lines
        echo
    } | tee -a "$out/latest.md"
    grep -q FAILED "$out/latest.md" && status=1
    unset wall rss
done
exit $status
