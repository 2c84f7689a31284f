#!/usr/bin/env bash
# Builds one libFuzzer target straight from the engine sources with clang++
# (AddressSanitizer and UBSan on) and runs it for a bounded time over its
# seed corpus, which holds every input that ever found a fault.
#
#   tests/fuzz/run.sh TARGET [SECONDS] [WORK_DIR] [-- extra libFuzzer flags]
#
# TARGET is split_text, sorts, engine or decode. New inputs go to WORK_DIR/corpus-TARGET,
# never into the seed corpus; crashing inputs to WORK_DIR/artifacts/. Exits 0
# when the run found nothing, 1 on a crash, a sanitizer report or a
# difference, and 77 (skipped) when clang++ or libFuzzer is not available.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
target="${1:?usage: run.sh TARGET [SECONDS] [WORK_DIR] [-- flags]}"
seconds="${2:-5}"
work="${3:-$root/build-fuzz}"
shift $(( $# < 3 ? $# : 3 ))
[[ "${1:-}" == "--" ]] && shift
extra=("$@")

libs=()
case "$target" in
    split_text) sources=("$root"/src/word_input/*.cpp) ;;
    sorts) sources=("$root"/src/word_input/*.cpp "$root"/src/stable_sort/*.cpp) ;;
    engine) sources=("$root"/src/word_input/*.cpp "$root"/src/stable_sort/*.cpp
                     "$root"/src/word_output/*.cpp "$root"/src/byte_source/*.cpp
                     "$root"/src/stream_dedupe/*.cpp
                     "$root"/src/line_filters/*.cpp)
            libs=(-lisal -lbz2 -llzma -lzstd -llz4 -ldl) ;;
    decode) sources=("$root"/src/word_input/*.cpp "$root"/src/byte_source/*.cpp)
            libs=(-lisal -lbz2 -llzma -lzstd -llz4 -ldl) ;;
    *) echo "run.sh: unknown target '$target'" >&2; exit 2 ;;
esac

cxx="${BRISK_FUZZ_CXX:-}"
if [[ -z "$cxx" ]]; then
    for c in clang++ clang++-14 clang++-15 clang++-16; do
        if command -v "$c" >/dev/null 2>&1; then cxx="$c"; break; fi
    done
fi
if [[ -z "$cxx" ]]; then
    echo "run.sh: no clang++ found: fuzz target $target skipped" >&2
    exit 77
fi

mkdir -p "$work/artifacts" "$work/corpus-$target" "$work/objects"
binary="$work/fuzz_$target"
common=(-std=c++20 -pthread -g -O1 -fno-omit-frame-pointer -fno-sanitize-recover=undefined
        -I"$root/src" -I"$root/tests" -I"$here")

# A compiler without the libFuzzer runtime cannot link even an empty target.
if [[ ! -x "$binary" ]]; then
    probe="$work/probe_$target"
    if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
            "$cxx" -x c++ - -fsanitize=fuzzer -o "$probe" 2>/dev/null; then
        echo "run.sh: $cxx cannot link libFuzzer targets: fuzz target $target skipped" >&2
        exit 77
    fi
    rm -f "$probe"
fi

# Each engine source compiles once into an object that every target links
# (the targets share most of them), several compilers at a time. ctest
# starts the targets together: one builds at a time, the others then find
# their objects made. An object is remade when its source, or any header, is
# newer than it.
exec 9>"$work/objects/.lock"
flock 9
newest_header="$(find "$root/src" "$root/tests" -name '*.h' -not -path '*/main_window/*' \
                  -printf '%T@ %p\n' | sort -n | tail -n 1 | cut -d' ' -f2-)"
objects=()
todo=()
for src in "${sources[@]}"; do
    rel="${src#"$root"/}"
    obj="$work/objects/${rel//\//_}.o"
    objects+=("$obj")
    if [[ ! "$obj" -nt "$src" ]] || [[ -n "$newest_header" && "$newest_header" -nt "$obj" ]]; then
        todo+=("$src" "$obj")
    fi
done
rm -f "$work/objects/.failed"
jobs_most="$(nproc)"
for (( i = 0; i < ${#todo[@]}; i += 2 )); do
    while (( $(jobs -rp | wc -l) >= jobs_most )); do wait -n || true; done
    { "$cxx" "${common[@]}" -fsanitize=fuzzer-no-link,address,undefined -c "${todo[i]}" \
          -o "${todo[i + 1]}.tmp" && mv "${todo[i + 1]}.tmp" "${todo[i + 1]}"; } ||
        touch "$work/objects/.failed" &
done
wait
if [[ -e "$work/objects/.failed" ]]; then
    echo "run.sh: the engine's sources did not compile for fuzz target $target" >&2
    exit 1
fi

# The target itself is relinked when anything it is made of is newer.
stale=0
[[ -x "$binary" ]] || stale=1
for f in "$here/fuzz_$target.cpp" "$newest_header" "${objects[@]}"; do
    if [[ -n "$f" && "$f" -nt "$binary" ]]; then stale=1; break; fi
done
if (( stale )); then
    "$cxx" "${common[@]}" -fsanitize=fuzzer,address,undefined "$here/fuzz_$target.cpp" \
        "${objects[@]}" "${libs[@]}" -o "$binary.tmp"
    mv "$binary.tmp" "$binary"
fi
exec 9>&-

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# A crash exits 1: libFuzzer's own error code, 77, is the test's code for
# "skipped", and would hide every fault it finds.
exec "$binary" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=4096 \
    -error_exitcode=1 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$target-" \
    "${extra[@]}" "$work/corpus-$target" "$here/corpus/$target"
