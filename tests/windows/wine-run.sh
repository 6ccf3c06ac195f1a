#!/bin/sh
# Runs one Windows program under Wine for CTest: `wine-run.sh WINE PROGRAM ARGS...`.
# Wine's own background processes (its server, services, the desktop) are started by the first
# program that needs them, inherit its standard output and error, and outlive it; were those
# CTest's pipes, CTest would wait on them until its timeout. So the program writes to a file,
# shown once it has ended, and reads nothing.
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/kelvane-wine.XXXXXX") || exit 1
status=0
"$wine" "$@" >"$out" 2>&1 </dev/null || status=$?
cat "$out"
rm -f "$out"
exit "$status"
