#!/bin/sh
# Runs one Windows program under Wine for CTest: `wine-run.sh WINE PROGRAM ARGS...`.
# Wine's own background processes (its server, services, the desktop) are started by the first
# program that needs them, inherit its standard output and error, and outlive it; were those
# CTest's pipes, CTest would wait on them until its timeout. So the program writes to a file,
# shown once it has ended, and reads nothing.
# Every program run here (the test programs) writes something. On a busy machine Wine now and
# then fails to start one at all: it ends at once with no output. Such a start is tried again
# once, and said so; a program that ran and failed is never run again.
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/kelvane-wine.XXXXXX") || exit 1
for attempt in 1 2; do
    status=0
    "$wine" "$@" >"$out" 2>&1 </dev/null || status=$?
    if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -eq 2 ]; then
        break
    fi
    echo "wine-run.sh: Wine ended the program at once with code $status and no output; starting it again" >&2
    sleep 1
done
cat "$out"
rm -f "$out"
exit "$status"
