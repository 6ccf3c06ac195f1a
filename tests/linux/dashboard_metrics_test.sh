#!/bin/sh
# The shipped dashboard asks only for metrics Kelvane writes: every kelvane_* name in an "expr"
# of the dashboard is one that the metrics output writes (its metric(out, "NAME", ...) calls, and
# its byWatch("NAME", ...) calls for the metrics by watch).
# Arguments: the dashboard (JSON) and the metrics output's source.
set -eu
dashboard=$1
source=$2
fail() { echo "dashboard_metrics: $*" >&2; exit 1; }
[ -r "$dashboard" ] || fail "can't read $dashboard"
[ -r "$source" ] || fail "can't read $source"
written=$(sed -n 's/.*\(metric(out, \|byWatch(\)"\(kelvane_[a-z_]*\)".*/\2/p' "$source" | sort -u)
[ -n "$written" ] || fail "no metric(out, \"kelvane_...\") call found in $source"
# Every string value of a key "expr", wherever it is in the JSON.
if command -v jq >/dev/null 2>&1; then
    exprs=$(jq -r '.. | objects | select(has("expr")) | .expr' "$dashboard") \
        || fail "$dashboard is not valid JSON"
else
    exprs=$(grep -o '"expr": *"[^"]*"' "$dashboard" | sed 's/^"expr": *//')
fi
[ -n "$exprs" ] || fail "$dashboard has no expr"
asked=$(printf '%s\n' "$exprs" | grep -o 'kelvane_[a-z_]*' | sort -u)
[ -n "$asked" ] || fail "no expr of $dashboard names a kelvane_ metric"
unknown=$(printf '%s\n' "$asked" | grep -vxF "$written" || true)
[ -z "$unknown" ] || fail "$dashboard asks for metrics Kelvane does not write: $(echo $unknown)"
echo "dashboard_metrics: $(printf '%s\n' "$asked" | wc -l) metric(s), all written by Kelvane"
