#!/usr/bin/env bash
# brisk-dedupe reading a compressed list itself, against decompressing it in
# a pipe before it (zcat, pigz -dc, zstdcat) and against rling, which reads
# a .gz through zlib; with the plain list's run beside them.
#
#   bench/compressed.sh [BUILD_DIR]
#
# Environment:
#   ROUNDS=3                  rounds (at least 3); tools interleaved, order rotated
#   BRISK_PEERS=DIR           folder with rling (skipped when absent)
#   BRISK_COMPRESSED_LIST=F   the plain list (default: $BRISK_BENCH_DATA/wl100m.txt,
#                             100M lines: ten make_wordlist.py lists of 10M joined)
#
# F.gz (gzip -1) and F.zst (zstd -1) are made beside F unless they are there.
# Reports the median wall time and peak RSS of each tool, the medians of the
# per-round ratios of our direct read to each pipe and to rling, and checks
# every output of the last round against the plain run's. The report is also
# written to bench/out/compressed.md.
set -euo pipefail
# shellcheck source=bench/lib.sh disable=SC2154
source "$(dirname "$0")/lib.sh" compressed 3 "${1:-}"

plain=${BRISK_COMPRESSED_LIST:-$data/wl100m.txt}
[[ -s $plain ]] || { echo "${0##*/}: $plain is missing" >&2; exit 1; }
gz=$plain.gz zst=$plain.zst
[[ -s $gz ]] || { echo "making $gz ..." >&2; gzip -1 -c "$plain" >"$gz.tmp" && mv "$gz.tmp" "$gz"; }
[[ -s $zst ]] || { echo "making $zst ..." >&2; zstd -q -1 -c "$plain" >"$zst.tmp" && mv "$zst.tmp" "$zst"; }
report_file=$out/compressed.md
o=$work/out

tools=(plain gz zcat-pipe pigz-pipe zst zstdcat-pipe gz-k)
[[ -n $rling ]] && tools+=(rling-gz)

# cmd NAME: the command line of one tool, writing $o.NAME.
cmd() {
    case $1 in
        plain) c=("$bin" -q -o "$o.$1" "$plain") ;;
        gz) c=("$bin" -q -o "$o.$1" "$gz") ;;
        zcat-pipe) c=(bash -c "zcat '$gz' | '$bin' -q -o '$o.$1'") ;;
        pigz-pipe) c=(bash -c "pigz -dc '$gz' | '$bin' -q -o '$o.$1'") ;;
        zst) c=("$bin" -q -o "$o.$1" "$zst") ;;
        zstdcat-pipe) c=(bash -c "zstdcat '$zst' | '$bin' -q -o '$o.$1'") ;;
        gz-k) c=("$bin" -q -k -o "$o.$1" "$gz") ;;
        rling-gz) c=("$rling" "$gz" "$o.$1") ;;
    esac
}

declare -A times rss
for ((r = 0; r < rounds; r++)); do
    n=${#tools[@]}
    for ((k = 0; k < n; k++)); do
        t=${tools[$(((k + r) % n))]}
        cmd "$t"
        measure result /dev/null "${c[@]}"
        read -r ms kib rc <<<"$result"
        ((rc == 0)) || echo "$t exited $rc (round $r)" >&2
        times[$t]+="$ms "
        rss[$t]+="$kib "
        echo "round $((r + 1)) $t: $ms ms, $kib KiB" >&2
    done
done

# The ratio of `ours` to `peer`, round by round, and its median.
ratio() {
    local -a a b
    read -ra a <<<"${times[$1]}"
    read -ra b <<<"${times[$2]}"
    for ((i = 0; i < ${#a[@]}; i++)); do awk -v x="${a[i]}" -v y="${b[i]}" 'BEGIN {print x / y}'; done | median
}

{
    echo "# Compressed input: $(basename "$plain") ($(wc -c <"$plain") bytes; .gz $(wc -c <"$gz"), .zst $(wc -c <"$zst"))"
    echo
    echo "$rounds rounds, $(nproc) CPUs, $(date -u +%Y-%m-%dT%H:%MZ), $(git -C "$repo" rev-parse --short HEAD)"
    echo
    echo "| tool | median s | median peak RSS MiB |"
    echo "|---|---|---|"
    for t in "${tools[@]}"; do
        s=$(tr ' ' '\n' <<<"${times[$t]}" | grep . | median)
        m=$(tr ' ' '\n' <<<"${rss[$t]}" | grep . | median)
        echo "| $t | $(fmt "$(awk -v x="$s" 'BEGIN {print x / 1000}')") | $(fmt "$(awk -v x="$m" 'BEGIN {print x / 1024}')" %.0f) |"
    done
    echo
    echo "Median of per-round ratios (below 1: ours faster):"
    echo
    echo "- gz / zcat-pipe: $(fmt "$(ratio gz zcat-pipe)")"
    echo "- gz / pigz-pipe: $(fmt "$(ratio gz pigz-pipe)")"
    echo "- zst / zstdcat-pipe: $(fmt "$(ratio zst zstdcat-pipe)")"
    echo "- gz / plain: $(fmt "$(ratio gz plain)"), zst / plain: $(fmt "$(ratio zst plain)")"
    [[ -n $rling ]] && echo "- gz-k / rling-gz: $(fmt "$(ratio gz-k rling-gz)")"
    echo
    for t in gz zcat-pipe pigz-pipe zst zstdcat-pipe; do
        if cmp -s "$o.plain" "$o.$t"; then echo "check: $t: ok"; else echo "check: $t: FAILED"; fi
    done
    if [[ -n $rling ]]; then
        if cmp -s "$o.gz-k" "$o.rling-gz"; then echo "check: gz-k = rling-gz: ok"; else echo "check: gz-k = rling-gz: differs"; fi
    fi
} | tee "$report_file"
rm -f "$o".*
