#!/bin/sh
# Installs Debian's packages that Kelvane needs.
#   tools/install-deps.sh          to build and run it
#   tools/install-deps.sh --all    also everything the whole test suite uses
# Uses sudo when not run as root.
set -eu
run() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages="cmake make g++ qt6-base-dev fonts-liberation libgtest-dev googletest psmisc xdg-utils"
if [ "${1:-}" = "--all" ]; then
    # Tests: locales for the German log line, sanitizers and fuzzing (clang), the Windows
    # cross build (its icon made from the SVG) and Wine under a virtual display, benchmarks,
    # and the package check (which runs the units under a systemd of its own and checks the
    # packages' files with lintian, logrotate, desktop-file-validate and devscripts'
    # hardening-check), and the metrics checks (promtool and the node exporter's textfile
    # collector).
    packages="$packages locales-all util-linux clang libclang-rt-14-dev libbenchmark-dev \
        g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 librsvg2-bin icoutils nsis wine64 xvfb xauth procps strace dpkg-dev file \
        systemd lintian logrotate desktop-file-utils devscripts prometheus prometheus-node-exporter"
fi
run env DEBIAN_FRONTEND=noninteractive apt-get update -q
# shellcheck disable=SC2086
run env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $packages
