#!/usr/bin/env bash
# Checks the Windows release as a user gets it, under Wine:
#   check-release.sh WINE CMAKE ZIP SETUP VERSION TEST_CHILD
# The zip holds exactly the programs, the sample settings and the texts, and its programs run;
# the installer installs silently (files, Start-menu link, uninstall entry, event source,
# settings and log in ProgramData, the service, running), puts the scheduled task in the
# service's place when asked to, keeps changed settings when run again, ends a Kelvane.exe
# started by hand from its folder before it replaces the files, and its uninstaller does the
# same and removes everything but the settings and the log; a file it can't replace (held
# open by another program) makes its exit code 5, and a rerun once it is free replaces it. The installed program
# writes its findings and errors to the event log (seen through Wine's trace of the calls). Uses the Wine prefix in WINEPREFIX (a Wine
# server may be running in it) and leaves no Kelvane there.
set -euo pipefail
wine=$1 cmake=$2 zip=$3 setup=$4 version=$5 test_child=$6
prefix=${WINEPREFIX:-$HOME/.wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-release.XXXXXX")
program_files="$prefix/drive_c/Program Files/Kelvane"
settings_dir="$prefix/drive_c/ProgramData/Kelvane"
link="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kelvane.lnk"
task="$prefix/drive_c/windows/system32/tasks/Kelvane"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvane'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Kelvane'
events_dir="$prefix/drive_c/kelvane-events"
in_place="$prefix/drive_c/Kelvane-in-place"
service_key='HKLM\SYSTEM\CurrentControlSet\Services\Kelvane'
installed='C:\Program Files\Kelvane\Kelvane.exe'
failures=0
by_hand=
holder=
cleanup() {
    if [ -n "$by_hand" ]; then kill "$by_hand" 2>/dev/null || true; fi
    if [ -n "$holder" ]; then rm -f "$work/held"; wait "$holder" 2>/dev/null || true; fi
    # After Wine's sc stop the service may read RUNNING again; the program's own removal
    # stops it, waits for STOPPED and removes it.
    if [ -f "$work/Kelvane-$version/Kelvane.exe" ]; then
        "$wine" "$work/Kelvane-$version/Kelvane.exe" --uninstall-service </dev/null >/dev/null 2>&1 || true
    fi
    rm -rf "$work" "$program_files" "$settings_dir" "$link" "$task" "$events_dir" "$in_place"
    "$wine" reg delete "$uninstall_key" /f </dev/null >/dev/null 2>&1 || true
    "$wine" reg delete "$source_key" /f </dev/null >/dev/null 2>&1 || true
}
trap cleanup EXIT
cleanup_first() { rm -rf "$program_files" "$settings_dir" "$link" "$task"; }

pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
check() {  # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
# Runs a Windows program to its end, its output (CR LF made LF) on standard output.
run() { "$wine" "$@" </dev/null 2>&1 | tr -d '\r'; }

# --- The zip ---
name=Kelvane-$version
listing=$("$cmake" -E tar tf "$zip" | sort | tr '\n' ' ')
expected=$(printf '%s\n' "$name/" "$name/Kelvane.exe" "$name/kelvane-kill.exe" "$name/Kelvane.ini" \
    "$name/README.txt" "$name/LICENSE.txt" | sort | tr '\n' ' ')
check "the zip holds exactly: $expected" test "$listing" = "$expected"
(cd "$work" && "$cmake" -E tar xf "$zip")
unzipped=$work/$name
# No service Kelvane from before (a test that was cut short) in the prefix.
"$wine" "$unzipped/Kelvane.exe" --uninstall-service </dev/null >/dev/null 2>&1 || true
check "Kelvane.ini has CR LF line ends and names the kill command beside the program" \
    grep -q $'^pskill=kelvane-kill.exe\r$' "$unzipped/Kelvane.ini"
check "README.txt is the README with CR LF line ends" grep -q $'^# Kelvane\r$' "$unzipped/README.txt"
check "the zipped Kelvane.exe runs: --version" test "$(run "$unzipped/Kelvane.exe" --version)" = "Kelvane $version"
check "the zipped kelvane-kill.exe runs: --help" \
    bash -c '"$1" "$2" --help </dev/null 2>&1 | grep -q "^usage: kelvane-kill"' x "$wine" "$unzipped/kelvane-kill.exe"

# --- The installer ---
# The service's state as the service manager tells it (RUNNING, STOPPED...); empty without one.
service_state() { run sc query Kelvane | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
# Waits (at most a minute) until the service is in state $1, or gone for "".
wait_for_service() {
    local deadline=$((SECONDS + 60))
    while [ "$(service_state)" != "$1" ]; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.5
    done
}
# Starts Kelvane.exe from the install folder by hand, as someone might (`--repeat --no-window`),
# and waits (at most a minute) until its first run has begun: its metrics file is there.
start_by_hand() {
    rm -rf "$work/by-hand"
    mkdir -p "$work/by-hand"
    "$wine" "${1:-$installed}" --repeat --no-window -c 'C:\ProgramData\Kelvane\Kelvane.ini' \
        --metrics-dir "Z:$(echo "$work/by-hand" | tr / '\\')" </dev/null >/dev/null 2>&1 &
    by_hand=$!
    local deadline=$((SECONDS + 60))
    until [ -f "$work/by-hand/kelvane.prom" ]; do
        [ "$SECONDS" -lt "$deadline" ] && kill -0 "$by_hand" 2>/dev/null || return 1
        sleep 0.2
    done
}
# Whether the Kelvane.exe started by hand has ended (waiting at most a minute for it).
ended_by_hand() {
    local deadline=$((SECONDS + 60))
    while kill -0 "$by_hand" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
    by_hand=
}
service_line='"C:\Program Files\Kelvane\Kelvane.exe" --service -c "C:\ProgramData\Kelvane\Kelvane.ini"'

cleanup_first
status=0
"$wine" "$setup" /S </dev/null >/dev/null 2>&1 || status=$?
check "the silent install ends with code 0" test "$status" = 0
for file in Kelvane.exe kelvane-kill.exe README.txt LICENSE.txt Kelvane.ini.example uninstall.exe; do
    check "installed: Program Files\\Kelvane\\$file" test -f "$program_files/$file"
done
check "the settings are in ProgramData with the installed kill command's full path" \
    grep -q '^pskill=C:\\Program Files\\Kelvane\\kelvane-kill.exe' "$settings_dir/Kelvane.ini"
check "the log is in ProgramData beside the settings" test -f "$settings_dir/Kelvane.log"
check "the Start-menu link is there" test -f "$link"
# A link keeps its target and arguments as UTF-16 text.
check "the Start-menu link starts Kelvane.exe with the ProgramData settings" \
    bash -c 'texts=$(strings -el "$1") && grep -qF "C:\Program Files\Kelvane\Kelvane.exe" <<<"$texts" \
             && grep -qF -- "-c \"C:\ProgramData\Kelvane\Kelvane.ini\"" <<<"$texts"' x "$link"
entry=$(run reg query "$uninstall_key" || true)
check "the uninstall entry names Kelvane and its version" \
    bash -c 'grep -q "DisplayName *REG_SZ *Kelvane$" <<<"$1" && grep -q "DisplayVersion *REG_SZ *$2$" <<<"$1"' x "$entry" "$version"
check "the uninstall entry has a quiet uninstall" \
    grep -q 'QuietUninstallString *REG_SZ *"C:\\Program Files\\Kelvane\\uninstall.exe" /S$' <<<"$entry"
# The service, as the service manager keeps it (Wine's sc has no qc: its registry key; Windows
# writes the path as REG_EXPAND_SZ, Wine as REG_SZ).
registered=$(run reg query "$service_key" || true)
check "a silent install registers the service with the ProgramData settings, automatic start, as LocalSystem" \
    bash -c 'grep -q "ImagePath *REG_[A-Z_]*SZ" <<<"$1" && grep -qF "    $2" <<<"$1" && grep -q "Start *REG_DWORD *0x2$" <<<"$1" \
             && grep -q "ObjectName *REG_SZ *LocalSystem$" <<<"$1" && grep -q "DisplayName *REG_SZ *Kelvane CPU watchdog$" <<<"$1"' \
    x "$registered" "$service_line"
check "the installer started the service: it is RUNNING" wait_for_service RUNNING
check "with the service there is no scheduled task" test ! -e "$task"

# The task in the service's place.
status=0
"$wine" "$setup" /S /TASK </dev/null >/dev/null 2>&1 || status=$?
check "an install with /TASK ends with code 0" test "$status" = 0
check "an install with /TASK removes the service" bash -c '! "$1" reg query "$2" </dev/null >/dev/null 2>&1' x "$wine" "$service_key"
check "the scheduled task is registered" test -f "$task"
definition=$(iconv -f UTF-16 -t UTF-8 "$program_files/kelvane-task.xml" | tr -d '\r')
check "the task runs Kelvane.exe from start-up, run after run, without a window, with the ProgramData settings, at normal priority, again a minute after it ends" \
    bash -c 'grep -q "<BootTrigger><Repetition><Interval>PT1M</Interval>" <<<"$1" && grep -q "<MultipleInstancesPolicy>IgnoreNew<" <<<"$1" && grep -q "<Command>C:\\\\Program Files\\\\Kelvane\\\\Kelvane.exe</Command>" <<<"$1" \
             && grep -q "<Arguments>--repeat --no-window -c \"C:\\\\ProgramData\\\\Kelvane\\\\Kelvane.ini\"</Arguments>" <<<"$1" \
             && grep -q "<UserId>S-1-5-18</UserId>" <<<"$1" && grep -q "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>" <<<"$1" \
             && grep -q "<Priority>4</Priority>" <<<"$1"' \
    x "$definition"

# The installed program with the link's settings: its log beside them, not in Program Files.
checked=$(run "$program_files/Kelvane.exe" --check -c 'C:\ProgramData\Kelvane\Kelvane.ini' || true)
check "with the ProgramData settings the log is C:\\ProgramData\\Kelvane\\Kelvane.log" \
    grep -q '^Protokoll=C:\\ProgramData\\Kelvane\\Kelvane.log (default' <<<"$checked"

source=$(run reg query "$source_key" || true)
check "the event source names the installed Kelvane.exe as its message file" \
    grep -q 'EventMessageFile *REG_EXPAND_SZ *C:\\Program Files\\Kelvane\\Kelvane.exe$' <<<"$source"
check "the event source takes errors, warnings and information" grep -q 'TypesSupported *REG_DWORD *0x7$' <<<"$source"

# Wine keeps no event log, but its trace shows each event as it is written: the call with its
# type and id, then its texts. A run without a window, with a finding and a log that can't be
# made: a warning with id 2 and an error with id 6, besides the lines on standard error.
mkdir -p "$events_dir"
printf '[Config]\r\nchek=hog.exe\r\nZyklen=2\r\nAbtastrate=20\r\nProtokoll=C:\\no\\such\\folder\\Kelvane.log\r\n' \
    >"$events_dir/Kelvane.ini"
traced=$(WINEDEBUG=-all,fixme+advapi,warn+eventlog,err+eventlog \
    "$wine" "$program_files/Kelvane.exe" --no-window -c 'C:\kelvane-events\Kelvane.ini' </dev/null 2>&1 | tr -d '\r' || true)
check "a run opens the event source Kelvane" grep -Eq 'RegisterEventSourceW \(\(null\),L"Kelvane"\)' <<<"$traced"
check "a settings finding is a warning event with id 2 and the finding's text" \
    bash -c 'grep -q "ReportEventW ([0-9A-F]*,0x0002,0x0000,0x00000002," <<<"$1" \
             && grep -q "^[0-9a-f]*:warn:eventlog:ReportEventW L\".*line 2: unknown key .chek." <<<"$1"' x "$traced"
check "an error is an error event with id 6 and the error's text, and also on standard error" \
    bash -c 'grep -q "ReportEventW ([0-9A-F]*,0x0001,0x0000,0x00000006," <<<"$1" \
             && grep -q "^[0-9a-f]*:err:eventlog:ReportEventW L\"cannot create log file" <<<"$1" \
             && grep -q "^Kelvane: cannot create log file" <<<"$1"' x "$traced"
# The kill helper's result: here a judged process that has ended meanwhile (a pid that names
# none), an information event with id 8.
traced=$(KELVANE_PID=4000000000 KELVANE_RULE= WINEDEBUG=-all,fixme+advapi,trace+eventlog \
    "$wine" "$program_files/kelvane-kill.exe" hog.exe </dev/null 2>&1 | tr -d '\r' || true)
check "the kill helper's result is an information event with id 8 and its line" \
    bash -c 'grep -q "ReportEventW ([0-9A-F]*,0x0004,0x0000,0x00000008," <<<"$1" \
             && grep -q "^[0-9a-f]*:trace:eventlog:ReportEventW L\"already-ended\"" <<<"$1" \
             && grep -q "^kelvane-kill: no process 4000000000 (hog.exe): it had ended; nothing ended" <<<"$1"' x "$traced"

# The user's own settings and log survive another install and the uninstall. That install,
# the service again in the task's place, runs while a Kelvane.exe started by hand from the
# install folder watches: it is ended first and every file replaced.
printf '; mine\r\n' >>"$settings_dir/Kelvane.ini"
printf '12/14/26 06:36:58: 100 %% hog.exe\r\n' >>"$settings_dir/Kelvane.log"
printf 'changed\r\n' >>"$program_files/README.txt"
printf 'changed' >>"$program_files/Kelvane.exe"  # past its end: it still runs
check "a Kelvane.exe started by hand from the install folder runs" start_by_hand
status=0
"$wine" "$setup" /S </dev/null >/dev/null 2>&1 || status=$?
check "an install over a running Kelvane.exe ends with code 0" test "$status" = 0
check "the install ended the Kelvane.exe started by hand" ended_by_hand
check "the install replaced the files" cmp -s "$program_files/README.txt" "$unzipped/README.txt"
check "the install replaced Kelvane.exe" cmp -s "$program_files/Kelvane.exe" "$unzipped/Kelvane.exe"
check "a second install keeps the changed settings" grep -q '^; mine' "$settings_dir/Kelvane.ini"
check "the service is back in the task's place, RUNNING" wait_for_service RUNNING
check "the task is gone in the service's place" test ! -e "$task"

# A file of the install folder that another program holds open, sharing only reading, can't
# be replaced: the install replaces the others and ends with code 5 (EXIT_FILES). The
# installer's message naming the file is a box and a detail line, neither shown when silent.
printf 'held\r\n' >>"$program_files/README.txt"
rm -f "$work/held"
"$wine" "$test_child" hold 600000 'C:\Program Files\Kelvane\README.txt' "Z:$(echo "$work/held" | tr / '\\')" \
    </dev/null >/dev/null 2>&1 &
holder=$!
for _ in $(seq 600); do
    [ -f "$work/held" ] || ! kill -0 "$holder" 2>/dev/null && break
    sleep 0.1
done
check "a test program holds README.txt of the install folder open" test -f "$work/held"
printf 'changed' >>"$program_files/Kelvane.exe"
status=0
"$wine" "$setup" /S </dev/null >/dev/null 2>&1 || status=$?
check "an install that can't replace a held file ends with code 5 (got $status)" test "$status" = 5
check "the held file is left as it was" grep -q '^held' "$program_files/README.txt"
check "the install replaced the files not held" cmp -s "$program_files/Kelvane.exe" "$unzipped/Kelvane.exe"
rm -f "$work/held"
wait "$holder" || true
holder=
status=0
"$wine" "$setup" /S </dev/null >/dev/null 2>&1 || status=$?
check "once the file is free, the install again ends with code 0 (got $status)" test "$status" = 0
check "once the file is free, the install replaces it" cmp -s "$program_files/README.txt" "$unzipped/README.txt"
check "the service is RUNNING after the installs" wait_for_service RUNNING

check "a Kelvane.exe started by hand runs again" start_by_hand
status=0
"$wine" "$program_files/uninstall.exe" /S </dev/null >/dev/null 2>&1 || status=$?
check "the silent uninstall starts with code 0" test "$status" = 0
# The uninstaller hands the work to a copy of itself outside the folder it removes and ends at
# once; done when the folder and the uninstall entry are gone (the entry goes last).
for _ in $(seq 600); do
    if [ ! -e "$program_files" ] && ! "$wine" reg query "$uninstall_key" </dev/null >/dev/null 2>&1; then
        break
    fi
    sleep 0.1
done
left=$(cd "$program_files" 2>/dev/null && ls -A | tr '\n' ' ' || true)
check "the uninstall ended the Kelvane.exe started by hand" ended_by_hand
check "the uninstall removes the programs and their folder (left: '$left')" test ! -e "$program_files"
check "the uninstall removes the Start-menu link" test ! -e "$link"
check "the uninstall removes the event source" bash -c '! "$1" reg query "$2" </dev/null >/dev/null 2>&1' x "$wine" "$source_key"
check "the uninstall removes the uninstall entry" bash -c '! "$1" reg query "$2" </dev/null >/dev/null 2>&1' x "$wine" "$uninstall_key"
check "the uninstall removes the service" bash -c '! "$1" reg query "$2" </dev/null >/dev/null 2>&1' x "$wine" "$service_key"
check "the uninstall removes the scheduled task" test ! -e "$task"
check "the uninstall keeps the settings" grep -q '^; mine' "$settings_dir/Kelvane.ini"
check "the uninstall keeps the log" grep -q 'hog.exe' "$settings_dir/Kelvane.log"

# Run in place, as a deployment tool that waits for it does: its own exit code. (In a folder
# without a blank: Wine would quote "_?=FOLDER", which the uninstaller then does not take.)
status=0
"$wine" "$setup" /S '/D=C:\Kelvane-in-place' </dev/null >/dev/null 2>&1 || status=$?
check "an install into another folder ends with code 0" test "$status" = 0
check "a Kelvane.exe started by hand runs beside the service" start_by_hand 'C:\Kelvane-in-place\Kelvane.exe'
status=0
"$wine" "$in_place/uninstall.exe" /S '_?=C:\Kelvane-in-place' </dev/null >/dev/null 2>&1 || status=$?
check "the uninstall run in place ends with code 0" test "$status" = 0
check "the uninstall run in place ended the Kelvane.exe started by hand" ended_by_hand
left=$(cd "$in_place" 2>/dev/null && ls -A | tr '\n' ' ' || true)
check "the uninstall run in place leaves only itself, for the next start of Windows (left: '$left')" \
    test "$left" = "uninstall.exe "
check "the uninstall run in place removes the service" bash -c '! "$1" reg query "$2" </dev/null >/dev/null 2>&1' x "$wine" "$service_key"

if [ "$failures" -gt 0 ]; then
    echo "check-release: $failures check(s) failed" >&2
    exit 1
fi
echo "check-release: all checks passed"
