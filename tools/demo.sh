#!/bin/sh
# Kelvane's main job in half a minute: a CPU burner runs, Kelvane watches it, starts the kill
# command once it was over the limit often enough, and logs the kill.
#   tools/demo.sh [BUILD-FOLDER]     (default build/release)
# Exit code 0 when the burner was killed; 1 when it was not, with the burner's measured load and
# Kelvane's own account of the run (its --verbose lines) to say why.
#
# The burner has to get a full processor even on a busy machine, and normal work (other busy
# loops, builds) can't be kept from sharing a processor with it at normal priority. As root it
# gets one processor ahead of all normal work: one thread under the real-time round-robin policy
# at the lowest real-time priority (chrt --rr 1). Only one thread, so that every other processor
# stays to the rest of the machine, Kelvane included; the kernel's real-time limit (95 % of each
# second by default) still leaves that processor to others now and then, and the burner lives
# until it is killed or the demo ends. Where the real-time policy is refused, the burner runs
# two threads in a session of its own whose scheduling group, and the burner itself, have
# nice -10 (kelvane-burn --own-group). Not as root, it runs those two threads at normal
# priority, which gets about one processor beside other busy work on a quiet machine, but not on
# a busy one: the demo then says so.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
for program in kelvane kelvane-kill kelvane-burn; do
    if [ ! -x "$build/$program" ]; then
        echo "demo.sh: $build/$program is missing; build first: cmake --preset release && cmake --build --preset release -j2 --target kelvane kelvane-kill kelvane-burn" >&2
        exit 1
    fi
done
demo=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-demo.XXXXXX")
burner=
trap 'if [ -n "$burner" ]; then kill "$burner" 2>/dev/null || true; fi; rm -rf "$demo"' EXIT

# Kelvane reads the settings file beside its own real path, so it gets a folder of its own.
cp "$build/kelvane" "$demo/kelvane"
# Its window comes along; without a display it is never loaded.
if [ -f "$build/kelvane-qt.so" ]; then cp "$build/kelvane-qt.so" "$demo/"; fi
cat > "$demo/kelvane.ini" <<INI
[Config]
; Kill exactly the judged process through the shipped helper.
pskill=$build/kelvane-kill
; Watch the demo burner.
check=kelvane-demo
; Log beside the program.
Protokoll=$demo/kelvane.log
; Sample every 200 ms; kill at the 3rd time over 80 %; give up after 50 samples.
Abtastrate=200
anzahl=3
Zyklen=50
INI

burn="$build/kelvane-burn --percent 100 --seconds 60 --name kelvane-demo"
if [ "$(id -u)" -eq 0 ] && command -v chrt >/dev/null && chrt --rr 1 true 2>/dev/null; then
    how="one thread, as root under the real-time round-robin policy: chrt --rr 1"
    # shellcheck disable=SC2086 # the command is words
    chrt --rr 1 $burn --threads 1 &
elif [ "$(id -u)" -eq 0 ]; then
    how="two threads, as root in a session of its own at nice -10"
    # shellcheck disable=SC2086
    $burn --threads 2 --own-group &
else
    how="two threads at normal priority; as root it would run ahead of normal work"
    # shellcheck disable=SC2086
    $burn --threads 2 --own-group &
fi
burner=$!
echo "Started a CPU burner named 'kelvane-demo' (pid $burner, $how); Kelvane watches it:"
echo "  $demo/kelvane  (settings: $demo/kelvane.ini)"

# The burner's processor time so far, in clock ticks (user and system, fields 14 and 15).
ticks() { awk '{ print $14 + $15 }' "/proc/$burner/stat" 2>/dev/null || echo 0; }
started=$(date +%s.%N)
ticks_before=$(ticks)
# Without a display Kelvane runs headless; with one it shows its window. What it tells of each
# sample (--verbose) is kept, to say why if nothing was killed.
status=0
"$demo/kelvane" --verbose 2>"$demo/verbose.log" || status=$?
ticks_after=$(ticks)
ended=$(date +%s.%N)
echo "Kelvane ended with code $status after $(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", b - a }') s."
# Anything Kelvane said other than its per-sample account (an error, say) is shown.
grep -v '^Kelvane: pass [0-9]*:' "$demo/verbose.log" >&2 || true
sleep 0.2
# A killed burner that this shell has not reaped yet is a zombie: ended all the same.
case $(awk '{ print $3 }' "/proc/$burner/stat" 2>/dev/null || true) in
    "" | Z*) alive=no ;;
    *) alive=yes ;;
esac
if [ "$alive" = yes ]; then
    load=$(awk -v t0="$ticks_before" -v t1="$ticks_after" -v a="$started" -v b="$ended" \
        -v hz="$(getconf CLK_TCK)" 'BEGIN { if (b > a) printf "%.0f", 100 * (t1 - t0) / hz / (b - a); else print "?" }')
    echo "The burner is still running: nothing was killed."
    echo "While Kelvane watched, the burner used $load % of one processor on average; a sample counts"
    echo "as a hit only above 80 %, and Kelvane kills at the 3rd hit."
    echo "Kelvane's own account (--verbose), the passes that listed the burner and the summary:"
    grep -E 'kelvane-demo|passes' "$demo/verbose.log" | tail -n 12 | sed 's/^/  /'
    grep -q 'kelvane-demo' "$demo/verbose.log" || echo "  (no pass saw the burner above 80 %)"
    if [ "$(id -u)" -ne 0 ]; then
        echo "Other work on this machine held the burner back; as root it runs ahead of normal work: sudo $0 $*"
    fi
    exit 1
fi
burner=
echo "The burner was killed. Kelvane's log ($demo/kelvane.log):"
cat "$demo/kelvane.log"
