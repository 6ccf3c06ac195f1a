#!/bin/sh
# Builds the fuzz targets (preset `fuzz`: clang, libFuzzer, ASan, UBSan) and runs each for a
# bounded time, starting from its seed corpus. Any crash, leak or undefined behaviour fails.
#   fuzz/run.sh [SECONDS-PER-TARGET] [TARGET...]     (default 30 s; all three targets)
# Findings are written to build/fuzz/findings/<target>/; new inputs the fuzzer finds go to
# build/fuzz/corpus/<target>/, never into the seed corpus in the repository.
set -eu

cd "$(dirname "$0")/.."
seconds="${1:-30}"
[ "$#" -gt 0 ] && shift
targets="${*:-settings_fuzz verdict_fuzz stat_fuzz}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for target in $targets; do
    work="build/fuzz/corpus/$target"
    findings="build/fuzz/findings/$target"
    mkdir -p "$work" "$findings"
    echo "== $target: ${seconds} s"
    if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" \
            "$work" "fuzz/corpus/$target"; then
        echo "== $target: FAILED; the input that failed is in $findings/" >&2
        status=1
    fi
done
exit "$status"
