#!/usr/bin/env bash
# Compressed lists: wl100m compressed with gzip -1 and zstd -1, deduplicated
# by brisk-dedupe reading the compressed file itself (when the build reads
# compressed input), by `zcat | brisk-dedupe` and `zstdcat | brisk-dedupe`,
# and by rling, which reads gzip itself; against zcat and zstdcat alone on
# the same file in the same round, the floor of a pipe; also `pigz -dc |
# brisk-dedupe` and brisk-dedupe on the plain list, for scale.
#
#   bench/compressed.sh [BUILD_DIR]        (make bench-compressed)
#
# Environment:
#   ROUNDS=3                  rounds (at least 1), tools interleaved, order rotated
#   BRISK_PEERS=DIR           rling (skipped when absent)
#   BRISK_BENCH_DATA=DIR      where the lists live (default bench/out/data)
#   BRISK_COMPRESSED_LIST=wl100m
#   BRISK_COMPRESSED_TOOLS="..."   only these tools (names as in the table)
#   BRISK_BENCH_TIMEOUT, BRISK_BENCH_DATA_CAP   the caps of every run (bench/lib.sh)
#
# Ours write to standard output redirected into a file, as a pipeline
# would. Every output of the last round is checked against the plain list's
# LC_ALL=C sort -u and mawk '!seen[$0]++' outputs (those of bench/big.sh,
# made here when missing). Targets: `zcat | brisk-dedupe` ends at most
# 1.2 x after zcat alone, in each mode. Report in bench/out/compressed.md.
set -euo pipefail
# shellcheck source=bench/lib.sh disable=SC2154
source "$(dirname "$0")/lib.sh" compressed 1 "${1:-}"

name=${BRISK_COMPRESSED_LIST:-wl100m}
report_file=$out/compressed.md
ensure_list "$name"
plain=$(list_file "$name")
gz=$plain.gz
zst=$plain.zst
ensure_compressed "$name" gz
ensure_compressed "$name" zst
command -v zstdcat >/dev/null || { echo "compressed.sh: zstdcat is missing (Debian's zstd)" >&2; exit 1; }

# Does this build read compressed input? A small gzip and zstd list, read
# directly, must give its lines.
reads_format() {  # gz|zst
    local probe rc=0
    probe=$(mktemp -d)
    printf 'b\na\nb\n' >"$probe/l"
    case $1 in
        gz) gzip -c "$probe/l" >"$probe/c" ;;
        zst) zstd -q -c "$probe/l" >"$probe/c" ;;
    esac
    [[ $("$bin" -q "$probe/c" 2>/dev/null) == $'a\nb' ]] || rc=1
    rm -rf "$probe"
    return $rc
}
reads_gz=0 reads_zst=0
reads_format gz && reads_gz=1
reads_format zst && reads_zst=1

# tool_cmd TOOL: sets cmd (with its standard output into $work/TOOL.out).
tool_cmd() {
    local t=$1 o=$work/$1.out b
    b=$(printf '%q' "$bin")
    case $t in
        zcat) cmd=(sh -c "zcat $(printf '%q' "$gz") >/dev/null") ;;
        zstdcat) cmd=(sh -c "zstdcat $(printf '%q' "$zst") >/dev/null") ;;
        zcat-brisk) cmd=(sh -c "zcat $(printf '%q' "$gz") | $b -q >$(printf '%q' "$o")") ;;
        zcat-brisk-k) cmd=(sh -c "zcat $(printf '%q' "$gz") | $b -q -k >$(printf '%q' "$o")") ;;
        zstdcat-brisk) cmd=(sh -c "zstdcat $(printf '%q' "$zst") | $b -q >$(printf '%q' "$o")") ;;
        zstdcat-brisk-k) cmd=(sh -c "zstdcat $(printf '%q' "$zst") | $b -q -k >$(printf '%q' "$o")") ;;
        pigz-brisk) cmd=(sh -c "pigz -dc $(printf '%q' "$gz") | $b -q >$(printf '%q' "$o")") ;;
        plain-brisk) cmd=(sh -c "$b -q $(printf '%q' "$plain") >$(printf '%q' "$o")") ;;
        brisk-gz) cmd=(sh -c "$b -q $(printf '%q' "$gz") >$(printf '%q' "$o")") ;;
        brisk-k-gz) cmd=(sh -c "$b -q -k $(printf '%q' "$gz") >$(printf '%q' "$o")") ;;
        brisk-zst) cmd=(sh -c "$b -q $(printf '%q' "$zst") >$(printf '%q' "$o")") ;;
        brisk-k-zst) cmd=(sh -c "$b -q -k $(printf '%q' "$zst") >$(printf '%q' "$o")") ;;
        rling-gz) cmd=("$rling" "$gz" "$o") ;;
        rling-s-gz) cmd=("$rling" -s "$gz" "$o") ;;
        *) echo "compressed.sh: unknown tool $t" >&2; exit 1 ;;
    esac
}
describe() {
    local c
    tool_cmd "$1"
    c="${cmd[*]}"
    c=${c#sh -c }
    c=${c//"$(printf '%q' "$bin")"/brisk-dedupe}
    c=${c//"$(printf '%q' "$work/$1.out")"/OUT}
    c=${c//"$work/$1.out"/OUT}
    c=${c//"$(printf '%q' "$gz")"/LIST.gz}
    c=${c//"$(printf '%q' "$zst")"/LIST.zst}
    c=${c//"$gz"/LIST.gz}
    c=${c//"$(printf '%q' "$plain")"/LIST}
    [[ -n $rling ]] && c=${c//"$rling"/rling}
    echo "$c"
}
all=(zcat zcat-brisk zcat-brisk-k pigz-brisk brisk-gz brisk-k-gz rling-gz rling-s-gz
    zstdcat zstdcat-brisk zstdcat-brisk-k brisk-zst brisk-k-zst plain-brisk)
tools=()
for t in "${all[@]}"; do
    [[ -z ${BRISK_COMPRESSED_TOOLS:-} || " $BRISK_COMPRESSED_TOOLS " == *" $t "* ]] || continue
    case $t in
        brisk*-gz) ((reads_gz)) || continue ;;
        brisk*-zst) ((reads_zst)) || continue ;;
        rling*) [[ -n $rling ]] || continue ;;
        pigz*) command -v pigz >/dev/null || continue ;;
    esac
    tools+=("$t")
done

{
    echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), $(free -g | awk '/Mem:/ {print $2}') GiB RAM, load average $(cut -d' ' -f1-3 /proc/loadavg); $(date -u +%Y-%m-%dT%H:%MZ)"
    echo "brisk-dedupe at $bin_rev; reads gzip: $( ((reads_gz)) && echo yes || echo no), zstd: $( ((reads_zst)) && echo yes || echo no)"
    echo "Tools: $(gzip --version | head -1), $(zstd --version | head -1)$([[ -n $rling ]] && echo "; rling $("$rling" -h 2>&1 | head -1 | awk '{print $3}')")"
    peer_notes
    echo "$(basename "$gz"): $(stat -c %s "$gz") bytes (gzip -1); $(basename "$zst"): $(stat -c %s "$zst") bytes (zstd -1); $(basename "$plain"): $(stat -c %s "$plain") bytes"
    echo "Rounds: $rounds, tools interleaved (order rotated each round). Wall = median; × floor = median of the per-round ratios to zcat (gzip) or zstdcat (zstd) alone; RSS = median peak of the largest process (time -f %M)."
    echo
} | tee "$report_file"

cat "$gz" "$zst" >/dev/null
: >"$work/stderr.log"
declare -A wall=() rss=() rc=()
n=${#tools[@]}
for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < n; i++)); do
        t=${tools[$(((i + r) % n))]}
        tool_cmd "$t"
        capped c "${cmd[@]}"
        measure m /dev/null "${c[@]}"
        read -r "wall[$t,$r]" "rss[$t,$r]" "rc[$t,$r]" <<<"$m"
        printf '  round %d %s: %.2f s, %d MiB, exit %d\n' $((r + 1)) "$t" \
            "$(awk -v x="${wall[$t,$r]}" 'BEGIN {print x / 1000}')" $((${rss[$t,$r]} / 1024)) "${rc[$t,$r]}" >&2
    done
    ((r == rounds - 1)) || rm -f "$work"/*.out
done
med() {
    local -n values=$1
    local r
    for ((r = 0; r < rounds; r++)); do
        if ((${rc[$2,$r]} == 0)); then echo "${values[$2,$r]}"; fi
    done | median
}
ratio() {
    local r
    for ((r = 0; r < rounds; r++)); do
        ((${rc[$1,$r]:-1} == 0 && ${rc[$2,$r]:-1} == 0)) || continue
        awk -v x="${wall[$1,$r]}" -v y="${wall[$2,$r]}" 'BEGIN {printf "%.4f\n", x / y}'
    done | median
}
floor_of() {  # the decompressor alone; the plain run is measured against zcat
    [[ $1 == *zst* ]] && echo zstdcat || echo zcat
}

# References: those of the plain list (bench/big.sh keeps them).
stamp=$name.$(stat -c %s "$plain").$(stat -c %Y "$plain")
sref=$out/big/$stamp.sort-u.ref
mref=$out/big/$stamp.mawk.ref
mkdir -p "$out/big"
if [[ ! -s $sref ]]; then
    echo "making the reference: LC_ALL=C sort -u $(basename "$plain") ..." >&2
    LC_ALL=C sort -u -S 4G -T "$work" "$plain" -o "$sref.tmp" && mv "$sref.tmp" "$sref"
fi
if [[ ! -s $mref ]]; then
    echo "making the reference: mawk '!seen[\$0]++' $(basename "$plain") ..." >&2
    mawk '!seen[$0]++' "$plain" >"$mref.tmp" && mv "$mref.tmp" "$mref"
fi
declare -A checked=()
last=$((rounds - 1))
for t in "${tools[@]}"; do
    who=peer
    [[ $t == *brisk* ]] && who=ours
    if ((${rc[$t,$last]} != 0)); then
        checked[$t]="exit ${rc[$t,$last]}"
        [[ $who == peer ]] || status=1
        continue
    fi
    case $t in
        zcat | zstdcat) checked[$t]=floor; continue ;;
        *-k* | rling-gz) r=$(report "$who" "" same_as "$who" "$work/$t.out" "$mref") ;;
        rling-s-gz) r=$(report peer "" same_as peer "$work/$t.out" "$sref") ;;
        *) r=$(report ours "" alpha_ok "$work/$t.out" "$sref") ;;
    esac
    checked[$t]=${r##*: }
    [[ ${checked[$t]} == FAILED ]] && status=1
done
rm -f "$work"/*.out

{
    echo "| tool | command | wall s | × floor | peak RSS MiB | output |"
    echo "|---|---|---:|---:|---:|---|"
    for t in "${tools[@]}"; do
        printf '| %s | `%s` | %s | %s | %s | %s |\n' "$t" "$(describe "$t")" \
            "$(awk -v x="$(med wall "$t")" 'BEGIN {if (x == "nan") print "–"; else printf "%.2f", x / 1000}')" \
            "$([[ $t == plain-* ]] && echo – || fmt "$(ratio "$t" "$(floor_of "$t")")")" \
            "$(awk -v k="$(med rss "$t")" 'BEGIN {if (k == "nan") print "–"; else printf "%.0f", k / 1024}')" "${checked[$t]}"
    done
    echo
    ((reads_gz)) || echo "- This build does not read gzip itself: the direct runs (brisk-gz, brisk-k-gz) are skipped."
    ((reads_zst)) || echo "- This build does not read zstd itself: the direct runs (brisk-zst, brisk-k-zst) are skipped."
    echo "Targets (issue 16): the pipe ends at most 1.2 × after the decompressor alone."
    for t in zcat-brisk zcat-brisk-k zstdcat-brisk zstdcat-brisk-k; do
        [[ " ${tools[*]} " == *" $t "* ]] || continue
        q=$(ratio "$t" "$(floor_of "$t")")
        line="- $t: $(fmt "$q") × $(floor_of "$t") alone"
        [[ $t == zcat-* ]] && line+=" (target ≤ 1.2: $(verdict "$q" 1.2))"
        echo "$line"
    done
    for t in brisk-gz brisk-k-gz brisk-zst brisk-k-zst; do
        [[ " ${tools[*]} " == *" $t "* ]] || continue
        p=${t%-*}
        p=${p/brisk/$(floor_of "$t")-brisk}
        echo "- $t: $(fmt "$(ratio "$t" "$p")") × $p, $(fmt "$(ratio "$t" "$(floor_of "$t")")") × $(floor_of "$t") alone"
    done
    for t in rling-gz rling-s-gz; do
        [[ " ${tools[*]} " == *" $t "* ]] || continue
        o=zcat-brisk-k
        [[ $t == rling-s-gz ]] && o=zcat-brisk
        [[ " ${tools[*]} " == *" $o "* ]] && echo "- $o / $t: $(fmt "$(ratio "$o" "$t")")"
        o=${o/zcat-brisk/brisk}-gz
        [[ " ${tools[*]} " == *" $o "* ]] && echo "- $o / $t: $(fmt "$(ratio "$o" "$t")")"
    done
    echo
} | tee -a "$report_file"
exit $status
