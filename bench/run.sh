#!/usr/bin/env bash
# brisk-dedupe against the peer tools of the field on large generated lists.
#
#   bench/run.sh [BUILD_DIR]        (make bench builds first, then runs this)
#
# Environment:
#   ROUNDS=3                 rounds per list (at least 3); tools interleaved, order rotated
#   BRISK_PEERS=DIR          folder with the peer binaries rling and duplicut, and DuckDB
#                            in DIR/duckdb (each skipped when absent; GNU sort and mawk
#                            come from the system)
#   BRISK_BENCH_DATA=DIR     where the generated lists live (default bench/out/data);
#                            lists already there are reused
#   BRISK_BENCH_LISTS="wl10m leaks10m"   which lists to race on
#   BRISK_BENCH_SCALING=1    also the thread-scaling table (0 to skip)
#   BRISK_BENCH_TOOLS="..."  only these tools of the race (names as in the table),
#                            for a quick look; the targets need them all
#
# For each list: one table of every tool (median wall time, median peak RSS,
# RSS / input, output check), the medians of the per-round ratios of ours to
# each peer, the targets, and a scaling table of brisk-dedupe at -j 1, 2, 4,
# 8 and all cores, and on 1 and 2 cores through taskset. Every output of the
# last round is checked: alphabetised ones against LC_ALL=C sort -u (same
# lines, strictly ascending in code order), order-preserving ones against
# mawk '!seen[$0]++' line for line. Exits 1 when a check of ours fails. The
# report is also written to bench/out/latest.md.
set -euo pipefail
# shellcheck source=bench/lib.sh disable=SC2154
source "$(dirname "$0")/lib.sh" run 3 "${1:-}"

lists=${BRISK_BENCH_LISTS:-"wl10m leaks10m"}
scaling=${BRISK_BENCH_SCALING:-1}
report_file=$out/latest.md

# ---------------------------------------------------------------------------
# The tools. The groups name who races whom in the targets. Ours write
# through -o, the atomic writer, which syncs the output before it renames it
# into place; the -stdout runs write to standard output redirected into the
# file, as the peers write theirs (no sync, no rename).
sorted_ours=(brisk brisk-j1 brisk-stdout)
sorted_peers_all=(sort-u rling-s rling-bs duckdb)                # all cores
sorted_peers_one=(sort-u-p1 rling-s-t1 rling-bs-t1 duckdb-t1)    # one thread
keep_ours=(brisk-k brisk-k-j1 brisk-k-stdout)
keep_peers_all=(rling rling-b duplicut duckdb-k)
keep_peers_one=(mawk rling-t1 rling-b-t1 duplicut-t1 duckdb-k-t1)
all_tools=("${sorted_ours[@]}" "${sorted_peers_all[@]}" "${sorted_peers_one[@]}"
    "${keep_ours[@]}" "${keep_peers_all[@]}" "${keep_peers_one[@]}")

# Peak memory against the input: the heavy-duplication list (leaks10m, 3 %
# distinct) at most 0.35 x its size, any other list at most 1.0 x.
mem_target() { [[ $1 == leaks* ]] && echo 0.35 || echo 1.0; }
is_sorted_tool() { [[ " ${sorted_ours[*]} ${sorted_peers_all[*]} ${sorted_peers_one[*]} " == *" $1 "* ]]; }
is_ours() { [[ $1 == brisk* ]]; }

available() {  # tool: 0 when it can run here
    [[ -z ${BRISK_BENCH_TOOLS:-} || " $BRISK_BENCH_TOOLS " == *" $1 "* ]] || return 1
    case $1 in
        *-j1) ((has_threads)) ;;
        *-stdout) ((has_output)) ;;
        rling*) [[ -n $rling ]] ;;
        duplicut*) [[ -n $duplicut ]] ;;
        duckdb*) [[ -n $duckdb && -n $in_utf8 ]] ;;
        *) true ;;
    esac
}

# tool_cmd TOOL IN OUT: sets cmd (the command) and cmd_stdout (where its
# standard output goes).
dup_l=()
tool_cmd() {
    local t=$1 in=$2 o=$3
    cmd_stdout=/dev/null
    case $t in
        brisk) brisk_cmd cmd "$in" "$o" ;;
        brisk-j1) brisk_cmd cmd "$in" "$o" -j 1 ;;
        brisk-k) brisk_cmd cmd "$in" "$o" -k ;;
        brisk-k-j1) brisk_cmd cmd "$in" "$o" -k -j 1 ;;
        brisk-stdout) cmd=("$bin" ${quiet:+"$quiet"} "$in"); cmd_stdout=$o ;;
        brisk-k-stdout) cmd=("$bin" ${quiet:+"$quiet"} -k "$in"); cmd_stdout=$o ;;
        brisk-k-j*) brisk_cmd cmd "$in" "$o" -k -j "${t#brisk-k-j}" ;;
        brisk-j*) brisk_cmd cmd "$in" "$o" -j "${t#brisk-j}" ;;
        brisk-k@*) brisk_cmd cmd "$in" "$o" -k; cmd=(taskset -c "$(cores_for "${t#*@}")" "${cmd[@]}") ;;
        brisk@*) brisk_cmd cmd "$in" "$o"; cmd=(taskset -c "$(cores_for "${t#*@}")" "${cmd[@]}") ;;
        sort-u) cmd=(env LC_ALL=C sort -u "$in" -o "$o") ;;
        sort-u-p1) cmd=(env LC_ALL=C sort -u --parallel=1 "$in" -o "$o") ;;
        mawk) cmd=(mawk '!seen[$0]++' "$in"); cmd_stdout=$o ;;
        rling) cmd=("$rling" "$in" "$o") ;;
        rling-b) cmd=("$rling" -b "$in" "$o") ;;
        rling-t1) cmd=("$rling" -t 1 "$in" "$o") ;;
        rling-b-t1) cmd=("$rling" -b -t 1 "$in" "$o") ;;
        rling-s) cmd=("$rling" -s "$in" "$o") ;;
        rling-bs) cmd=("$rling" -bs "$in" "$o") ;;
        rling-s-t1) cmd=("$rling" -s -t 1 "$in" "$o") ;;
        rling-bs-t1) cmd=("$rling" -bs -t 1 "$in" "$o") ;;
        duplicut) cmd=("$duplicut" "$in" -o "$o" "${dup_l[@]}") ;;
        duplicut-t1) cmd=("$duplicut" "$in" -o "$o" -t 1 "${dup_l[@]}") ;;
        duckdb) duckdb_cmd cmd sorted "$in_utf8" "$o" ;;
        duckdb-t1) duckdb_cmd cmd sorted "$in_utf8" "$o" --threads 1 ;;
        duckdb-k) duckdb_cmd cmd keep "$in_utf8" "$o" ;;
        duckdb-k-t1) duckdb_cmd cmd keep "$in_utf8" "$o" --threads 1 ;;
        *) echo "run.sh: unknown tool $t" >&2; exit 1 ;;
    esac
}

# taskset core lists for the "on N cores" runs: the last N cores we may use.
mapfile -t my_cores < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1}')
cores_for() { local n=${1%core*}; local IFS=,; echo "${my_cores[*]: -$n}"; }

describe() {  # tool: its command with short names, for the table
    local c
    tool_cmd "$1" LIST OUT
    c="${cmd[*]}"
    c=${c//"$bin"/brisk-dedupe}
    [[ -n $rling ]] && c=${c//"$rling"/rling}
    [[ -n $duplicut ]] && c=${c//"$duplicut"/duplicut}
    [[ -n $duckdb ]] && c=${c//"node $repo/bench/duckdb_dedupe.cjs $duckdb"/duckdb_dedupe.cjs}
    [[ -z $in_utf8 ]] || c=${c//"$in_utf8"/LIST}
    c=${c//env LC_ALL=C/LC_ALL=C}
    c=${c//'!seen[$0]++'/"'!seen[\$0]++'"}
    [[ $cmd_stdout == OUT ]] && c+=" >OUT"
    echo "$c"
}

# ---------------------------------------------------------------------------
# rounds TOOL...: runs every tool once per round, the order rotated each
# round; fills wall[tool,round], rss[tool,round] and rc[tool,round].
declare -A wall=() rss=() rc=()
rounds_of() {
    local n=$# r i t m
    local -a ts=("$@")
    for ((r = 0; r < rounds; r++)); do
        for ((i = 0; i < n; i++)); do
            t=${ts[$(((i + r) % n))]}
            tool_cmd "$t" "$in" "$work/$t.out"
            measure m "$cmd_stdout" "${cmd[@]}"
            read -r "wall[$t,$r]" "rss[$t,$r]" "rc[$t,$r]" <<<"$m"
            printf '  %s round %d %s: %s s, %s MiB%s\n' "$name" $((r + 1)) "$t" \
                "$(awk -v x="${wall[$t,$r]}" 'BEGIN {printf "%.3f", x / 1000}')" $((${rss[$t,$r]} / 1024)) \
                "$( ((${rc[$t,$r]} == 0)) || echo ", exit ${rc[$t,$r]}")" >&2
        done
    done
}
# Medians over the rounds in which the tool succeeded ("nan" when none did).
med_of() {  # array tool
    local -n values=$1
    local r
    for ((r = 0; r < rounds; r++)); do
        if ((${rc[$2,$r]:-1} == 0)); then echo "${values[$2,$r]}"; fi
    done | median
}
med_wall() { med_of wall "$1"; }
med_rss() { med_of rss "$1"; }
failed_runs() { local r; for ((r = 0; r < rounds; r++)); do ((${rc[$1,$r]} == 0)) || echo "${rc[$1,$r]}"; done | sort -u | tr '\n' ' '; }
# ratio A B...: median over rounds of wall[A] / min(wall[B...]) in that round.
ratio() {
    local a=$1 r b best
    shift
    for ((r = 0; r < rounds; r++)); do
        ((${rc[$a,$r]:-1} == 0)) || continue  # a failed run has no time
        best=
        for b in "$@"; do
            ((${rc[$b,$r]:-1} == 0)) || continue
            [[ -z $best ]] || ((${wall[$b,$r]} < best)) || continue
            best=${wall[$b,$r]}
        done
        if [[ -n $best ]]; then awk -v x="${wall[$a,$r]}" -v y="$best" 'BEGIN {printf "%.4f\n", x / y}'; fi
    done | median
}
only_available() { local t; for t in "$@"; do available "$t" && echo "$t"; done; return 0; }

# ---------------------------------------------------------------------------
for l in $lists; do ensure_list "$l"; done

{
    echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), $(free -g | awk '/Mem:/ {print $2}') GiB RAM, load average $(cut -d' ' -f1-3 /proc/loadavg); $(date -u +%Y-%m-%dT%H:%MZ)"
    echo "brisk-dedupe $("$bin" --version 2>&1 | head -1 | awk '{print $NF}') at $bin_rev;" \
        "supports: -j $( ((has_threads)) && echo yes || echo no), -o $( ((has_output)) && echo yes || echo no), --memory $( ((has_memory)) && echo yes || echo no)"
    echo "Peers: $(sort --version | head -1); mawk $(mawk -W version 2>&1 | head -1 | awk '{print $2}')$([[ -n $rling ]] && echo "; rling $("$rling" -h 2>&1 | head -1 | awk '{print $3}')")$([[ -n $duplicut ]] && echo "; duplicut $("$duplicut" -v 2>&1 | head -1 | awk '{print $2}')")$([[ -n $duckdb ]] && echo "; DuckDB $(duckdb_version) (node $(node --version))")"
    peer_notes
    ((has_threads)) || echo "This brisk-dedupe has no -j (it runs on one thread): the -j 1 runs and the scaling table are skipped."
    echo "Rounds: $rounds per list, tools interleaved (order rotated each round). Wall = median; RSS = median peak (time -f %M); ratios = median of per-round ratios."
    echo
} | tee "$report_file"

for name in $lists; do
    in=$(list_file "$name")
    size=$(stat -c %s "$in")
    in_utf8=
    [[ -n $duckdb ]] && in_utf8=$(utf8_list "$in")
    dup_l=()
    longest=$(longest_line "$in")
    ((longest <= 1024)) || dup_l=(-l "$((longest < 4095 ? longest : 4095))")
    mapfile -t tools < <(only_available "${all_tools[@]}")
    : >"$work/stderr.log"
    cat "$in" >/dev/null  # the page cache warm for every tool alike
    wall=() rss=() rc=()
    rounds_of "${tools[@]}"

    # The references: the outputs of sort -u and mawk, from this race when
    # they ran in it, else kept from an earlier one on the same list, else
    # made now (untimed).
    stamp=$name.$size.$(stat -c %Y "$in")
    sref=$work/$stamp.sort-u.ref
    mref=$work/$stamp.mawk.ref
    last=$((rounds - 1))
    if ((${rc[sort-u,$last]:-1} == 0)); then
        cp "$work/sort-u.out" "$sref"
    elif [[ ! -s $sref ]]; then
        LC_ALL=C sort -u "$in" -o "$sref.tmp" && mv "$sref.tmp" "$sref"
    fi
    if ((${rc[mawk,$last]:-1} == 0)); then
        cp "$work/mawk.out" "$mref"
    elif [[ ! -s $mref ]]; then
        mawk '!seen[$0]++' "$in" >"$mref.tmp" && mv "$mref.tmp" "$mref"
    fi

    # Checks of the last round's outputs, against the references.
    declare -A checked=()
    for t in "${tools[@]}"; do
        who=peer
        is_ours "$t" && who=ours
        if ((${rc[$t,$last]} != 0)); then
            checked[$t]="exit ${rc[$t,$last]}"
            [[ $who == ours ]] && status=1
        elif [[ $t == duckdb* ]]; then
            m=keep
            is_sorted_tool "$t" && m=sorted
            r=$(report peer "$t: the lines of $([[ $m == sorted ]] && echo "sort -u" || echo "mawk, in order")" \
                duckdb_ok "$m" "$in_utf8" "$work/$t.out" "$([[ $m == sorted ]] && echo "$sref" || echo "$mref")")
            checked[$t]=${r##*: }
        elif is_sorted_tool "$t"; then
            if [[ $who == ours ]]; then
                r=$(report ours "$t: same lines as sort -u, strictly ascending in our order" alpha_ok "$work/$t.out" "$sref")
            else
                r=$(report peer "$t: identical to sort -u" same_as peer "$work/$t.out" "$sref")
            fi
            checked[$t]=${r##*: }
        else
            r=$(report "$who" "$t: identical to mawk line for line" same_as "$who" "$work/$t.out" "$mref")
            checked[$t]=${r##*: }
        fi
        [[ ${checked[$t]} == FAILED ]] && status=1
    done
    [[ ${checked[sort-u]:-} == ok ]] && checked[sort-u]="reference"
    [[ ${checked[mawk]:-} == ok ]] && checked[mawk]="reference"

    {
        printf '### %s (%s bytes, %s lines, %s distinct; longest line %s bytes)\n\n' "$(basename "$in")" \
            "$size" "$(wc -l <"$in")" "$(wc -l <"$sref")" "$longest"
        echo "| tool | command | wall s | peak RSS MiB | RSS / input | output |"
        echo "|---|---|---:|---:|---:|---|"
        for t in "${tools[@]}"; do
            w=$(med_wall "$t")
            m=$(med_rss "$t")
            f=$(failed_runs "$t")
            printf '| %s | `%s` | %s | %s | %s | %s%s |\n' "$t" "$(describe "$t")" \
                "$(awk -v x="$w" 'BEGIN {printf "%.3f", x / 1000}')" "$(awk -v k="$m" 'BEGIN {printf "%.0f", k / 1024}')" \
                "$(awk -v k="$m" -v s="$size" 'BEGIN {printf "%.2f", k * 1024 / s}')" "${checked[$t]}" \
                "${f:+ (failed runs: exit $f)}"
        done
        echo
        for mode in sorted keep; do
            if [[ $mode == sorted ]]; then
                ours=("${sorted_ours[@]}") pa=("${sorted_peers_all[@]}") p1=("${sorted_peers_one[@]}")
                echo "Alphabetised, ours / peer (median of per-round ratios):"
            else
                ours=("${keep_ours[@]}") pa=("${keep_peers_all[@]}") p1=("${keep_peers_one[@]}")
                echo "Order-preserving, ours / peer (median of per-round ratios):"
            fi
            mapfile -t ours < <(only_available "${ours[@]}")
            mapfile -t pa < <(only_available "${pa[@]}")
            mapfile -t p1 < <(only_available "${p1[@]}")
            echo
            printf '| | %s |\n' "$(printf '%s | ' "${pa[@]}" "${p1[@]}" | sed 's/ | $//')"
            printf '|---|%s\n' "$(printf -- '---:|%.0s' "${pa[@]}" "${p1[@]}")"
            for o in "${ours[@]}"; do
                printf '| %s |' "$o"
                for p in "${pa[@]}" "${p1[@]}"; do printf ' %s |' "$(fmt "$(ratio "$o" "$p")")"; done
                echo
            done
            echo
            # The targets of the fast engine: each of ours against the
            # fastest of its group of peers in each round.
            target() {  # label ours limit peer...
                local q partial=""
                [[ " ${ours[*]} " == *" $2 "* ]] || return 0
                (($# > 3)) || return 0
                q=$(ratio "$2" "${@:4}")
                [[ -z ${BRISK_BENCH_TOOLS:-} ]] || partial=", not every peer ran"
                echo "- $1: $2 / fastest of (${*:4}) = $(fmt "$q") (target ≤ $3: $(verdict "$q" "$3")$partial)"
            }
            # Issue 16's targets: through -o at most 0.35 x the fastest peer,
            # to standard output 0.25 x, -j 1 0.7 x the one-thread peers;
            # peak memory by the list's duplication (mem_target).
            if [[ $mode == sorted ]]; then
                target "all cores, through -o" brisk 0.35 "${pa[@]}"
                target "all cores, to standard output" brisk-stdout 0.25 "${pa[@]}"
                target "one thread" brisk-j1 0.7 "${p1[@]}"
            else
                target "all cores, through -o" brisk-k 0.35 "${pa[@]}"
                target "all cores, to standard output" brisk-k-stdout 0.25 "${pa[@]}"
                target "one thread" brisk-k-j1 0.7 "${p1[@]}"
            fi
            mt=$(mem_target "$name")
            for o in "${ours[@]}"; do
                x=$(awk -v k="$(med_rss "$o")" -v s="$size" 'BEGIN {printf "%.3f", k * 1024 / s}')
                echo "- peak memory: $o $(fmt "$x") × input (target ≤ $mt: $(verdict "$x" "$mt"))"
            done
            echo
        done
    } | tee -a "$report_file"

    # Thread scaling, and 1 against 2 cores through the CPU affinity.
    if ((scaling && has_threads)); then
        all=$(nproc)
        js=(1 2 4 8)
        scal=()
        for j in "${js[@]}"; do ((j < all)) && scal+=("brisk-j$j" "brisk-k-j$j"); done
        scal+=(brisk brisk-k brisk@1core brisk@2core brisk-k@1core brisk-k@2core)
        wall=() rss=() rc=()
        rounds_of "${scal[@]}"
        {
            echo "Scaling of brisk-dedupe on $(basename "$in") (speed-up = median of per-round -j 1 / -j N):"
            echo
            echo "| threads | alphabetised s | speed-up | peak RSS MiB | order-preserving s | speed-up | peak RSS MiB |"
            echo "|---|---:|---:|---:|---:|---:|---:|"
            row() {  # label sorted-tool keep-tool base-sorted base-keep
                printf '| %s | %.3f | %s | %.0f | %.3f | %s | %.0f |\n' "$1" \
                    "$(awk -v x="$(med_wall "$2")" 'BEGIN {print x / 1000}')" "$(fmt "$(ratio "$4" "$2")")" \
                    "$(awk -v k="$(med_rss "$2")" 'BEGIN {print k / 1024}')" \
                    "$(awk -v x="$(med_wall "$3")" 'BEGIN {print x / 1000}')" "$(fmt "$(ratio "$5" "$3")")" \
                    "$(awk -v k="$(med_rss "$3")" 'BEGIN {print k / 1024}')"
            }
            for j in "${js[@]}"; do ((j < all)) && row "-j $j" "brisk-j$j" "brisk-k-j$j" brisk-j1 brisk-k-j1; done
            row "all ($all)" brisk brisk-k brisk-j1 brisk-k-j1
            row "taskset 1 core" brisk@1core brisk-k@1core brisk@1core brisk-k@1core
            row "taskset 2 cores" brisk@2core brisk-k@2core brisk@1core brisk-k@1core
            echo
            a=$(ratio brisk@2core brisk@1core)
            k=$(ratio brisk-k@2core brisk-k@1core)
            echo "- on 2 cores / on 1 core (default -j): alphabetised $(fmt "$a"), order-preserving $(fmt "$k") (target ≤ 1.0: $(verdict "$a" 1.0) / $(verdict "$k" 1.0))"
            echo
        } | tee -a "$report_file"
    fi

    # Phase times of one run in each mode, when the binary reports them.
    if has_opt '--timings'; then
        {
            echo "Phases (\`--timings\`, one run each):"
            echo
            echo '```'
            for o in "" -k; do
                quiet='' brisk_cmd cmd "$in" "$work/timings.out" ${o:+"$o"} --timings
                echo "brisk-dedupe ${o:+$o }--timings:"
                "${cmd[@]}" 2>&1 >/dev/null | sed 's/^/  /' || true
            done
            echo '```'
            echo
        } | tee -a "$report_file"
    fi
    unset checked
done
rm -f "$work"/*.out
exit $status
