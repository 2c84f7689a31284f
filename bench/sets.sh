#!/usr/bin/env bash
# brisk-dedupe's set operations and extra outputs against rling, the tool of
# the field for them, and its counts against sort | uniq -c and mawk:
#   -x LIST         rling IN OUT LIST        (lines of IN not in LIST)
#   --intersect L   rling -c IN OUT L        (lines of IN also in L)
#   -D DUPS         rling -D DUPS IN OUT     (the removed occurrences; rling
#                   on several threads writes them out of order, so they are
#                   checked against rling -t 1, and as a set against rling)
#   -c -k           mawk's counts in input order;  -c   LC_ALL=C sort | uniq -c
# all in input order of first occurrence, on all cores and on one (-j 1,
# rling -t 1), in interleaved rounds: the median of the per-round ratios
# ours / peer, the median wall time and the peak RSS of each. Every output
# is checked against the peer's (identical bytes; sort | uniq -c by the set
# of its lines, its order being the C locale's). The report is also written
# to bench/out/sets.md.
#
# Usage: bench/sets.sh BUILD_DIR   (BRISK_PEERS=DIR for rling; ROUNDS=3;
#        BRISK_BENCH_DATA=DIR for the lists, made by the generator if absent)
set -uo pipefail
# shellcheck source=bench/lib.sh disable=SC2154
source "$(dirname "$0")/lib.sh" sets 1 "${1:-}"
: >"$work/stderr.log"

input=wl10m
list=leaks10m
ensure_list "$input"
ensure_list "$list"
in=$(list_file "$input")
li=$(list_file "$list")

mawk_counts='!($0 in n) {o[++k] = $0} {n[$0]++} END {for (i = 1; i <= k; i++) printf "%7d %s\n", n[o[i]], o[i]}'

# name -> the command, its stdout file being $work/<name>.out (or -o there).
cmd_of() {
    local -n c_=$1
    local o=$work/$2.out
    case $2 in
        x) c_=("$bin" -q -k "$in" -x "$li" -o "$o") ;;
        x-j1) c_=("$bin" -q -k -j 1 "$in" -x "$li" -o "$o") ;;
        rling-x) c_=("$rling" "$in" "$o" "$li") ;;
        rling-x-t1) c_=("$rling" -t 1 "$in" "$o" "$li") ;;
        i) c_=("$bin" -q -k "$in" --intersect "$li" -o "$o") ;;
        i-j1) c_=("$bin" -q -k -j 1 "$in" --intersect "$li" -o "$o") ;;
        rling-c) c_=("$rling" -c "$in" "$o" "$li") ;;
        rling-c-t1) c_=("$rling" -t 1 -c "$in" "$o" "$li") ;;
        d) c_=("$bin" -q -k "$in" -D "$work/d.dups" -o "$o") ;;
        d-j1) c_=("$bin" -q -k -j 1 "$in" -D "$work/d-j1.dups" -o "$o") ;;
        rling-d) c_=("$rling" -D "$work/rling-d.dups" "$in" "$o") ;;
        rling-d-t1) c_=("$rling" -t 1 -D "$work/rling-d-t1.dups" "$in" "$o") ;;
        ck) c_=("$bin" -q -k -c "$in" -o "$o") ;;
        ck-j1) c_=("$bin" -q -k -c -j 1 "$in" -o "$o") ;;
        mawk-c) c_=(sh -c "mawk '$mawk_counts' '$in' >'$o'") ;;
        c) c_=("$bin" -q -c "$in" -o "$o") ;;
        c-j1) c_=("$bin" -q -c -j 1 "$in" -o "$o") ;;
        sort-uniq-c) c_=(sh -c "LC_ALL=C sort -T '$work' '$in' | LC_ALL=C uniq -c >'$o'") ;;
        sort-uniq-c-p1) c_=(sh -c "LC_ALL=C sort --parallel=1 -T '$work' '$in' | LC_ALL=C uniq -c >'$o'") ;;
    esac
}

# ours peer description
pairs=(
    "x rling-x -x, all cores"
    "x-j1 rling-x-t1 -x, one thread"
    "i rling-c --intersect, all cores"
    "i-j1 rling-c-t1 --intersect, one thread"
    "d rling-d -D, all cores"
    "d-j1 rling-d-t1 -D, one thread"
    "ck mawk-c -c -k (mawk counts), all cores"
    "ck-j1 mawk-c -c -k (mawk counts), one thread"
    "c sort-uniq-c -c (sort \\| uniq -c), all cores"
    "c-j1 sort-uniq-c-p1 -c (sort --parallel=1 \\| uniq -c), one thread"
)
[[ -n $rling ]] || echo "BRISK_PEERS has no rling: the rling rows are skipped." >&2

declare -A ms rss
tools=()
for p in "${pairs[@]}"; do
    read -r a b _ <<<"$p"
    [[ $b == rling* && -z $rling ]] && continue
    [[ " ${tools[*]} " == *" $a "* ]] || tools+=("$a")
    [[ " ${tools[*]} " == *" $b "* ]] || tools+=("$b")
done
for ((r = 1; r <= rounds; r++)); do
    echo "round $r of $rounds ..." >&2
    for t in "${tools[@]}"; do
        cmd_of cmd "$t"
        measure result /dev/null "${cmd[@]}"
        read -r wall peak rc <<<"$result"
        ((rc == 0)) || { echo "$t failed (exit $rc)" >&2; status=1; }
        ms[$t]+="$wall "
        rss[$t]+="$peak "
    done
done

same() { cmp -s "$1" "$2"; }
same_set() { cmp -s <(LC_ALL=C sort "$1") <(LC_ALL=C sort "$2"); }

report_file=$out/sets.md
{
echo "Set operations on $(basename "$in") ($(wc -l <"$in") lines) with the list $(basename "$li") ($(wc -l <"$li") lines), $(nproc) CPUs, $rounds rounds"
echo
echo "| run | ours s | peer s | ours / peer (median of rounds) | ours peak MiB | peer peak MiB |"
echo "|---|---|---|---|---|---|"
for p in "${pairs[@]}"; do
    read -r a b what <<<"$p"
    [[ $b == rling* && -z $rling ]] && continue
    read -ra wa <<<"${ms[$a]}"
    read -ra wb <<<"${ms[$b]}"
    ratio=$(for ((k = 0; k < ${#wa[@]}; k++)); do awk -v x="${wa[k]}" -v y="${wb[k]}" 'BEGIN {print x / y}'; done | median)
    ta=$(printf '%s\n' "${wa[@]}" | median)
    tb=$(printf '%s\n' "${wb[@]}" | median)
    pa=$(tr ' ' '\n' <<<"${rss[$a]}" | grep . | median)
    pb=$(tr ' ' '\n' <<<"${rss[$b]}" | grep . | median)
    echo "| $what | $(fmt "$(awk -v x="$ta" 'BEGIN {print x / 1000}')") | $(fmt "$(awk -v x="$tb" 'BEGIN {print x / 1000}')") | $(fmt "$ratio") | $(fmt "$(awk -v x="$pa" 'BEGIN {print x / 1024}')" %.0f) | $(fmt "$(awk -v x="$pb" 'BEGIN {print x / 1024}')" %.0f) |"
done
echo
if [[ -n $rling ]]; then
    report ours "-x equals rling" same "$work/x.out" "$work/rling-x.out"
    report ours "--intersect equals rling -c" same "$work/i.out" "$work/rling-c.out"
    report ours "-D output equals rling's" same "$work/d.out" "$work/rling-d.out"
    # rling -D on several threads writes them in an order of its threads.
    report ours "-D duplicates equal rling -t 1 -D" same "$work/d.dups" "$work/rling-d-t1.dups"
    report ours "-D duplicates hold the lines of rling -D" same_set "$work/d.dups" "$work/rling-d.dups"
    report ours "-D duplicates at -j 1 equal all cores" same "$work/d-j1.dups" "$work/d.dups"
    report ours "-j 1 gives the same as all cores" same "$work/x-j1.out" "$work/x.out"
fi
report ours "-c -k equals mawk's counts" same "$work/ck.out" "$work/mawk-c.out"
report ours "-c holds the lines of sort | uniq -c" same_set "$work/c.out" "$work/sort-uniq-c.out"
} | tee "$report_file"
# (report sets status in the braces' subshell: the checks' verdict is read back.)
grep -q ': FAILED$' "$report_file" && status=1
rm -f "$work"/*.out "$work"/*.dups
exit $status
