#!/usr/bin/env bash
# The Windows part of CI: cross-builds Kelvane.exe, kelvane-kill.exe, the release (zip and
# installer) and the tests with MinGW-w64 (preset `windows`, folder build/windows) and runs the
# tests under Wine with Xvfb as the display, the release check among them.
# Installs nothing: it needs the Debian packages cmake, g++-mingw-w64-x86-64 and
# binutils-mingw-w64-x86-64 (windmc, the event messages), googletest,
# librsvg2-bin and icoutils (the program's icon), nsis (the installer), wine, wine64, xvfb and
# xauth.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/windows
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

# A Wine prefix of our own, made once per build folder (so once per CI run).
export WINEPREFIX="${WINEPREFIX:-$PWD/$build/wine-prefix}"
export WINEARCH=win64
# Without these overrides a new prefix offers to download Mono and Gecko and waits for an
# answer that never comes.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
export KELVANE_WERROR="${KELVANE_WERROR:-ON}"

started=$SECONDS
mkdir -p "$build"

# The prefix is made while the build runs; it needs no display.
# A new prefix is now and then not ready for its first program when wineboot returns (seen on
# a busy machine: "Application could not be started"), so the setting is tried again after
# the server has settled.
(
  "$wine" wineboot -i </dev/null >"$build/wineboot.log" 2>&1
  "$wineserver" -w
  # No window manager under Xvfb: unmanaged windows spare a wait of two seconds per window.
  for attempt in 1 2 3; do
    if "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null \
        >>"$build/wineboot.log" 2>&1; then
      "$wineserver" -w
      exit 0
    fi
    echo "windows: attempt $attempt to set up the Wine prefix failed" >>"$build/wineboot.log"
    "$wineserver" -w
    sleep 2
  done
  exit 1
) &
prefix_job=$!

cmake --preset windows
cmake --build --preset windows -j "$(nproc)"

if ! wait "$prefix_job"; then
  cat "$build/wineboot.log" >&2
  echo "windows: preparing the Wine prefix failed" >&2
  exit 1
fi
echo "windows: build and Wine prefix ready after $((SECONDS - started)) s"

# One Wine server for every test process, ended before the display goes away.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  "$1" -p
  status=0
  ctest --preset windows -j 2 || status=$?
  "$1" -k
  exit $status
' windows-tests "$wineserver"
echo "windows: done after $((SECONDS - started)) s"
