#!/bin/sh
# Kelvane's main job in half a minute: a CPU burner runs, Kelvane watches it, starts the kill
# command once it was over the limit often enough, and logs the kill.
#   tools/demo.sh [BUILD-FOLDER]     (default build/release)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
demo=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-demo.XXXXXX")
trap 'kill "$burner" 2>/dev/null || true; rm -rf "$demo"' EXIT

# Kelvane reads the settings file beside its own real path, so it gets a folder of its own.
cp "$build/kelvane" "$demo/kelvane"
# Its window comes along; without a display it is never loaded.
[ -f "$build/kelvane-qt.so" ] && cp "$build/kelvane-qt.so" "$demo/"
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

"$build/kelvane-burn" --percent 100 --seconds 60 --name kelvane-demo --own-group &
burner=$!
echo "Started a CPU burner named 'kelvane-demo' (pid $burner); Kelvane watches it:"
echo "  $demo/kelvane  (settings: $demo/kelvane.ini)"
started=$(date +%s)
# Without a display Kelvane runs headless; with one it shows its window.
"$demo/kelvane"
echo "Kelvane ended with code $? after $(( $(date +%s) - started )) s."
sleep 0.2
if kill -0 "$burner" 2>/dev/null; then
    echo "The burner is still running: nothing was killed."
    exit 1
fi
echo "The burner was killed. Kelvane's log ($demo/kelvane.log):"
cat "$demo/kelvane.log"
