#!/usr/bin/env bash
# The big lists at the default memory limit: brisk-dedupe in each mode
# against `wc -l` on the same file in the same round (the floor: one pass
# over the bytes) and against the peers that can do the list.
#
#   bench/big.sh [BUILD_DIR]        (make bench-big)
#
# Environment:
#   ROUNDS=1                  rounds (1 to 3 here), tools interleaved, order rotated
#   BRISK_PEERS=DIR           rling, duplicut, DuckDB (DIR/duckdb); each skipped when absent
#   BRISK_BENCH_DATA=DIR      where the lists live (default bench/out/data)
#   BRISK_BIG_LISTS="wl100m rep1g"   the lists (made from ten generator lists when missing)
#   BRISK_BIG_TOOLS="..."     only these tools (names as in the table)
#   BRISK_BIG_TMP=DIR         the temporary folder (default DATA/tmp, on the lists' disk)
#   BRISK_BENCH_TIMEOUT=900   seconds a run may take (then it is stopped: exit 124)
#   BRISK_BENCH_DATA_CAP=12G  memory cap of every run (prlimit --data, bench/lib.sh)
#
# Every run writes into a file on the lists' disk; ours also reports its
# phases and the size of its nameless temporary file (--timings). Temporary
# space of a peer is the peak size of the files in its temporary folder
# (du, sampled every 0.2 s). Outputs of the last round are checked against
# LC_ALL=C sort -u (alphabetised) and mawk '!seen[$0]++' (in order), made
# once and kept; rep1g holds the lines of wl100m, first met in the same
# order (its first hundred million lines are wl100m), so it shares them.
# The report is also written to bench/out/big.md.
set -euo pipefail
# shellcheck source=bench/lib.sh disable=SC2154
source "$(dirname "$0")/lib.sh" big 1 "${1:-}"
rounds=${ROUNDS:-1}

lists=${BRISK_BIG_LISTS:-"wl100m rep1g"}
tmp=${BRISK_BIG_TMP:-$data/tmp}
report_file=$out/big.md
mkdir -p "$tmp"

ours=(brisk brisk-stdout brisk-k brisk-k-stdout brisk-c brisk-by-count)
# Peers by list, and why a peer is left out of a list.
peers_for() {
    case $1 in
        rep1g) echo "duckdb" ;;
        *) echo "sort-u rling rling-b rling-s rling-bs duplicut duckdb duckdb-k" ;;
    esac
}
skipped_for() {
    case $1 in
        rep1g)
            echo "- \`sort -u\`: 205 s and 12.3 GiB on the earlier billion-line list (RESULTS.md), 7 to 9 × slower than ours; left out to keep the machine usable."
            echo "- rling (every mode): reads the whole list into memory, 12.4 GB plus an index of 8 bytes a line, more than the 12G cap."
            echo "- duplicut: compares each chunk of the file with the rest of it, quadratic in the list's size; hours here."
            echo "- DuckDB in order of first occurrence: loads the billion lines into a table first (some 20 GB, spilled), which the cap does not allow."
            echo "- mawk: one thread at about 100 ns a line, several minutes; its output is the reference all the same (that of wl100m)."
            ;;
        *) echo "- mawk: its output is the reference for the order-preserving checks, made once outside the rounds (about 2 minutes on one thread)." ;;
    esac
}
ref_list() { [[ $1 == rep1g ]] && echo wl100m || echo "$1"; }

timings=()
has_opt '--timings' && timings=(--timings)
# tool_cmd TOOL OUT: sets cmd and cmd_stdout.
tool_cmd() {
    local t=$1 o=$2 tt=$tmp/$1
    cmd_stdout=/dev/null
    case $t in
        wc-l) cmd=(wc -l "$in") ;;
        brisk) brisk_cmd cmd "$in" "$o" -T "$tt" "${timings[@]}" ;;
        brisk-k) brisk_cmd cmd "$in" "$o" -k -T "$tt" "${timings[@]}" ;;
        brisk-c) brisk_cmd cmd "$in" "$o" -c -T "$tt" "${timings[@]}" ;;
        brisk-by-count) brisk_cmd cmd "$in" "$o" -c --by-count -T "$tt" "${timings[@]}" ;;
        brisk-stdout) cmd=("$bin" -q -T "$tt" "${timings[@]}" "$in"); cmd_stdout=$o ;;
        brisk-k-stdout) cmd=("$bin" -q -k -T "$tt" "${timings[@]}" "$in"); cmd_stdout=$o ;;
        # sort's buffer is capped, since its default takes a share of the
        # machine's memory that the cap does not allow.
        sort-u) cmd=(env LC_ALL=C sort -u -S 4G -T "$tt" "$in" -o "$o") ;;
        rling) cmd=("$rling" "$in" "$o") ;;
        rling-b) cmd=("$rling" -b "$in" "$o") ;;
        rling-s) cmd=("$rling" -s "$in" "$o") ;;
        rling-bs) cmd=("$rling" -bs "$in" "$o") ;;
        duplicut) cmd=("$duplicut" "$in" -o "$o" "${dup_l[@]}") ;;
        duckdb) duckdb_cmd cmd sorted "$in_utf8" "$o" --memory-limit 6GB --temp "$tt" ;;
        duckdb-k) duckdb_cmd cmd keep "$in_utf8" "$o" --memory-limit 6GB --temp "$tt" ;;
        *) echo "big.sh: unknown tool $t" >&2; exit 1 ;;
    esac
}
available() {
    [[ -z ${BRISK_BIG_TOOLS:-} || " $BRISK_BIG_TOOLS " == *" $1 "* ]] || return 1
    case $1 in
        brisk-stdout | brisk-k-stdout) ((has_output)) ;;
        rling*) [[ -n $rling ]] ;;
        duplicut) [[ -n $duplicut ]] ;;
        duckdb*) [[ -n $duckdb && -n $in_utf8 ]] ;;
        *) true ;;
    esac
}
describe() {
    local c
    tool_cmd "$1" OUT
    c="${cmd[*]}"
    c=${c//"$bin"/brisk-dedupe}
    c=${c//"$tmp/$1"/TMP}
    [[ -n $rling ]] && c=${c//"$rling"/rling}
    [[ -n $duplicut ]] && c=${c//"$duplicut"/duplicut}
    [[ -n $duckdb ]] && c=${c//"node $repo/bench/duckdb_dedupe.cjs $duckdb"/duckdb_dedupe.cjs}
    [[ -z $in_utf8 ]] || c=${c//"$in_utf8"/LIST}
    c=${c//"$in"/LIST}
    c=${c//env LC_ALL=C/LC_ALL=C}
    [[ $cmd_stdout == OUT ]] && c+=" >OUT"
    echo "$c"
}
mib() { awk -v k="$1" 'BEGIN {if (k == "nan") print "–"; else printf "%.0f", k / 1024}'; }
secs() { awk -v x="$1" 'BEGIN {if (x == "nan") print "–"; else printf "%.2f", x / 1000}'; }

{
    echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), $(free -g | awk '/Mem:/ {print $2}') GiB RAM, load average $(cut -d' ' -f1-3 /proc/loadavg); $(date -u +%Y-%m-%dT%H:%MZ)"
    echo "brisk-dedupe at $bin_rev; temporary folder $tmp ($(df -h --output=avail "$tmp" | tail -1 | tr -d ' ') free); caps: $cap_time s, private memory (RLIMIT_DATA) $cap_data"
    echo "Peers: $(sort --version | head -1)$([[ -n $rling ]] && echo "; rling $("$rling" -h 2>&1 | head -1 | awk '{print $3}')")$([[ -n $duplicut ]] && echo "; duplicut $("$duplicut" -v 2>&1 | head -1 | awk '{print $2}')")$([[ -n $duckdb ]] && echo "; DuckDB $(duckdb_version) (node $(node --version))")"
    peer_notes
    echo "Rounds: $rounds, tools interleaved (order rotated each round). Wall = median; × wc -l = median of the per-round ratios to wc -l on the same file; RSS = median peak (time -f %M); temp = peak temporary space (ours: --timings; peers: du of their folder)."
    echo
} | tee "$report_file"

declare -A wall=() rss=() rc=() disk=() phases=()
for name in $lists; do
    ensure_list "$name"
    in=$(list_file "$name")
    size=$(stat -c %s "$in")
    # DuckDB's UTF-8 twin only when a DuckDB run of this list is wanted: the
    # twin of rep1g is 12.4 GB more, which pushes the list itself out of the
    # page cache of a machine of 23 GiB.
    in_utf8=
    if [[ -n $duckdb ]]; then
        for t in $(peers_for "$name"); do
            if [[ $t == duckdb* ]] && [[ -z ${BRISK_BIG_TOOLS:-} || " $BRISK_BIG_TOOLS " == *" $t "* ]]; then
                in_utf8=$(utf8_list "$in")
                break
            fi
        done
    fi
    longest=$(longest_line "$in")
    dup_l=()
    ((longest <= 1024)) || dup_l=(-l "$((longest < 4095 ? longest : 4095))")
    tools=()
    for t in wc-l "${ours[@]}" $(peers_for "$name"); do available "$t" && tools+=("$t"); done
    : >"$work/stderr.log"
    wall=() rss=() rc=() disk=() phases=()
    n=${#tools[@]}
    for ((r = 0; r < rounds; r++)); do
        for ((i = 0; i < n; i++)); do
            t=${tools[$(((i + r) % n))]}
            rm -rf "${tmp:?}/$t"
            mkdir -p "$tmp/$t"
            tool_cmd "$t" "$work/$t.out"
            capped c "${cmd[@]}"
            watch_start "$tmp/$t" "$work/disk.$t"
            logged=$(wc -l <"$work/stderr.log")
            measure m "$cmd_stdout" "${c[@]}"
            watch_stop
            tail -n +"$((logged + 1))" "$work/stderr.log" >"$work/stderr.$name.$t"
            read -r "wall[$t,$r]" "rss[$t,$r]" "rc[$t,$r]" <<<"$m"
            read -r "disk[$t,$r]" _ <"$work/disk.$t"
            if [[ $t == brisk* ]]; then
                phases[$t]=$(tail -n +"$((logged + 1))" "$work/stderr.log" | grep '^Timings:' | tail -n 1 || true)
                [[ ${phases[$t]} =~ ([0-9.]+)\ (KiB|MiB|GiB)\ on\ disk ]] &&
                    disk[$t,$r]=$(awk -v x="${BASH_REMATCH[1]}" -v u="${BASH_REMATCH[2]}" 'BEGIN {printf "%.0f", x * (u == "GiB" ? 1048576 : u == "MiB" ? 1024 : 1)}')
                left=$(find "$tmp/$t" -mindepth 1 | wc -l)
                ((left == 0)) || { echo "  $t left $left files in its temporary folder" >&2; status=1; }
            fi
            printf '  %s round %d %s: %.2f s, %d MiB, temp %d MiB, exit %d\n' "$name" $((r + 1)) "$t" \
                "$(awk -v x="${wall[$t,$r]}" 'BEGIN {print x / 1000}')" $((${rss[$t,$r]} / 1024)) \
                $((${disk[$t,$r]} / 1024)) "${rc[$t,$r]}" >&2
            rm -rf "${tmp:?}/$t"
        done
        # Outputs of earlier rounds are not needed: the disk is shared.
        ((r == rounds - 1)) || rm -f "$work"/*.out
    done

    med() {  # array tool: median over the rounds it succeeded in
        local -n values=$1
        local r
        for ((r = 0; r < rounds; r++)); do
            if ((${rc[$2,$r]} == 0)); then echo "${values[$2,$r]}"; fi
        done | median
    }
    ratio() {  # a b: median over rounds of wall[a] / wall[b]
        local r
        for ((r = 0; r < rounds; r++)); do
            ((${rc[$1,$r]} == 0 && ${rc[$2,$r]} == 0)) || continue
            awk -v x="${wall[$1,$r]}" -v y="${wall[$2,$r]}" 'BEGIN {printf "%.4f\n", x / y}'
        done | median
    }

    # References, made once per list and kept (rep1g shares wl100m's).
    rname=$(ref_list "$name")
    rin=$(list_file "$rname")
    ensure_list "$rname"
    stamp=$rname.$(stat -c %s "$rin").$(stat -c %Y "$rin")
    sref=$work/$stamp.sort-u.ref
    mref=$work/$stamp.mawk.ref
    last=$((rounds - 1))
    if [[ $rname == "$name" && ${rc[sort-u,$last]:-1} == 0 && ! -s $sref ]]; then cp "$work/sort-u.out" "$sref"; fi
    if [[ ! -s $sref ]]; then
        echo "making the reference: LC_ALL=C sort -u $(basename "$rin") ..." >&2
        LC_ALL=C sort -u -S 4G -T "$tmp" "$rin" -o "$sref.tmp" && mv "$sref.tmp" "$sref"
    fi
    if [[ ! -s $mref ]]; then
        echo "making the reference: mawk '!seen[\$0]++' $(basename "$rin") ..." >&2
        mawk '!seen[$0]++' "$rin" >"$mref.tmp" && mv "$mref.tmp" "$mref"
    fi
    lines=$(wc -l <"$in")
    # counts_ok FILE by-count: the counts add up to the list's lines, the
    # lines are those of sort -u (alphabetised, or any order by count, the
    # counts then not increasing).
    counts_ok() {
        awk -v n="$lines" -v bc="$2" '{c = $1 + 0; s += c; if (bc && NR > 1 && c > p) bad = 1; p = c}
            END {exit (s == n && !bad) ? 0 : 1}' "$1" || return 1
        if [[ $2 == 1 ]]; then
            sed -E 's/^ *[0-9]+ //' "$1" | LC_ALL=C sort -S 10% | cmp -s - "$sref"
        else
            sed -E 's/^ *[0-9]+ //' "$1" >"$work/counts.lines"
            alpha_ok "$work/counts.lines" "$sref"
            local rc=$?
            rm -f "$work/counts.lines"
            return $rc
        fi
    }
    declare -A checked=()
    for t in "${tools[@]}"; do
        who=peer
        [[ $t == brisk* ]] && who=ours
        if ((${rc[$t,$last]} != 0)); then
            checked[$t]="exit ${rc[$t,$last]}"
            [[ ${rc[$t,$last]} == 124 ]] && checked[$t]+=" (stopped after $cap_time s)"
            [[ $who == peer ]] || status=1
            continue
        fi
        case $t in
            wc-l) checked[$t]="floor"; continue ;;
            sort-u) r=$(report peer "" same_as peer "$work/$t.out" "$sref") ;;
            brisk | brisk-stdout) r=$(report ours "" alpha_ok "$work/$t.out" "$sref") ;;
            brisk-k | brisk-k-stdout) r=$(report ours "" same_as ours "$work/$t.out" "$mref") ;;
            brisk-c) r=$(report ours "" counts_ok "$work/$t.out" 0) ;;
            brisk-by-count) r=$(report ours "" counts_ok "$work/$t.out" 1) ;;
            rling-s | rling-bs) r=$(report peer "" same_as peer "$work/$t.out" "$sref") ;;
            duckdb) r=$(report peer "" duckdb_ok sorted "$in_utf8" "$work/$t.out" "$sref") ;;
            duckdb-k) r=$(report peer "" duckdb_ok keep "$in_utf8" "$work/$t.out" "$mref") ;;
            *) r=$(report peer "" same_as peer "$work/$t.out" "$mref") ;;
        esac
        checked[$t]=${r##*: }
        [[ ${checked[$t]} == FAILED ]] && status=1
    done
    rm -f "$work"/*.out

    {
        printf '### %s (%s bytes, %s lines, %s distinct; longest line %s bytes)\n\n' "$(basename "$in")" \
            "$size" "$lines" "$(wc -l <"$sref")" "$longest"
        echo "| tool | command | wall s | × wc -l | peak RSS MiB | temp peak MiB | output |"
        echo "|---|---|---:|---:|---:|---:|---|"
        for t in "${tools[@]}"; do
            printf '| %s | `%s` | %s | %s | %s | %s | %s |\n' "$t" "$(describe "$t")" "$(secs "$(med wall "$t")")" \
                "$(fmt "$(ratio "$t" wc-l)")" "$(mib "$(med rss "$t")")" "$(mib "$(med disk "$t")")" "${checked[$t]}"
        done
        echo
        skipped_for "$name"
        for t in "${tools[@]}"; do
            ((${rc[$t,$last]} == 0)) && continue
            echo "- $t failed (exit ${rc[$t,$last]}): $(grep -m1 -v '^ *$' "$work/stderr.$name.$t" 2>/dev/null || echo 'no message')"
        done
        echo
        echo "Targets (issue 16):"
        for t in "${ours[@]}"; do
            [[ " ${tools[*]} " == *" $t "* ]] || continue
            q=$(ratio "$t" wc-l)
            line="- $t: $(fmt "$q") × wc -l (target ≤ 5: $(verdict "$q" 5))"
            if [[ $name == rep1g ]]; then
                g=$(awk -v k="$(med rss "$t")" 'BEGIN {printf "%.3f", k / 1048576}')
                d=$(med disk "$t")
                line+="; peak $(fmt "$g") GiB (target ≤ 1.5: $(verdict "$g" 1.5)); temp $(mib "$d") MiB (target 0: $(verdict "$d" 0))"
            fi
            echo "$line"
            [[ -n ${phases[$t]:-} ]] && echo "  - last round: ${phases[$t]#Timings: }"
        done
        for p in $(peers_for "$name"); do
            [[ " ${tools[*]} " == *" $p "* ]] || continue
            o=brisk-k-stdout
            case $p in sort-u | rling-s | rling-bs | duckdb) o=brisk-stdout ;; esac
            [[ " ${tools[*]} " == *" $o "* ]] || continue
            echo "- $o / $p: $(fmt "$(ratio "$o" "$p")")"
        done
        echo
    } | tee -a "$report_file"
    unset checked
done
exit $status
