#!/bin/sh
# Installs what the tests need, builds every configuration and runs every test suite.
# The Debian package check installs and removes system packages, so it is not run here: CI
# runs it (.ci/run), and `sudo sh .ci/package.sh` runs it on request.
#   tools/test-all.sh              everything
#   KELVANE_SKIP_DEPS=1 ...        without the package installation step
# A stage that fails does not stop the others; only a stage that needs it (a suite needs its
# build) is skipped. At the end a table says which stages passed, failed or were skipped, and
# how long each took; the exit code is 1 when a stage failed, else 0.
set -u
cd "$(dirname "$0")/.."

jobs=$(nproc)
results=$(mktemp "${TMPDIR:-/tmp}/kelvane-stages.XXXXXX")
trap 'rm -f "$results"' EXIT

# Records one line per stage in $results: result, seconds, name, and why it was skipped.
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$results"; }
passed() { grep -q "^passed	[^	]*	$1	" "$results"; }

# stage NAME NEEDED COMMAND...: runs COMMAND (in a subshell with set -e) as stage NAME, unless
# the stage NEEDED ("-" for none) did not pass.
stage() {
    name=$1 needed=$2
    shift 2
    if [ "$needed" != - ] && ! passed "$needed"; then
        printf '\n=== %s: skipped, since "%s" did not pass ===\n' "$name" "$needed"
        record skipped - "$name" "\"$needed\" did not pass"
        return
    fi
    printf '\n=== %s ===\n' "$name"
    started=$(date +%s)
    (set -e; "$@")
    status=$?
    seconds=$(( $(date +%s) - started ))
    if [ "$status" -eq 0 ]; then
        record passed "$seconds" "$name" ""
    else
        printf '\n=== %s: failed (exit code %s) ===\n' "$name" "$status"
        record failed "$seconds" "$name" "exit code $status"
    fi
}
skip() { printf '\n=== %s: skipped, %s ===\n' "$1" "$2"; record skipped - "$1" "$2"; }

release_build() {
    # The benchmarks are built here too (not run: their figures depend on the machine), so that
    # a change that breaks them shows at once.
    cmake --preset release -DKELVANE_BENCH=ON
    cmake --build --preset release -j"$jobs"
}
asan_build() {
    cmake --preset asan
    cmake --build --preset asan -j"$jobs"
}

if [ "${KELVANE_SKIP_DEPS:-}" != 1 ]; then
    stage "Installing Debian packages" - tools/install-deps.sh --all
else
    skip "Installing Debian packages" "KELVANE_SKIP_DEPS=1"
fi
stage "Release build" - release_build
stage "Release tests" "Release build" ctest --preset release -j"$jobs"
stage "Sanitizer build (ASan, UBSan)" - asan_build
stage "Sanitizer tests (ASan, UBSan)" "Sanitizer build (ASan, UBSan)" ctest --preset asan -j"$jobs"
if [ -x fuzz/run.sh ]; then
    stage "Fuzzing, bounded in time" - fuzz/run.sh
else
    skip "Fuzzing, bounded in time" "no fuzz/run.sh"
fi
if [ -f .ci/windows.sh ]; then
    stage "Windows build and its tests under Wine" - bash .ci/windows.sh
else
    skip "Windows build and its tests under Wine" "no .ci/windows.sh"
fi

printf '\n=== Summary ===\n'
printf '%-46s %-8s %8s  %s\n' "Stage" "Result" "Time" ""
total=0
while IFS='	' read -r result seconds name why; do
    if [ "$seconds" = - ]; then
        time=-
    else
        time=$(printf '%d:%02d' $(( seconds / 60 )) $(( seconds % 60 )))
        total=$(( total + seconds ))
    fi
    printf '%-46s %-8s %8s  %s\n' "$name" "$result" "$time" "$why"
done <"$results"
printf '%-46s %-8s %8s\n' "All" "" "$(printf '%d:%02d' $(( total / 60 )) $(( total % 60 )))"

failures=$(grep -c '^failed' "$results")
skipped=$(grep -c '^skipped' "$results")
if [ "$failures" -gt 0 ]; then
    echo "test-all.sh: $failures stage(s) failed, $skipped skipped"
    exit 1
fi
echo "test-all.sh: all stages that ran passed ($skipped skipped)"
