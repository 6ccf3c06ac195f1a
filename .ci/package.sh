#!/bin/sh
# CI: builds the Debian package, installs it into this machine, runs the installed program the
# way users and the scheduler do, checks the systemd units, and removes the package again.
#   sh .ci/package.sh
# Needs root (it asks sudo otherwise) and the Debian packages cmake g++ qt6-base-dev dpkg-dev
# file systemd.
set -eu
if [ "$(id -u)" -ne 0 ]; then exec sudo sh "$0" "$@"; fi
cd "$(dirname "$0")/.."
top=$(pwd)
build=$top/build/package
step() { printf '\n--- %s\n' "$*"; }
fail() { echo "package.sh: $*" >&2; exit 1; }

settings=/etc/kelvane/kelvane.ini
saved=$(mktemp "${TMPDIR:-/tmp}/kelvane-settings.XXXXXX")
burner=
cleanup() {
    if [ -n "$burner" ]; then kill "$burner" 2>/dev/null || true; fi
    # Puts back the shipped settings if a run below stopped half-way.
    if [ -s "$saved" ] && [ -f "$settings" ]; then cp "$saved" "$settings"; fi
    rm -f "$saved"
}
trap cleanup EXIT

# Writes the settings the installed program reads (the package's conffile, through the link
# beside the program). Arguments: key=value lines that replace the package's own.
use_settings() {
    {
        echo "[Config]"
        for line in "$@"; do echo "$line"; done
    } >"$settings"
}

# Runs the installed program without a display; prints its standard output.
# Arguments: a command that runs it as another user, if any.
run_installed() {
    env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$@" /usr/bin/kelvane
}

step "Build (Release) and package"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKELVANE_WERROR=ON
cmake --build "$build" -j"$(nproc)" --target kelvane kelvane-burn kelvane_manual
rm -f "$build"/kelvane_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/kelvane_*.deb)
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

step "Package metadata"
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
case ", $depends," in *", psmisc,"*) ;; *) fail "Depends lacks psmisc: $depends" ;; esac
case "$depends" in *libstdc++6*) ;; *) fail "Depends lacks the C++ runtime: $depends" ;; esac
if readelf -d "$build/kelvane-qt.so" | grep -q 'libQt6Widgets'; then
    case "$depends" in *libqt6widgets6*) ;; *) fail "Depends lacks libqt6widgets6: $depends" ;; esac
fi
[ "$(dpkg-deb --field "$deb" Recommends)" = "xdg-utils" ] || fail "Recommends is not xdg-utils"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)
[ "$conffiles" = "/etc/kelvane/kelvane.ini" ] || fail "conffiles: '$conffiles'"

step "Install"
if dpkg-query -W -f='${Status}' kelvane 2>/dev/null | grep -q 'installed'; then
    echo "Removing the kelvane package installed before, so that this one is tested as installed anew"
    env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q kelvane
fi
env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb"
if [ ! -f /usr/lib/kelvane/kelvane ] || [ -L /usr/lib/kelvane/kelvane ]; then
    fail "/usr/lib/kelvane/kelvane is not a real file"
fi
[ "$(readlink /usr/bin/kelvane)" = "../lib/kelvane/kelvane" ] || fail "/usr/bin/kelvane link"
[ "$(readlink /usr/lib/kelvane/kelvane.ini)" = "/etc/kelvane/kelvane.ini" ] \
    || fail "/usr/lib/kelvane/kelvane.ini does not link to /etc/kelvane/kelvane.ini"
[ -x /usr/lib/kelvane/kelvane-kill ] || fail "the kill wrapper is missing"
[ -f /usr/lib/kelvane/kelvane-qt.so ] || fail "the window module is missing"
[ -f /usr/lib/kelvane/kelvane.ini.example ] || fail "the example settings file is missing"
grep -qx 'pskill=/usr/lib/kelvane/kelvane-kill' "$settings" || fail "pskill is not the wrapper"
grep -qx 'Protokoll=' "$settings" || fail "Protokoll is not empty"
grep -qx 'check=' "$settings" || fail "check is not empty"
[ -f /usr/share/man/man1/kelvane.1.gz ] || fail "no manual page"
[ -f /usr/share/icons/hicolor/scalable/apps/kelvane.svg ] || fail "no icon"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate /usr/share/applications/kelvane.desktop
fi
cp "$settings" "$saved"

step "Runs end by their cycles with exit code 0 (unprivileged user, then root)"
use_settings "pskill=/usr/lib/kelvane/kelvane-kill" "check=" "Protokoll=" \
    "Abtastrate=20" "Zyklen=5" "anzahl=5"
for user in nobody root; do
    if [ "$user" = root ]; then prefix=""; else prefix="setpriv --reuid=nobody --regid=nogroup --clear-groups"; fi
    status=0
    # shellcheck disable=SC2086 # the prefix is words
    out=$(cd / && run_installed $prefix) || status=$?
    echo "as $user: exit code $status, output '$out'"
    [ "$status" -eq 0 ] || fail "the installed program ended with code $status as $user"
    [ -z "$out" ] || fail "a run that watches nothing printed '$out'"
done

step "As root it kills another user's watched process and prints the kill"
name=kvpkg$$
# A session of its own with a raised group weight, so that a busy machine can't hold the
# burner below the limit (the scheduler shares the processor between sessions first).
setsid setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$build/kelvane-burn" --percent 100 --threads 2 --seconds 60 --name "$name" &
burner=$!
sleep 0.3
echo -10 >"/proc/$burner/autogroup" 2>/dev/null || true
use_settings "pskill=/usr/lib/kelvane/kelvane-kill" "check=$name" "Protokoll=" \
    "Abtastrate=200" "Zyklen=150" "anzahl=3"
status=0; out=$(cd / && run_installed) || status=$?
echo "exit code $status, output '$out'"
[ "$status" -eq 0 ] || fail "the kill run ended with code $status"
case "$out" in *": "*" % $name") ;; *) fail "no kill line for $name on standard output" ;; esac
sleep 0.5
case $(ps -o stat= -p "$burner" || true) in
    "" | Z*) burner= ;;
    *) fail "the watched burner $name is still running" ;;
esac

step "The settings file is kept on reinstall"
use_settings "check=kept-on-upgrade"
env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall "$deb"
grep -qx 'check=kept-on-upgrade' "$settings" || fail "the package replaced the edited settings"
cp "$saved" "$settings"

step "systemd units"
systemd-analyze verify /usr/lib/systemd/system/kelvane.service \
    /usr/lib/systemd/system/kelvane.timer

step "Remove"
env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q kelvane
for path in /usr/lib/kelvane /usr/bin/kelvane /etc/kelvane /usr/lib/systemd/system/kelvane.service; do
    if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is left after purge"; fi
done
: >"$saved"
echo "package.sh: all checks passed"
