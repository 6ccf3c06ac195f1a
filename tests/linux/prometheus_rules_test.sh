#!/bin/sh
# The shipped alerting rules: promtool reads them, and their unit tests pass (the first kill of
# a watch fires, a stale or vanished Kelvane fires, a quiet host fires nothing).
# Argument: the folder that holds kelvane.rules.yml and kelvane.rules.test.yml.
# Exit code 77 (ctest: skipped) when promtool is not installed.
set -eu
dir=$1
if ! command -v promtool >/dev/null 2>&1; then
    echo "promtool is not installed (Debian: prometheus); skipped"
    exit 77
fi
cd "$dir"
promtool check rules kelvane.rules.yml
promtool test rules kelvane.rules.test.yml
