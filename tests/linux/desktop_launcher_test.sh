#!/bin/sh
# The desktop launcher against the real program's settings check: settings files saved with a
# byte-order mark, a start by root, and links planted in the user's state folder.
# Usage: desktop_launcher_test.sh LAUNCHER PROGRAM
# As root it runs the launcher as the user "nobody" as well as root; as anyone else, as that
# user only, and the root case is skipped with a message.
set -eu
launcher_source=$1
program=$2

failures=0
fail() {
    printf 'FAILED: %s\n' "$1" >&2
    failures=$((failures + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"

# The installed layout: the launcher beside "kelvane", which here answers --check with the
# real program and otherwise records the settings file it was given instead of watching.
lib=$scratch/lib
mkdir "$lib"
cp "$launcher_source" "$lib/kelvane-desktop"
cp "$program" "$lib/kelvane-real"
printf '[Config]\nAbtastrate=1000\nZyklen=3600\n' >"$lib/kelvane-desktop.ini"
cat >"$lib/kelvane" <<EOF
#!/bin/sh
[ "\$1" = --check ] && exec "$lib/kelvane-real" "\$@"
printf '%s\n' "\$2" >"\$HOME/ran"
EOF
chmod 755 "$lib"/*

if [ "$(id -u)" -eq 0 ]; then
    as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
    user_owns() { chown -R nobody:nogroup "$1"; }
else
    as_user=""
    user_owns() { :; }
fi

# A fresh home for the user; prints its path.
new_home() {
    home=$(mktemp -d "$scratch/home.XXXXXX")
    chmod 755 "$home"
    mkdir -p "$home/.config/kelvane"
    user_owns "$home"
    printf '%s\n' "$home"
}

# Runs the launcher as the user with HOME=$1 and no XDG folders set; its standard error goes to
# $1/err, and its exit code is printed.
launch() {
    status=0
    # shellcheck disable=SC2086 # the prefix is words
    env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_STATE_HOME HOME="$1" \
        $as_user "$lib/kelvane-desktop" 2>"$1/err" || status=$?
    printf '%s\n' "$status"
}

# Settings saved by editors that put a byte-order mark first: the Protokoll line goes into the
# file's own [Config] section, and the run's copy has no finding.
check_encoded() {
    label=$1
    home=$(new_home)
    state=$home/.local/state/kelvane
    # shellcheck disable=SC2059 # the bytes are given as a format of escapes
    printf "$2" >"$home/.config/kelvane/kelvane.ini"
    user_owns "$home"
    status=$(launch "$home")
    [ "$status" -eq 0 ] || fail "$label: the launcher ended with $status: $(cat "$home/err")"
    [ "$(cat "$home/ran" 2>/dev/null)" = "$state/kelvane.ini" ] || fail "$label: the program was not started on the copy"
    expected=$(printf '[Config]\nProtokoll=%s/kelvane.log\ncheck=kv-desk\nZyklen=7\n' "$state")
    copy=$(tr -d '\r' <"$state/kelvane.ini")
    [ "$copy" = "$expected" ] || fail "$label: the copy reads '$copy'"
    check=$("$lib/kelvane-real" --check --settings "$state/kelvane.ini" 2>&1) \
        || fail "$label: the copy has findings: $check"
    printf '%s\n' "$check" | grep -qx "Protokoll=$state/kelvane.log (from the file)" \
        || fail "$label: the run would not log in the state folder: $check"
}
check_encoded "UTF-8 with a byte-order mark" '\357\273\277[Config]\r\ncheck=kv-desk\r\nZyklen=7\r\n'
check_encoded "UTF-16 little-endian" \
    '\377\376[\0C\0o\0n\0f\0i\0g\0]\0\r\0\n\0c\0h\0e\0c\0k\0=\0k\0v\0-\0d\0e\0s\0k\0\r\0\n\0Z\0y\0k\0l\0e\0n\0=\0\067\0\r\0\n\0'
check_encoded "UTF-8 without a mark" '[Config]\ncheck=kv-desk\nZyklen=7\n'

# A link planted where the copy goes is replaced, never written through.
home=$(new_home)
victim=$scratch/victim
printf 'precious\n' >"$victim"
mkdir -p "$home/.local/state/kelvane"
ln -s "$victim" "$home/.local/state/kelvane/kelvane.ini"
user_owns "$home"
status=$(launch "$home")
[ "$status" -eq 0 ] || fail "planted copy link: the launcher ended with $status: $(cat "$home/err")"
[ "$(cat "$victim")" = precious ] || fail "planted copy link: the launcher wrote through it"
if [ -L "$home/.local/state/kelvane/kelvane.ini" ] || [ ! -f "$home/.local/state/kelvane/kelvane.ini" ]; then
    fail "planted copy link: the copy is not a file of its own"
fi

# A state folder that is a link, or that others may write, starts nothing.
for case in link world-writable; do
    home=$(new_home)
    mkdir -p "$home/.local/state"
    if [ "$case" = link ]; then
        mkdir "$scratch/elsewhere-$case"
        ln -s "$scratch/elsewhere-$case" "$home/.local/state/kelvane"
        expected="is a link or not a folder of yours"
    else
        mkdir "$home/.local/state/kelvane"
        expected="may be written by others (chmod go-w it)"
    fi
    user_owns "$home"
    [ "$case" = link ] || chmod 777 "$home/.local/state/kelvane"
    status=$(launch "$home")
    [ "$status" -eq 1 ] || fail "$case state folder: the launcher ended with $status"
    grep -q "kelvane-desktop: the state folder .* $expected; nothing started" "$home/err" \
        || fail "$case state folder: it said '$(cat "$home/err")'"
    [ ! -e "$home/ran" ] || fail "$case state folder: the program was started"
done
[ -z "$(ls "$scratch/elsewhere-link")" ] || fail "the linked state folder was written"

# Root with a user's HOME and XDG folders (su without -): nothing is read, written or run.
if [ "$(id -u)" -eq 0 ]; then
    home=$(new_home)
    printf '[Config]\npskill=%s/evil\ncheck=kv-desk\n' "$home" >"$home/.config/kelvane/kelvane.ini"
    user_owns "$home"
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/.config" \
        XDG_STATE_HOME="$home/.local/state" "$lib/kelvane-desktop" 2>"$scratch/root-err" || status=$?
    [ "$status" -eq 1 ] || fail "as root: the launcher ended with $status"
    grep -q '^kelvane-desktop: not started as root' "$scratch/root-err" \
        || fail "as root: it said '$(cat "$scratch/root-err")'"
    if [ -e "$home/.local/state" ] || [ -e "$home/ran" ]; then
        fail "as root: the user's folders were used"
    fi
else
    echo "as root: skipped, not run as root"
fi

[ "$failures" -eq 0 ] || exit 1
echo "all launcher checks passed"
