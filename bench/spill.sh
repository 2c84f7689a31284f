#!/usr/bin/env bash
# Lists larger than the memory limit: brisk-dedupe --memory in both modes
# against LC_ALL=C sort -u -S and duplicut -m, the same limit and the same
# temporary folder, in interleaved rounds.
#
#   bench/spill.sh [BUILD_DIR]
#
# Environment:
#   ROUNDS=3                  rounds (1 is allowed here: the billion-line run)
#   BRISK_PEERS=DIR           folder with the duplicut binary and DuckDB in DIR/duckdb
#                             (each skipped when absent)
#   BRISK_BENCH_DATA=DIR      where the lists live (default bench/out/data)
#   BRISK_SPILL_LIST=wl50m    the list (wl50m is generated when missing; wl1g is made by hand)
#   BRISK_SPILL_MEMORY=128M   the limit given to every tool; "default" gives none
#                             (ours then uses its default share of the memory)
#   BRISK_SPILL_TMP=DIR       the temporary folder (default bench/out/spill-tmp)
#   BRISK_SPILL_TOOLS="brisk brisk-k sort-u duplicut duckdb duckdb-k"
#   BRISK_SPILL_REF=1         make mawk's output once (cached) to check the
#                             order-preserving outputs; 0: check them as sets
# The output of sort -u's last good run on a list is kept as the reference
# for later runs, so that the billion-line list can be run tool by tool.
#
# Reports median wall time, median peak RSS, the peak space used in the
# temporary folder and on its file system (sampled every 0.2 s; ours says
# how large its nameless temporary file grew, with --timings) and the output
# checks; whether ours left a file behind in the temporary folder; our phase
# times; the targets of the 50M-line list (peak RSS within the limit, 128 MiB
# with --memory 128M; time ≤ sort -u, duplicut and DuckDB; issue 16 adds "no
# slower than today", against the figures in RESULTS.md). The report is also written to
# bench/out/spill.md.
set -euo pipefail
# shellcheck source=bench/lib.sh disable=SC2154
source "$(dirname "$0")/lib.sh" spill 1 "${1:-}"

name=${BRISK_SPILL_LIST:-wl50m}
mem=${BRISK_SPILL_MEMORY:-128M}
tmp=${BRISK_SPILL_TMP:-$out/spill-tmp}
want=${BRISK_SPILL_TOOLS:-"brisk brisk-k sort-u duplicut duckdb duckdb-k"}
use_ref=${BRISK_SPILL_REF:-1}
report_file=$out/spill.md
ensure_list "$name"
in=$(list_file "$name")
size=$(stat -c %s "$in")
longest=$(longest_line "$in")
in_utf8=
[[ -n $duckdb ]] && in_utf8=$(utf8_list "$in")
dup_l=()
((longest <= 1024)) || dup_l=(-l "$((longest < 4095 ? longest : 4095))")
mkdir -p "$tmp"

# Ours reports its phases and the peak size of its nameless temporary file
# (which du cannot see) with --timings.
timings=()
has_opt '--timings' && timings=(--timings)
limit() {  # option for the limit, or nothing under "default"
    [[ $mem == default ]] || echo "$1$mem"
}
tool_cmd() {  # tool out: sets cmd
    local t=$1 o=$2 m
    m=$(limit "")
    case $t in
        brisk) brisk_cmd cmd "$in" "$o" ${m:+--memory "$m"} -T "$tmp/$t" "${timings[@]}" ;;
        brisk-k) brisk_cmd cmd "$in" "$o" -k ${m:+--memory "$m"} -T "$tmp/$t" "${timings[@]}" ;;
        sort-u) cmd=(env LC_ALL=C sort -u ${m:+-S "$m"} -T "$tmp/$t" "$in" -o "$o") ;;
        duplicut) cmd=("$duplicut" "$in" -o "$o" ${m:+-m "$m"} "${dup_l[@]}") ;;
        # DuckDB's memory_limit takes MB/GB; "128M" is given as "128MB".
        duckdb) duckdb_cmd cmd sorted "$in_utf8" "$o" ${m:+--memory-limit "${m}B"} --temp "$tmp/$t" ;;
        duckdb-k) duckdb_cmd cmd keep "$in_utf8" "$o" ${m:+--memory-limit "${m}B"} --temp "$tmp/$t" ;;
        *) echo "spill.sh: unknown tool $t" >&2; exit 1 ;;
    esac
}
tools=()
for t in $want; do
    case $t in
        brisk*) ((has_memory)) || [[ $mem == default ]] || { echo "note: this brisk-dedupe has no --memory; $t skipped" >&2; continue; } ;;
        duplicut) [[ -n $duplicut ]] || { echo "note: no duplicut in BRISK_PEERS; skipped" >&2; continue; } ;;
        duckdb*) [[ -n $duckdb && -n $in_utf8 ]] || { echo "note: no DuckDB in BRISK_PEERS (or no UTF-8 form of the list); $t skipped" >&2; continue; } ;;
    esac
    tools+=("$t")
done


{
    echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), $(free -g | awk '/Mem:/ {print $2}') GiB RAM, load average $(cut -d' ' -f1-3 /proc/loadavg); $(date -u +%Y-%m-%dT%H:%MZ)"
    echo "brisk-dedupe at $bin_rev; temporary folder $tmp ($(df -h --output=avail "$tmp" | tail -1 | tr -d ' ') free); limit: $mem"
    echo "Peers: $(sort --version | head -1)$([[ -n $duplicut ]] && echo "; duplicut $("$duplicut" -v 2>&1 | head -1 | awk '{print $2}')")$([[ -n $duckdb ]] && echo "; DuckDB $(duckdb_version)")"
    echo "Rounds: $rounds, tools interleaved (order rotated each round). Wall = median; RSS = median peak (time -f %M); temp files = peak size of the files in the temporary folder (du; for ours the size its nameless temporary file reached, from --timings); disk = peak growth of its file system (df: also nameless temporary files and the output, and any other writer)."
    echo
} | tee "$report_file"

cat "$in" >/dev/null 2>&1 || true
: >"$work/stderr.log"
declare -A wall=() rss=() rc=() disk=() fs=() left=() phases=()
n=${#tools[@]}
for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < n; i++)); do
        t=${tools[$(((i + r) % n))]}
        rm -rf "${tmp:?}/$t"
        mkdir -p "$tmp/$t"
        echo 0 0 >"$work/disk.$t"
        tool_cmd "$t" "$work/$t.out"
        watch_start "$tmp/$t" "$work/disk.$t"
        logged=$(wc -l <"$work/stderr.log")
        measure m /dev/null "${cmd[@]}"
        watch_stop
        tail -n +"$((logged + 1))" "$work/stderr.log" >"$work/stderr.log.$t"
        read -r "wall[$t,$r]" "rss[$t,$r]" "rc[$t,$r]" <<<"$m"
        read -r "disk[$t,$r]" "fs[$t,$r]" <"$work/disk.$t"
        left[$t,$r]=$(find "$tmp/$t" -mindepth 1 | wc -l)
        if [[ $t == brisk* ]]; then
            phases[$t]=$(tail -n +"$((logged + 1))" "$work/stderr.log" | grep '^Timings:' | tail -n 1 || true)
            [[ ${phases[$t]} =~ ([0-9.]+)\ (KiB|MiB|GiB)\ on\ disk ]] &&
                disk[$t,$r]=$(awk -v x="${BASH_REMATCH[1]}" -v u="${BASH_REMATCH[2]}" 'BEGIN {printf "%.0f", x * (u == "GiB" ? 1048576 : u == "MiB" ? 1024 : 1)}')
        fi
        printf '  round %d %s: %.3f s, %d MiB, temp files peak %d MiB, disk peak %d MiB, exit %d\n' $((r + 1)) "$t" \
            "$(awk -v x="${wall[$t,$r]}" 'BEGIN {print x / 1000}')" $((${rss[$t,$r]} / 1024)) \
            $((${disk[$t,$r]} / 1024)) $((${fs[$t,$r]} / 1024)) "${rc[$t,$r]}" >&2
    done
done
med() {  # array tool: the median over rounds
    local -n values=$1
    local r
    for ((r = 0; r < rounds; r++)); do echo "${values[$2,$r]}"; done | median
}
ratio() {  # a b: median over the rounds both succeeded in of wall[a] / wall[b]
    local r
    for ((r = 0; r < rounds; r++)); do
        ((${rc[$1,$r]} == 0 && ${rc[$2,$r]} == 0)) || continue
        awk -v x="${wall[$1,$r]}" -v y="${wall[$2,$r]}" 'BEGIN {printf "%.4f\n", x / y}'
    done | median
}

# The references, kept per list (its size and time of change) for later
# runs: sort -u's output from its last good run, and mawk's output for the
# order-preserving checks, made once.
stamp=$name.$size.$(stat -c %Y "$in")
sref=$work/$stamp.sort-u.ref
if [[ " ${tools[*]} " == *" sort-u "* ]] && ((${rc[sort-u,$((rounds - 1))]} == 0)); then
    mv "$work/sort-u.out" "$sref"
fi
ref=$work/$stamp.mawk.ref
if ((use_ref)) && [[ ! -s $ref ]] && [[ " ${tools[*]} " == *" brisk-k "* || " ${tools[*]} " == *" duplicut "* ]]; then
    echo "making the reference: mawk '!seen[\$0]++' $(basename "$in") ..." >&2
    mawk '!seen[$0]++' "$in" >"$ref.tmp" && mv "$ref.tmp" "$ref"
fi
keep_ok() {  # who file
    if [[ -s $ref ]]; then
        same_as "$1" "$2" "$ref"
    else  # no reference: the same lines as sort -u, none repeated
        [[ -s $sref ]] && our_lines "$2" | LC_ALL=C sort -S 25% -T "$tmp" | cmp -s - "$sref"
    fi
}

declare -A checked=()
last=$((rounds - 1))
for t in "${tools[@]}"; do
    who=peer
    [[ $t == brisk* ]] && who=ours
    if ((${rc[$t,$last]} != 0)); then
        checked[$t]="exit ${rc[$t,$last]}"
        [[ $who == peer ]] || status=1
        continue
    fi
    case $t in
        sort-u) checked[$t]=reference ;;
        brisk) if [[ -s $sref ]]; then r=$(report ours "" alpha_ok "$work/$t.out" "$sref"); else r=": not checked (no output of sort -u)"; fi ;;
        duckdb) if [[ -s $sref ]]; then r=$(report peer "" duckdb_ok sorted "$in_utf8" "$work/$t.out" "$sref"); else r=": not checked (no output of sort -u)"; fi ;;
        duckdb-k) if [[ -s $ref ]]; then r=$(report peer "" duckdb_ok keep "$in_utf8" "$work/$t.out" "$ref"); else r=": not checked (no reference)"; fi ;;
        *) r=$(report "$who" "" keep_ok "$who" "$work/$t.out") ;;
    esac
    [[ $t == sort-u ]] || checked[$t]=${r##*: }
    [[ ${checked[$t]} == FAILED ]] && status=1
    if [[ $who == ours ]] && ((${left[$t,$last]} > 0)); then
        checked[$t]+="; left ${left[$t,$last]} files in the temporary folder"
        status=1
    fi
done

{
    printf '### %s (%s bytes, %s lines; longest line %s bytes), limit %s\n\n' "$(basename "$in")" "$size" \
        "$(wc -l <"$in")" "$longest" "$mem"
    echo "| tool | command | wall s | peak RSS MiB | temp files peak MiB | disk peak MiB | output |"
    echo "|---|---|---:|---:|---:|---:|---|"
    for t in "${tools[@]}"; do
        tool_cmd "$t" OUT
        c="${cmd[*]}"
        c=${c//"$bin"/brisk-dedupe}
        c=${c//"$tmp"/TMP}
        c=${c//"$in"/LIST}
        [[ -n $duplicut ]] && c=${c//"$duplicut"/duplicut}
        [[ -n $duckdb ]] && c=${c//"node $repo/bench/duckdb_dedupe.cjs $duckdb"/duckdb_dedupe.cjs}
        [[ -z $in_utf8 ]] || c=${c//"$in_utf8"/LIST}
        c=${c//env LC_ALL=C/LC_ALL=C}
        printf '| %s | `%s` | %.3f | %.0f | %.0f | %.0f | %s |\n' "$t" "$c" \
            "$(awk -v x="$(med wall "$t")" 'BEGIN {print x / 1000}')" \
            "$(awk -v k="$(med rss "$t")" 'BEGIN {print k / 1024}')" \
            "$(awk -v k="$(med disk "$t")" 'BEGIN {print k / 1024}')" \
            "$(awk -v k="$(med fs "$t")" 'BEGIN {print k / 1024}')" "${checked[$t]}"
    done
    echo
    for t in "${tools[@]}"; do
        ((${rc[$t,$last]} == 0)) && continue
        echo "- $t failed (exit ${rc[$t,$last]}): $(grep -m1 -i -E 'error|memory' "$work/stderr.log.$t" 2>/dev/null || echo 'see bench/out/spill/stderr.log')"
    done
    echo
    echo "The alphabetised output is checked against the output of sort -u (this run's, or the last good one on the same list)."
    if [[ -s $ref ]]; then
        echo "Order-preserving outputs are checked against mawk '!seen[\$0]++' line for line."
    else
        echo "Order-preserving outputs are checked as sets: the lines of sort -u, none repeated."
    fi
    echo
    for o in brisk brisk-k; do
        [[ " ${tools[*]} " == *" $o "* ]] || continue
        x=$(awk -v k="$(med rss "$o")" 'BEGIN {printf "%.1f", k / 1024}')
        line="- $o: peak RSS $x MiB"
        [[ $mem == 128M ]] && line+=" (target ≤ 128, the limit: $(verdict "$x" 128))"
        for p in sort-u duplicut duckdb duckdb-k; do
            [[ " ${tools[*]} " == *" $p "* ]] || continue
            q=$(ratio "$o" "$p")
            if [[ $q == nan ]]; then
                line+="; $p failed in every round"
            else
                line+="; $(fmt "$q") × $p (target ≤ 1.0: $(verdict "$q" 1.0))"
            fi
        done
        echo "$line"
        [[ -n ${phases[$o]:-} ]] && echo "  - last round: ${phases[$o]#Timings: }"
    done
    echo
} | tee -a "$report_file"
rm -rf "${tmp:?}"/* "$work"/*.out
exit $status
