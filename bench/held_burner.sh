#!/bin/sh
# A burner held at 70 % of a processor by the wall clock, watched by the real program without a
# display (anzahl=1, Abtastrate=50, Zyklen=40, an empty kill command, so a hit is a dry-run log
# line). Each run is stopped 0.6 s after its start for 0.3 s and continued: the pair of samples
# around the stop must not read as a load over the limit. Prints how many runs logged a line.
#   bench/held_burner.sh [BUILD_DIR]     (default build/bench; RUNS=20 runs)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/bench}
runs=${RUNS:-20}
program=$build/kelvane
burn=$build/kelvane-burn
for tool in "$program" "$burn"; do
    [ -x "$tool" ] || { echo "held_burner.sh: $tool is missing; build $build first" >&2; exit 1; }
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-held.XXXXXX")
trap 'rm -rf "$dir"' EXIT
printf '[Config]\npskill=\ncheck=kb-held70\nanzahl=1\nAbtastrate=50\nZyklen=40\nProtokoll=%s\n' \
    "$dir/log" >"$dir/settings.ini"

falseRuns=0
run=1
while [ "$run" -le "$runs" ]; do
    # Works the first 70 % of every half millisecond and never makes up time it was denied.
    "$burn" --wall --percent 70 --seconds 30 --name kb-held70 &
    burner=$!
    sleep 0.3
    : >"$dir/log"
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --settings "$dir/settings.ini" \
        >/dev/null 2>&1 &
    watcher=$!
    sleep 0.6
    kill -STOP "$watcher" 2>/dev/null || true  # a run that already logged its hit has ended
    sleep 0.3
    kill -CONT "$watcher" 2>/dev/null || true
    wait "$watcher" || true
    kill "$burner"
    wait "$burner" 2>/dev/null || true
    [ ! -s "$dir/log" ] || falseRuns=$((falseRuns + 1))
    run=$((run + 1))
done

echo "## A burner held at 70 %, Kelvane stopped for 0.3 s and continued in each run"
echo
echo "| runs | runs with a false line |"
echo "|---:|---:|"
echo "| $runs | $falseRuns |"
