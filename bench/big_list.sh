#!/usr/bin/env bash
# The big-list check, run by hand: a list of PARTS x 10 million lines (25 parts:
# 250 million lines, about 3.3 GB, well over 2 GiB), deduplicated in both
# modes; the alphabetised output is checked against LC_ALL=C sort -u as a set,
# the order-preserving output against mawk '!seen[$0]++' line for line. Wall
# time and peak RSS of every run are printed. Every file it makes is deleted
# at the end unless KEEP=1.
#
#   bench/big_list.sh BUILD_DIR [WORK_DIR]      (PARTS=25 JOBS=6 by default)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$repo/$build
bin=$build/cli/brisk-dedupe
work=${2:-$repo/bench/out/big}
parts=${PARTS:-25}
jobs=${JOBS:-6}
gen=${BRISK_WORDLIST_GEN:-$repo/../shared/bench/make_wordlist.py}
mkdir -p "$work"
[[ ${KEEP:-0} == 1 ]] || trap 'rm -rf "$work"' EXIT

big=$work/big.txt
if [[ ! -s $big ]]; then
    echo "generating $parts lists of 10M lines (seeds 1..$parts) ..." >&2
    seq 1 "$parts" | xargs -P "$jobs" -I{} python3 "$gen" --lines 10000000 --seed {} "$work/part{}.txt"
    for i in $(seq 1 "$parts"); do cat "$work/part$i.txt"; rm -f "$work/part$i.txt"; done >"$big.part"
    mv "$big.part" "$big"
fi
size=$(stat -c %s "$big")
echo "list: $size bytes, $(wc -l <"$big") lines" >&2

timed() {  # name command... ; prints "name wall_s peak_rss_MiB"
    local name=$1
    shift
    /usr/bin/time -f "$name %e s, %M KiB peak" -o "$work/time.txt" "$@"
    cat "$work/time.txt" >&2
}

timed brisk-alpha "$bin" --timings --window "$big" -o "$work/alpha.out"
timed brisk-keep "$bin" --timings -k --window "$big" -o "$work/keep.out"
timed sort-u env LC_ALL=C sort -u -T "$work" "$big" -o "$work/sort.out"
timed mawk sh -c "mawk '!seen[\$0]++' '$big' >'$work/mawk.out'"

# Peers see CR LF lines as lines ending in CR; the list ends with CR LF, so
# ours (like the window) also has a last empty line, which peers lack.
norm() { LC_ALL=C sed 's/\r$//' "$1"; }
status=0
check() { if "${@:2}"; then echo "check: $1: ok" >&2; else echo "check: $1: FAILED" >&2; status=1; fi; }
norm "$work/alpha.out" | LC_ALL=C sort -u -T "$work" >"$work/alpha.set"
{ norm "$work/sort.out"; echo; } | LC_ALL=C sort -u -T "$work" >"$work/sort.set"
check "alphabetised output has no repeated line" \
    test "$(wc -l <"$work/alpha.out")" -eq "$(wc -l <"$work/alpha.set")"
check "alphabetised output and sort -u hold the same lines" cmp -s "$work/alpha.set" "$work/sort.set"
rm -f "$work/alpha.set" "$work/sort.set"
if norm "$work/mawk.out" | grep -qx ''; then extra=(); else extra=(echo); fi
check "order-preserving output equals mawk's line for line" \
    cmp -s <(norm "$work/keep.out") <(norm "$work/mawk.out"; "${extra[@]:-true}")
exit $status
