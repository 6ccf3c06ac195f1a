#!/bin/sh
# Installs what the tests need, builds every configuration and runs every test suite.
# The Debian package check installs and removes a system package, so it is not run here: CI
# runs it (.ci/run), and `sudo sh .ci/package.sh` runs it on request.
#   tools/test-all.sh              everything
#   KELVANE_SKIP_DEPS=1 ...        without the package installation step
set -eu
cd "$(dirname "$0")/.."
step() { printf '\n=== %s ===\n' "$*"; }

if [ "${KELVANE_SKIP_DEPS:-}" != 1 ]; then
    step "Installing Debian packages"
    tools/install-deps.sh --all
fi

jobs=$(nproc)

step "Release build and tests"
# The benchmarks are built here too (not run: their figures depend on the machine), so that a
# change that breaks them shows at once.
cmake --preset release -DKELVANE_BENCH=ON
cmake --build --preset release -j"$jobs"
ctest --preset release -j"$jobs"

step "AddressSanitizer and UndefinedBehaviorSanitizer build and tests"
cmake --preset asan
cmake --build --preset asan -j"$jobs"
ctest --preset asan -j"$jobs"

if [ -x fuzz/run.sh ]; then
    step "Fuzzing, bounded in time"
    fuzz/run.sh
fi

if [ -f .ci/windows.sh ]; then
    step "Windows cross build and its tests under Wine"
    bash .ci/windows.sh
fi

step "All tests passed"
