#!/bin/sh
# The settings keys are described in three places; the manual page is the reference. Checks
# that README's settings table and the example settings file name the same keys in the same
# order with the same defaults (where the manual gives a plain one: a number or "empty").
#   tools/check-settings-docs.sh       exit status 0 when they agree, 1 with the differences
set -eu
cd "$(dirname "$0")/.."

# "key default" per key of the manual's SETTINGS section; "-" where the default is no plain word.
manual() {
    awk '/^\.SH /{ inside = ($2 == "SETTINGS") }
         inside && /^\.BI [A-Za-z]+=/ { if (key != "") print key, value; key = $2; sub(/=.*/, "", key); value = "-" }
         inside && key != "" && /^Default: / { value = $2; sub(/\.$/, "", value) }
         END { if (key != "") print key, value }' docs/kelvane.1
}

# README's table rows: "| `key` | default ... |".
readme() {
    awk -F'|' '/^\| `[A-Za-z]+` \|/ {
        key = $2; gsub(/[ `]/, "", key)
        split($3, words, " "); print key, words[1] }' README.md
}

# The example file: "; Default: X." in each key's comment block, then the key's line
# ("key=value", or ";key=value" when it is left out).
example() {
    awk '/^; *Default[^:]*: / { value = $0; sub(/^; *Default[^:]*: */, "", value); sub(/[. ].*/, "", value) }
         /^;?[A-Za-z]+=/ { key = $0; sub(/^;/, "", key); sub(/=.*/, "", key); print key, value; value = "-" }' \
        packaging/kelvane.ini.example
}

status=0
reference=$(manual)
if [ -z "$reference" ]; then
    echo "check-settings-docs: no keys found in the SETTINGS section of docs/kelvane.1" >&2
    exit 1
fi
for document in readme example; do
    other=$($document)
    if [ "$(echo "$reference" | cut -d' ' -f1)" != "$(echo "$other" | cut -d' ' -f1)" ]; then
        echo "check-settings-docs: the keys of the $document differ from docs/kelvane.1:" >&2
        echo "  manual: $(echo "$reference" | cut -d' ' -f1 | tr '\n' ' ')" >&2
        echo "  $document: $(echo "$other" | cut -d' ' -f1 | tr '\n' ' ')" >&2
        status=1
        continue
    fi
    # Same keys in the same order: compare each default the manual states plainly.
    differences=$(printf '%s\n' "$other" | awk -v reference="$reference" '
        BEGIN { n = split(reference, lines, "\n"); for (i = 1; i <= n; i++) { split(lines[i], f, " "); want[i] = f[2] } }
        { if (want[NR] != "-" && want[NR] != $2) print "  " $1 ": manual " want[NR] ", here " $2 }')
    if [ -n "$differences" ]; then
        echo "check-settings-docs: the defaults of the $document differ from docs/kelvane.1:" >&2
        echo "$differences" >&2
        status=1
    fi
done
exit $status
