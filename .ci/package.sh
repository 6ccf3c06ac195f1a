#!/bin/sh
# CI and on request: builds the two Debian packages (kelvane, and kelvane-window with the window
# and the desktop entry), checks them with lintian and hardening-check, installs kelvane alone
# into this machine and checks that it brought no Qt or X library, runs the installed program
# the way users and the service do, sees the shipped service refuse broken settings under
# systemd without a restart loop, measures how much of the time it watches, how soon it ends a
# runaway and what its kill entries in the journal hold, installs kelvane-window on top and runs
# its desktop launcher, and removes both packages again, checking that nothing is left behind.
#   sh .ci/package.sh
#   KELVANE_WATCH_ROUNDS=5 KELVANE_BURST_EVERY=60 sh .ci/package.sh    a longer measurement
# Needs root (it asks sudo otherwise) and the Debian packages of tools/install-deps.sh --all.
# It installs and purges the kelvane packages: run it on a machine where that is fine.
set -eu
if [ "$(id -u)" -ne 0 ]; then exec sudo sh "$0" "$@"; fi
cd "$(dirname "$0")/.."
top=$(pwd)
build=$top/build/package
step() { printf '\n--- %s\n' "$*"; }
fail() { echo "package.sh: $*" >&2; exit 1; }

# The watch measurement: rounds of one burster (a 5 s burst at the end of every
# KELVANE_BURST_EVERY seconds, one burst a round) and one runaway started at a random moment.
rounds=${KELVANE_WATCH_ROUNDS:-1}
burst_every=${KELVANE_BURST_EVERY:-20}

settings=/etc/kelvane/kelvane.ini
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-package.XXXXXX")
chmod 755 "$scratch"
saved=$scratch/shipped.ini
burner=
manager=
poller=
cleanup() {
    if [ -n "$burner" ]; then kill "$burner" 2>/dev/null || true; fi
    if [ -n "$poller" ]; then kill "$poller" 2>/dev/null || true; fi
    # SIGKILL: PID 1 of a namespace ends on no other signal; everything in it ends with it.
    if [ -n "$manager" ]; then kill -KILL "$manager" 2>/dev/null || true; fi
    # Puts back the shipped settings if a run below stopped half-way.
    if [ -s "$saved" ] && [ -f "$settings" ]; then cp "$saved" "$settings"; fi
    rm -rf "$scratch"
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

# Raises the scheduling weight of a burner's own session (see below); best effort.
raise_weight() { echo -10 >"/proc/$1/autogroup" 2>/dev/null || true; }

# Seconds since the epoch with fractions, and arithmetic on them.
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.1f\", $* }"; }

step "Build (Release) and package"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKELVANE_WERROR=ON
cmake --build "$build" -j"$(nproc)" --target kelvane kelvane-burn kelvane_manual kelvane_changelog
rm -f "$build"/kelvane_*.deb "$build"/kelvane-window_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/kelvane_*.deb)
window_deb=$(ls "$build"/kelvane-window_*.deb)
for package in "$deb" "$window_deb"; do
    dpkg-deb --info "$package"
    dpkg-deb --contents "$package"
done

step "lintian: no error or warning that a package does not override with its reason"
lintian --fail-on error,warning --display-info "$deb" "$window_deb"

step "hardening-check: every shipped program and the window module"
unpacked=$scratch/unpacked
for package in "$deb" "$window_deb"; do dpkg-deb -x "$package" "$unpacked"; done
# PIE, the stack protector, FORTIFY, relro and BIND_NOW are required. Control flow protection is
# not: the objects are built with -fcf-protection, but Debian 12's C start files (crt1.o, crti.o)
# carry no such mark, so the linker drops it from every program linked there, /usr/bin/ls too.
for binary in kelvane kelvane-kill kelvane-burn kelvane-qt.so; do
    hardening-check --nocfprotection "$unpacked/usr/lib/kelvane/$binary" \
        || fail "$binary lacks a hardening feature"
done

step "Package metadata"
version=$(dpkg-deb --field "$deb" Version)
has() { case ", $1," in *", $2"[\ ,]*) ;; *) fail "$3 lacks $2: $1" ;; esac; }
depends=$(dpkg-deb --field "$deb" Depends)
echo "kelvane Depends: $depends"
for needed in init-system-helpers libstdc++6; do has "$depends" "$needed" "kelvane's Depends"; done
relations=$(dpkg-deb --field "$deb" Depends Recommends Pre-Depends)
case "$relations" in *qt6* | *libx* | *xdg-utils* | *wayland*) fail "kelvane needs the display: $relations" ;; esac
window_depends=$(dpkg-deb --field "$window_deb" Depends)
echo "kelvane-window Depends: $window_depends"
for needed in "kelvane (= $version)" qt6-qpa-plugins libqt6widgets6; do
    has "$window_depends" "$needed" "kelvane-window's Depends"
done
recommends=$(dpkg-deb --field "$window_deb" Recommends)
case "$recommends" in *qt6-wayland*) ;; *) fail "kelvane-window's Recommends lacks qt6-wayland: $recommends" ;; esac
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | sort | tr '\n' ' ')
[ "$conffiles" = "/etc/kelvane/kelvane.ini /etc/logrotate.d/kelvane " ] || fail "conffiles: '$conffiles'"

step "kelvane alone on a machine with nothing installed brings no Qt or X library"
# apt's plan for installing kelvane, with its recommendations, into a system where no package is
# installed yet: whatever this machine has installed already, the plan shows all it would pull.
: >"$scratch/empty-status"
apt-get install -s -q -o Debug::NoLocking=1 -o Dir::State::status="$scratch/empty-status" \
    "$deb" >"$scratch/plan" 2>&1 || { cat "$scratch/plan"; fail "apt can't plan an install of kelvane alone"; }
planned=$(awk '$1 == "Inst" { print $2 }' "$scratch/plan" | sort)
echo "$(echo "$planned" | wc -l) packages on a machine with nothing installed"
display=$(echo "$planned" | grep -E '^(libqt6|qt6-|libx11|libxcb|libxkb|libwayland|libgl1|libglx|libegl|libfontconfig|libfreetype)' || true)
[ -z "$display" ] || fail "installing kelvane alone would pull: $(echo "$display" | tr '\n' ' ')"
echo "$planned" | grep -qx kelvane || fail "apt's plan does not install kelvane: $(cat "$scratch/plan")"

step "Install kelvane alone"
for package in kelvane-window kelvane; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
        echo "Removing the $package package installed before, so that this one is tested as installed anew"
        env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$package"
    fi
done
dpkg-query -W -f='${Package}\n' | sort >"$scratch/before"
env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb"
dpkg-query -W -f='${Package}\n' | sort >"$scratch/after"
came=$(comm -13 "$scratch/before" "$scratch/after" | tr '\n' ' ')
echo "installed: $came"
case " $came" in *" libqt6"* | *" qt6-"* | *" libx"*) fail "installing kelvane brought $came" ;; esac
if [ ! -f /usr/lib/kelvane/kelvane ] || [ -L /usr/lib/kelvane/kelvane ]; then
    fail "/usr/lib/kelvane/kelvane is not a real file"
fi
[ "$(readlink /usr/bin/kelvane)" = "../lib/kelvane/kelvane" ] || fail "/usr/bin/kelvane link"
[ "$(readlink /usr/lib/kelvane/kelvane.ini)" = "/etc/kelvane/kelvane.ini" ] \
    || fail "/usr/lib/kelvane/kelvane.ini does not link to /etc/kelvane/kelvane.ini"
for program in kelvane-kill kelvane-burn kelvane-service; do
    [ -x "/usr/lib/kelvane/$program" ] || fail "/usr/lib/kelvane/$program is missing"
done
for file in /usr/lib/kelvane/kelvane.ini.example /usr/share/man/man1/kelvane.1.gz \
    /etc/logrotate.d/kelvane /usr/lib/tmpfiles.d/kelvane.conf /usr/lib/systemd/catalog/kelvane.catalog \
    /usr/share/doc/kelvane/copyright /usr/share/doc/kelvane/changelog.Debian.gz \
    /usr/share/doc/kelvane/README.md /usr/share/doc/kelvane/SECURITY.md \
    /usr/share/kelvane/kelvane.rules.yml /usr/share/kelvane/kelvane.json; do
    [ -f "$file" ] || fail "$file is missing"
done
for file in /usr/lib/kelvane/kelvane-qt.so /usr/lib/kelvane/kelvane-desktop \
    /usr/share/applications/kelvane.desktop; do
    [ ! -e "$file" ] || fail "$file belongs to kelvane-window, but kelvane installed it"
done
[ -f /var/log/kelvane.log ] || fail "the installation did not make /var/log/kelvane.log"
# A fresh installation enables the service (and starts it where systemd runs); it is turned off
# here, so that the runs below are the only Kelvane that watches, and the upgrade steps start
# from a service the administrator disabled.
[ -L /etc/systemd/system/multi-user.target.wants/kelvane.service ] \
    || fail "a fresh installation did not enable kelvane.service"
if [ -d /run/systemd/system ]; then
    systemctl is-active --quiet kelvane.service || fail "a fresh installation did not start kelvane.service"
    systemctl disable --now kelvane.service
else
    systemctl disable kelvane.service
fi
for line in 'pskill=/usr/lib/kelvane/kelvane-kill' 'Protokoll=' 'check=' 'Abtastrate=900' \
    'Zyklen=7' 'anzahl=7' 'perprocess=1'; do
    grep -qx "$line" "$settings" || fail "the shipped settings lack the line $line"
done
logrotate --debug /etc/logrotate.d/kelvane 2>&1 | grep -q 'rotating pattern: /var/log/kelvane.log' \
    || fail "logrotate does not read the rule for /var/log/kelvane.log"
cp "$settings" "$saved"

step "Runs end by their cycles with exit code 0; a root run with the shipped settings leaves no log"
for user in nobody root; do
    if [ "$user" = root ]; then
        prefix=""
        cp "$saved" "$settings"
    else
        prefix="setpriv --reuid=nobody --regid=nogroup --clear-groups"
        use_settings "pskill=/usr/lib/kelvane/kelvane-kill" "check=" "Protokoll=" \
            "Abtastrate=20" "Zyklen=5" "anzahl=5"
    fi
    status=0
    # shellcheck disable=SC2086 # the prefix is words
    out=$(cd / && run_installed $prefix) || status=$?
    echo "as $user: exit code $status, output '$out'"
    [ "$status" -eq 0 ] || fail "the installed program ended with code $status as $user"
    [ -z "$out" ] || fail "a run that watches nothing printed '$out'"
done
[ ! -e /usr/lib/kelvane/kelvane.log ] || fail "a run with the shipped settings wrote /usr/lib/kelvane/kelvane.log"

step "As root it kills another user's watched process and prints the kill"
name=kvpkg$$
# A session of its own with a raised group weight, so that a busy machine can't hold the
# burner below the limit (the scheduler shares the processor between sessions first).
setsid setpriv --reuid=nobody --regid=nogroup --clear-groups \
    /usr/lib/kelvane/kelvane-burn --percent 100 --threads 2 --seconds 60 --name "$name" &
burner=$!
sleep 0.3
raise_weight "$burner"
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
cp "$saved" "$settings"

step "The settings file is kept on reinstall"
use_settings "check=kept-on-upgrade"
env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall "$deb"
grep -qx 'check=kept-on-upgrade' "$settings" || fail "the package replaced the edited settings"
[ ! -L /etc/systemd/system/multi-user.target.wants/kelvane.service ] \
    || fail "a reinstall enabled the service the administrator had disabled"
cp "$saved" "$settings"

step "An enabled timer of an older package becomes the enabled service on upgrade"
# What "systemctl enable kelvane.timer" left behind with a package that ran Kelvane from a timer.
mkdir -p /etc/systemd/system/timers.target.wants
ln -sf /usr/lib/systemd/system/kelvane.timer /etc/systemd/system/timers.target.wants/kelvane.timer
env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall "$deb"
[ ! -L /etc/systemd/system/timers.target.wants/kelvane.timer ] || fail "the old timer stays enabled after an upgrade"
[ -L /etc/systemd/system/multi-user.target.wants/kelvane.service ] \
    || fail "the upgrade did not enable the service in the old timer's place"
systemctl disable kelvane.service

step "systemd units"
systemd-analyze verify /usr/lib/systemd/system/kelvane.service
[ ! -e /usr/lib/systemd/system/kelvane.timer ] || fail "the package still ships kelvane.timer"
# The sandbox keeps its rating: an exposure of at most 1.5 of 10.
systemd-analyze security --offline=true /usr/lib/systemd/system/kelvane.service | tail -n 1
systemd-analyze security --offline=true --threshold=15 /usr/lib/systemd/system/kelvane.service \
    >/dev/null || fail "systemd-analyze security rates kelvane.service worse than 1.5"

step "The shipped service under systemd: broken settings refused once and for all; how much of the time it watches, how soon it kills"
# A systemd of its own, PID 1 of new PID and mount namespaces with a /run of its own, that knows
# only the installed unit, the journal's units and empty stand-ins for the targets they name, so
# nothing else of this machine is started. Its journal is kept in its /run only. Its log goes to
# $scratch/manager.log.
# It boots with settings that can't work (an interval of 0 stops a run without a display at
# once); the good ones come after. The kills go to /var/log/kelvane.log, which the package made.
sed -i "s/^check=.*/check=kvburst kvrun/; s|^Protokoll=.*|Protokoll=/var/log/kelvane.log|" "$settings"
cp "$settings" "$scratch/good.ini"
sed -i "s/^Abtastrate=.*/Abtastrate=0/" "$settings"
printf '[Journal]\nStorage=volatile\n' >"$scratch/journald.conf"
cat >"$scratch/boot" <<'BOOT'
set -eu
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs /run
mount --bind "$2" /etc/systemd/journald.conf
units=/run/kelvane-ci
mkdir -p "$units"
cp /usr/lib/systemd/system/kelvane.service "$units/"
for unit in systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket \
    systemd-journald-audit.socket; do
    cp "/usr/lib/systemd/system/$unit" "$units/"
done
for unit in sysinit.target basic.target sockets.target multi-user.target shutdown.target \
    system.slice; do
    printf '[Unit]\nDefaultDependencies=no\n' >"$units/$unit"
done
# Counts the starts: each stop of the service, also of one whose start failed, adds a line.
mkdir -p "$units/kelvane.service.d"
printf '[Service]\nExecStopPost=+/bin/sh -c "echo $$SERVICE_RESULT >>/run/kelvane-ci/stops"\n' \
    >"$units/kelvane.service.d/count.conf"
# What "systemctl enable kelvane.service" means at boot: the service is wanted.
printf '[Unit]\nWants=systemd-journald.socket systemd-journald.service kelvane.service\n' \
    >"$units/kelvane-ci.target"
mount --bind "$1" /dev/console
export SYSTEMD_UNIT_PATH="$units" container=kelvane-ci
exec /lib/systemd/systemd --system --unit=kelvane-ci.target --log-target=console
BOOT
: >"$scratch/manager.log"
unshare --pid --fork --mount --mount-proc sh "$scratch/boot" "$scratch/manager.log" "$scratch/journald.conf" \
    2>>"$scratch/manager.log" &
booted=$!
deadline=$(( $(date +%s) + 30 ))
until manager=$(pgrep -P "$booted" -x systemd); do
    [ "$(date +%s)" -lt "$deadline" ] || fail "systemd did not start"
    sleep 0.2
done
inside() { nsenter -t "$manager" -m -p "$@"; }

# Why the start failed is in the journal at error priority under Kelvane's name: what
# "journalctl -p warning -u kelvane" shows names the broken setting, from kelvane --check
# itself (priority 3, SYSLOG_IDENTIFIER=kelvane), and the start check's closing line.
start_failure_in_journal() {
    reasons=$(inside journalctl --no-pager -p warning -u kelvane.service -o cat)
    case "$reasons" in
        *"'Abtastrate' is 0 ms, which stops sampling"*"the settings check failed (exit code 78)"*) ;;
        *) inside journalctl --no-pager -u kelvane.service -o verbose || true
           fail "journalctl -p warning -u kelvane.service does not say why the start failed: $reasons" ;;
    esac
    inside journalctl --no-pager -p warning -u kelvane.service -o export | awk '
        /^$/ { if (index(m, "stops sampling") > 0) { seen++; if (id != "kelvane" || p != "3") bad++ }
               m = ""; id = ""; p = ""; next }
        /^MESSAGE=/ { m = substr($0, 9) }
        /^SYSLOG_IDENTIFIER=/ { id = substr($0, 19) }
        /^PRIORITY=/ { p = substr($0, 10) }
        END { if (index(m, "stops sampling") > 0) { seen++; if (id != "kelvane" || p != "3") bad++ }
              exit !(seen > 0 && bad == 0) }' \
        || { inside journalctl --no-pager -u kelvane.service -o verbose || true
             fail "the failed start's reason is not at priority 3 under SYSLOG_IDENTIFIER=kelvane"; }
    echo "broken settings: the reason at error priority under SYSLOG_IDENTIFIER=kelvane:" \
        "$(printf '%s\n' "$reasons" | grep -m 1 'stops sampling')"
}

# The broken settings: the service's start fails, and it stays failed however long one looks:
# one start, no restart loop.
until inside systemctl is-failed --quiet kelvane.service 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || { cat "$scratch/manager.log"; fail "the broken settings did not fail kelvane.service"; }
    sleep 0.2
done
polls=0
while [ "$polls" -lt 40 ]; do
    if ! inside systemctl is-failed --quiet kelvane.service; then
        inside systemctl status --no-pager kelvane.service || true
        fail "kelvane.service left the failed state by itself after $polls polls a fifth of a second apart"
    fi
    sleep 0.2
    polls=$(( polls + 1 ))
done
starts=$(inside cat /run/kelvane-ci/stops | wc -l)
echo "broken settings: kelvane.service $(inside systemctl show -p Result --value kelvane.service)," \
    "started $starts time(s), failed through 8 s of polls"
[ "$starts" -eq 1 ] || { cat "$scratch/manager.log"; fail "kelvane.service was started $starts times with broken settings"; }
start_failure_in_journal

# The administrator fixes the settings and starts the service again.
cp "$scratch/good.ini" "$settings"
inside systemctl start kelvane.service
deadline=$(( $(date +%s) + 30 ))
until inside systemctl is-active --quiet kelvane.service 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || {
        cat "$scratch/manager.log"
        inside systemctl status kelvane.service 2>&1 || true
        fail "kelvane.service is not active"
    }
    sleep 0.2
done
started_at=$(now)

# The service's state, polled from the manager every half second: whether it is active, its
# main process and how often it was restarted. Watching all the time means every poll finds it
# active with the same main process, never restarted.
: >"$scratch/polls"
(
    while :; do
        inside systemctl show kelvane.service -p ActiveState -p MainPID -p NRestarts \
            | sort | sed 's/^[^=]*=//' | tr '\n' ' ' >>"$scratch/polls" 2>/dev/null || true
        echo >>"$scratch/polls"
        sleep 0.5
    done
) &
poller=$!

# Starts a burner inside the manager's namespaces as nobody (so that the service sees it), in a
# session of its own with a raised weight; sets waiter to the pid of the nsenter that waits
# for it (a child of this shell, so that "wait" gives its end and its status).
# Two threads, so that a busy machine can't hold the runaway below the limit.
start_inside() {
    nsenter -t "$manager" -m -p setsid setpriv --reuid=nobody --regid=nogroup --clear-groups \
        /usr/lib/kelvane/kelvane-burn --threads 2 "$@" &
    waiter=$!
    sleep 0.3
    raise_weight "$(pgrep -P "$waiter" | head -n 1)"
}
random_seconds() { awk -v seed="$(date +%N)" -v most="$1" 'BEGIN { srand(seed); printf "%.1f", rand() * most }'; }

# A burster, busy for 5 s at the end of every $burst_every s, one burst a round: it must live
# through all of them. (One watched process at a time, so that each measures alone: the
# package counts each process's own hits, perprocess=1, but the processor is shared.)
start_inside --percent 100 --burst 5 --every "$burst_every" \
    --seconds "$(( burst_every * rounds ))" --name kvburst
status=0; wait "$waiter" || status=$?
[ "$status" -eq 0 ] || fail "the burster (5 s bursts every $burst_every s) was ended (status $status)"
echo "the burster lived through $rounds burst(s) of 5 s, $burst_every s apart"

kill_times=
round=1
while [ "$round" -le "$rounds" ]; do
    # A runaway started at a random moment of a run: how long it lives.
    sleep "$(random_seconds 7)"
    started=$(now)
    start_inside --percent 100 --seconds 60 --name kvrun
    status=0; wait "$waiter" || status=$?
    lived=$(calc "$(now) - $started")
    [ "$status" -ne 0 ] || fail "the runaway was not ended within 60 s"
    echo "the runaway was ended after $lived s"
    kill_times="$kill_times $lived"
    round=$(( round + 1 ))
done
watched_for=$(calc "$(now) - $started_at")
kill "$poller" 2>/dev/null || true
wait "$poller" 2>/dev/null || true
poller=

# The kill as the journal has it: the entry of the kill started, with the judged process's
# pid as Kelvane saw it and the fields the journal adds about that process itself.
inside journalctl --no-pager -o json MESSAGE_ID=2d459baf05224587905215c513620a09 >"$scratch/kills.json" \
    || true
echo "kill entries in the journal: $(wc -l <"$scratch/kills.json")"
grep -q '"KELVANE_TARGET_NAME":"kvrun"' "$scratch/kills.json" \
    || { cat "$scratch/kills.json"; fail "no kill-started entry for kvrun in the journal"; }
grep -q '"OBJECT_COMM":"kvrun"' "$scratch/kills.json" \
    || { cat "$scratch/kills.json"; fail "the journal added no OBJECT_* fields of the judged process"; }
inside journalctl --no-pager -o export MESSAGE_ID=2d459baf05224587905215c513620a09 \
    KELVANE_TARGET_NAME=kvrun >"$scratch/kills.export" || true
# The fields of each entry (export format: NAME=value lines, a blank line after each entry).
awk '
    function check() {
        if (!("KELVANE_TARGET_PID" in f)) return
        seen++
        if (f["OBJECT_PID"] != f["KELVANE_TARGET_PID"] || f["PRIORITY"] != "5" \
            || f["SYSLOG_IDENTIFIER"] != "kelvane" || f["KELVANE_TARGET_UID"] != f["OBJECT_UID"] \
            || f["KELVANE_COMMAND"] != "/usr/lib/kelvane/kelvane-kill") bad++
        printf "journal: kill of pid %s, uid %s (OBJECT_UID %s), load %s %%, hits %s\n", \
            f["KELVANE_TARGET_PID"], f["KELVANE_TARGET_UID"], f["OBJECT_UID"], \
            f["KELVANE_LOAD_PERCENT"], f["KELVANE_HITS"]
    }
    /^$/ { check(); split("", f); next }
    { at = index($0, "="); if (at > 0) f[substr($0, 1, at - 1)] = substr($0, at + 1) }
    END { check(); exit !(seen > 0 && bad == 0) }' "$scratch/kills.export" \
    || { cat "$scratch/kills.export"; fail "a kill entry lacks its fields"; }
# Nothing per run: apart from the start and the kills (the entry, the log line and what the
# kill helper says), the service wrote nothing.
invocation=$(inside systemctl show -p InvocationID --value kelvane.service)
others=$(inside journalctl --no-pager _SYSTEMD_INVOCATION_ID="$invocation" -o cat \
    | grep -v -e 'kvrun' -e '^watch started' -e '^settings in force: ' -e '^kelvane-kill: ' || true)
[ -z "$others" ] || { echo "$others"; fail "the service wrote more to the journal than its kills"; }
# The settings in force are told at the first run, and not again while they stay the same.
in_force=$(inside journalctl --no-pager _SYSTEMD_INVOCATION_ID="$invocation" -o cat | grep -c '^settings in force: ' || true)
[ "$in_force" -eq 1 ] || fail "the unchanged settings in force were told $in_force times, not once"
# Where the node exporter's folder is there, the service keeps its metrics in it.
if [ -d /var/lib/prometheus/node-exporter ]; then
    grep -q '^kelvane_kills_total{watch="check"} [1-9]' /var/lib/prometheus/node-exporter/kelvane.prom \
        || fail "no kills counted in /var/lib/prometheus/node-exporter/kelvane.prom"
fi
# A reload (SIGHUP) reads the settings anew and keeps the same process watching; settings
# removed under the running service leave the last ones that worked in force, with an error
# entry, and the service running.
main_pid=$(inside systemctl show -p MainPID --value kelvane.service)
inside systemctl reload kelvane.service
mv "$settings" "$scratch/moved.ini"
# The next run reads the settings (a run of the package's settings lasts about 6 s).
deadline=$(( $(date +%s) + 40 ))
until inside journalctl --no-pager -p err -u kelvane.service -o cat | grep -q "no longer works"; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "no error entry says that the settings file no longer works"
    sleep 0.5
done
[ "$(inside systemctl show -p MainPID --value kelvane.service)" = "$main_pid" ] \
    && inside systemctl is-active --quiet kelvane.service \
    || { inside systemctl status --no-pager kelvane.service || true; fail "a reload or a removed settings file ended kelvane.service"; }
mv "$scratch/moved.ini" "$settings"
echo "reload and a removed settings file: kelvane.service kept running (pid $main_pid), with an error entry"

# A rule with scope=unit ends the whole unit of the process it judged through the service
# manager: a test unit running three busy processes becomes inactive, and none of them is left.
check_unit_scope() {
    inside systemd-run --quiet --unit=kelvane-scope-test -p Restart=always -p RestartSec=1 \
        /bin/sh -c 'yes >/dev/null & yes >/dev/null & yes >/dev/null & wait'
    deadline=$(( $(date +%s) + 20 ))
    until [ "$(inside pgrep -x yes | wc -l)" -eq 3 ]; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "the test unit did not start its three busy processes"
        sleep 0.2
    done
    printf '%s\n' '[Config]' 'pskill=/usr/lib/kelvane/kelvane-kill' 'check=' 'Protokoll=' 'Abtastrate=200' \
        'Zyklen=150' 'anzahl=2' '[Watch:hog]' 'name=yes' 'limit=5' 'steps=kill' 'scope=unit' >"$scratch/scope.ini"
    status=0
    inside env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 /usr/bin/kelvane -c "$scratch/scope.ini" >"$scratch/scope.out" 2>&1 || status=$?
    [ "$status" -eq 0 ] || { cat "$scratch/scope.out"; fail "the scope=unit run ended with code $status"; }
    # The stop was asked without waiting: the unit ends in its own time, bounded here.
    deadline=$(( $(date +%s) + 30 ))
    until ! inside systemctl is-active --quiet kelvane-scope-test.service \
        && [ -z "$(inside pgrep -x yes)" ]; do
        [ "$(date +%s)" -lt "$deadline" ] || {
            cat "$scratch/scope.out"
            inside systemctl status --no-pager kelvane-scope-test.service || true
            fail "scope=unit left kelvane-scope-test.service running or a busy process behind"
        }
        sleep 0.2
    done
    # A stop asked for is no failure: Restart=always does not start it again.
    sleep 2
    ! inside systemctl is-active --quiet kelvane-scope-test.service \
        || fail "kelvane-scope-test.service was started again after its stop"
    grep -q "% yes" "$scratch/scope.out" || { cat "$scratch/scope.out"; fail "the scope=unit run logged no kill"; }
    echo "scope=unit: kelvane-scope-test.service stopped ($(inside systemctl show -p Result --value \
        kelvane-scope-test.service)), no busy process left"
}
check_unit_scope
kill -KILL "$manager"
wait "$booted" 2>/dev/null || true
manager=
cp "$saved" "$settings"

# Watched share: the polls that found the service active with its first main process.
coverage=$(awk 'NF == 3 { n++; if (first == "") first = $2; if ($1 == "active" && $2 == first && $3 == 0) ok++ }
    END { if (n == 0) print "none"; else printf "%.1f %d", 100 * ok / n, n }' "$scratch/polls")
echo "watched: $coverage (per cent of $watched_for s after the start, polls)"
grep -q ": [0-9]* % kvrun" /var/log/kelvane.log || fail "/var/log/kelvane.log has no kill line: $(cat /var/log/kelvane.log)"
echo "/var/log/kelvane.log: $(grep -c "% kvrun" /var/log/kelvane.log) kill line(s)"
echo "runaways lived (s):$kill_times"
set -- $coverage
[ "$1" != none ] || fail "no poll saw the service"
awk -v share="$1" 'BEGIN { exit !(share >= 100) }' || fail "the service watched only $1 % of the time"
for lived in $kill_times; do
    awk -v lived="$lived" 'BEGIN { exit !(lived <= 15) }' || fail "a runaway lived $lived s"
done

step "kelvane-window on top: its files, and the desktop launcher"
env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$window_deb"
[ -x /usr/lib/kelvane/kelvane-desktop ] || fail "/usr/lib/kelvane/kelvane-desktop is missing"
for file in /usr/lib/kelvane/kelvane-qt.so /usr/lib/kelvane/kelvane-desktop.ini \
    /usr/share/icons/hicolor/scalable/apps/kelvane.svg /usr/share/doc/kelvane-window/copyright \
    /usr/share/doc/kelvane-window/changelog.Debian.gz; do
    [ -f "$file" ] || fail "$file is missing"
done
desktop-file-validate /usr/share/applications/kelvane.desktop
grep -qx 'Exec=/usr/lib/kelvane/kelvane-desktop' /usr/share/applications/kelvane.desktop \
    || fail "the desktop entry does not start the launcher"

step "The desktop launcher: the user's own settings, else the desktop profile; never /etc"
# /etc says to watch the burner; the launcher must not take that.
use_settings "check=$name" "Zyklen=1" "Protokoll=/nonexistent/kelvane.log"
home=$scratch/home
mkdir -p "$home"
chown nobody:nogroup "$home"
launcher="env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_STATE_HOME HOME=$home
    setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/lib/kelvane/kelvane-desktop"
state=$home/.local/state/kelvane
# Without a file of the user's own: the desktop profile, an hour at one sample a second, with
# the log in the user's state folder. The launcher ends by starting the program in its place,
# so the pid is the program's.
# shellcheck disable=SC2086 # the command is words
(exec $launcher) &
launched=$!
deadline=$(( $(date +%s) + 20 ))
until [ -f "$state/kelvane.log" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "the launcher's run made no log in $state"
    sleep 0.2
done
sleep 2
kill -0 "$launched" 2>/dev/null || fail "the launcher's run with the desktop profile ended early"
grep -qx 'Zyklen=3600' "$state/kelvane.ini" \
    || fail "the launcher did not use the desktop profile: $(cat "$state/kelvane.ini")"
kill -TERM "$launched"
status=0; wait "$launched" || status=$?
[ "$status" -eq 0 ] || fail "the launcher's run ended with code $status on SIGTERM"
# With the user's own file: a dry run that logs a kill of the user's own burner.
own=$home/.config/kelvane
mkdir -p "$own"
printf '[Config]\npskill=\ncheck=%s\nAbtastrate=200\nZyklen=150\nanzahl=2\n' "$name" >"$own/kelvane.ini"
chown -R nobody:nogroup "$home/.config"
setsid setpriv --reuid=nobody --regid=nogroup --clear-groups \
    /usr/lib/kelvane/kelvane-burn --percent 100 --threads 2 --seconds 60 --name "$name" &
burner=$!
sleep 0.3
raise_weight "$burner"
launch_status=0
# shellcheck disable=SC2086 # the command is words
timeout 60 $launcher || launch_status=$?
kill "$burner" 2>/dev/null || true
wait "$burner" 2>/dev/null || true
burner=
[ "$launch_status" -eq 0 ] || fail "the launcher's run with the user's settings ended with code $launch_status"
grep -q " % $name" "$state/kelvane.log" || fail "the user's log has no line for $name"
[ "$(stat -c %U "$state/kelvane.log")" = nobody ] || fail "the user's log is not the user's"
cp "$saved" "$settings"

step "Remove"
# Enabled as an administrator would; purge must take the link along.
systemctl enable kelvane.service
env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q kelvane-window kelvane
[ -f "$settings" ] || fail "remove took the settings file"
env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q kelvane-window kelvane 2>&1 | tee "$scratch/purge.log"
if grep -qi 'not empty' "$scratch/purge.log"; then fail "purge left a folder that was not empty"; fi
for path in /usr/lib/kelvane /usr/bin/kelvane /etc/kelvane /etc/logrotate.d/kelvane \
    /usr/share/doc/kelvane /usr/share/doc/kelvane-window /usr/share/kelvane /usr/share/applications/kelvane.desktop \
    /usr/lib/tmpfiles.d/kelvane.conf /usr/lib/systemd/system/kelvane.service \
    /usr/lib/systemd/catalog/kelvane.catalog /etc/systemd/system/multi-user.target.wants/kelvane.service \
    /etc/systemd/system/kelvane.service /var/log/kelvane.log \
    /var/lib/prometheus/node-exporter/kelvane.prom /var/lib/prometheus/node-exporter/.kelvane.state; do
    if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is left after purge"; fi
done
: >"$saved"
echo "package.sh: all checks passed"
