// kelvane-kill.exe: Kelvane's usual kill command on Windows. Started by Kelvane, it ends exactly
// the process that was judged (KELVANE_PID), once it has checked that the pid still names a
// process of that name and, given KELVANE_START_TIME, of that start; run by hand with a name,
// it ends every process of that name. Gently first (WM_CLOSE to the process's top-level
// windows and a grace time), then TerminateProcess.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "handle.h"
#include "kill/arguments.h"
#include "outputs/event_log.h"
#include "platform.h"
#include "toolhelp_source.h"
#include "wide.h"

namespace {

using kelvane::kill::kAllEnded;
using kelvane::kill::kDefaultGraceSeconds;
using kelvane::kill::kNoneFound;
using kelvane::kill::kSurvived;
using kelvane::kill::kUsage;
using kelvane::kill::parseGrace;
using kelvane::kill::parseWhole;
using kelvane::platform::UniqueHandle;

// How long a process may take to go after TerminateProcess (its pending I/O is finished first).
constexpr DWORD kTerminateWaitMs = 5000;
// The exit code a terminated target gets.
constexpr UINT kTerminatedExitCode = 1;

constexpr const char* kHelp =
    R"(usage: kelvane-kill [--grace SECONDS] [--] NAME
       kelvane-kill --help

Ends a process: WM_CLOSE to its top-level windows first and, if it has not ended within the
grace time (or has no window to close), TerminateProcess.

Started by Kelvane, it ends exactly the process that Kelvane judged: KELVANE_PID names it,
NAME is its program's file name (hog.exe), and KELVANE_START_TIME its start (a FILETIME as a
decimal count of 100-ns units). The pid is ended only when it still names a process with that
file name (without regard to case) and, where KELVANE_START_TIME is set, that start, so a
process that took over the pid of a judged process that has ended is never touched.

Run by hand (KELVANE_PID not set), it ends every process whose program file name is NAME,
without regard to case. kelvane-kill itself is passed over. Put "--" before a NAME that
begins with "-". When Kelvane starts it, its one argument is always the name.

Options:
  --grace SECONDS   time between WM_CLOSE and TerminateProcess (default 5; decimals allowed;
                    0 terminates at once); also set by KELVANE_KILL_GRACE, which the option
                    overrides
  --help            this text

It writes one line per process on standard error saying what it did, for example:
  kelvane-kill: WM_CLOSE to 4711 (hog.exe); ended after 0.3 s
  kelvane-kill: WM_CLOSE to 4711 (hog.exe); still running after 5 s; TerminateProcess; ended
  kelvane-kill: 4711 (hog.exe) has no window; TerminateProcess; ended

Exit codes: 0 every target ended; 1 a target survived or could not be opened or ended; 2 bad
usage (no name, an empty name, a bad grace time, pid or start time), nothing ended; 3 no such
process (for KELVANE_PID: the pid names no process, or one of another name or start).
)";

void say(const std::string& line)
{
    const std::string text = "kelvane-kill: " + line + "\r\n";
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE)
        return;
    DWORD wrote = 0;
    // Result ignored: standard error is the only place left to tell.
    ::WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

// An environment variable's value in UTF-8, kept in `storage`; null when it is not set.
const char* variable(const wchar_t* name, std::string& storage)
{
    const DWORD length = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (length == 0)
        return nullptr;
    std::wstring value(length, L'\0');
    ::SetLastError(ERROR_SUCCESS);  // an empty value answers 0 and leaves it so
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), length);
    if (got >= length || (got == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND))
        return nullptr;
    value.resize(got);
    storage = kelvane::platform::utf8FromWide(value);
    return storage.c_str();
}

// What became of one target: its line on standard error, and an event in the Application log
// under Kelvane's source, with the same words for the result as the Linux helper's journal
// entry: information when it ended, a warning when it did not.
void sayResult(DWORD pid, const std::string& name, std::string_view result, const std::string& line)
{
    say(line);
    static const auto events = kelvane::platform::openEventLog(std::string(kelvane::outputs::kEventSource));
    if (!events)
        return;
    std::string ruleStorage;
    const char* rule = variable(L"KELVANE_RULE", ruleStorage);
    const bool ended = result == "ended" || result == "killed" || result == "already-ended";
    events->write(kelvane::outputs::event_ids::kKillResult,
                  ended ? kelvane::platform::Priority::Info : kelvane::platform::Priority::Warning,
                  {kelvane::escapedControls(name), std::to_string(pid), std::string(result), "kelvane-kill: " + line,
                   rule == nullptr ? "none (run by hand)" : *rule == '\0' ? "check" : kelvane::escapedControls(rule)});
}

// The system's own reason for `error`, without its line end.
std::string reason(DWORD error)
{
    std::string text = std::system_category().message(static_cast<int>(error));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    return text;
}

// A name as one printable line: control bytes and the backslash escaped.

std::string seconds(double value, bool measured = false)
{
    char text[32];
    std::snprintf(text, sizeof text, measured ? "%.1f s" : "%g s", value);
    return text;
}

// File names compare as Windows compares them for ASCII letters: without regard to case.
bool sameFileName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::string fileNameOf(const std::string& path)
{
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file name of the program `process` runs; empty when it can't be read.
std::string programFileName(HANDLE process)
{
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size))
        return {};
    path.resize(size);
    return fileNameOf(kelvane::platform::utf8FromWide(path));
}

std::uint64_t creationTime(HANDLE process)
{
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user))
        return 0;
    return kelvane::platform::joinFileTime(creation.dwHighDateTime, creation.dwLowDateTime);
}

bool stillRunning(HANDLE process)
{
    return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

struct Target {
    DWORD pid = 0;
    std::string name;
    UniqueHandle process;
    int windows = 0;          // top-level windows sent WM_CLOSE
    enum class State { Pending, Ended, Unterminated } state = State::Pending;
    DWORD error = 0;          // why it could not be terminated
    ULONGLONG endedMs = 0;    // when it was seen ended
    bool terminated = false;  // TerminateProcess was called
};

// Sends WM_CLOSE to every visible top-level window of process `pid` that no other window owns (the
// windows the taskbar shows, which a user would close); returns how many.
int closeWindows(DWORD pid)
{
    struct Search {
        DWORD pid;
        int posted = 0;
    } search{pid};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& search = *reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == search.pid && ::IsWindowVisible(window) && ::GetWindow(window, GW_OWNER) == nullptr
                && ::PostMessageA(window, WM_CLOSE, 0, 0))
                ++search.posted;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));  // Result ignored: a failed walk closes nothing, and
                                             // TerminateProcess follows
    return search.posted;
}

// Waits until every pending target whose `ask` holds has ended, or `deadlineMs` passes.
template <typename Ask>
void awaitEnd(std::vector<Target>& targets, ULONGLONG deadlineMs, Ask ask)
{
    for (Target& target : targets) {
        if (target.state != Target::State::Pending || !ask(target))
            continue;
        const ULONGLONG now = ::GetTickCount64();
        const DWORD leftMs = now < deadlineMs ? static_cast<DWORD>(deadlineMs - now) : 0;
        if (::WaitForSingleObject(target.process.get(), leftMs) == WAIT_OBJECT_0) {
            target.state = Target::State::Ended;
            target.endedMs = ::GetTickCount64();
        }
    }
}

// WM_CLOSE to every target with a window, TerminateProcess to those still running after the
// grace time and to those without one; says what happened to each. Returns the exit code.
int endTargets(std::vector<Target>& targets, double graceSeconds)
{
    const ULONGLONG startMs = ::GetTickCount64();
    for (Target& target : targets)
        target.windows = closeWindows(target.pid);
    awaitEnd(targets, startMs + static_cast<ULONGLONG>(graceSeconds * 1000),
             [](const Target& target) { return target.windows > 0; });

    const ULONGLONG terminateMs = ::GetTickCount64();
    for (Target& target : targets) {
        if (target.state != Target::State::Pending)
            continue;
        target.terminated = true;
        if (!::TerminateProcess(target.process.get(), kTerminatedExitCode)) {
            target.error = ::GetLastError();
            // Access is refused for a process that has just ended, too.
            if (stillRunning(target.process.get()))
                target.state = Target::State::Unterminated;
        }
    }
    awaitEnd(targets, terminateMs + kTerminateWaitMs, [](const Target&) { return true; });

    int code = kAllEnded;
    for (const Target& target : targets) {
        const std::string who = std::to_string(target.pid) + " (" + kelvane::escapedText(target.name) + ")";
        const std::string first = target.windows > 0 ? "WM_CLOSE to " + who : who + " has no window";
        const std::string waited = target.windows > 0 ? "; still running after " + seconds(graceSeconds) : "";
        switch (target.state) {
        case Target::State::Ended:
            if (target.terminated)
                sayResult(target.pid, target.name, "killed", first + waited + "; TerminateProcess; ended");
            else
                sayResult(target.pid, target.name, "ended",
                          first + "; ended after " + seconds(double(target.endedMs - startMs) / 1000, true));
            break;
        case Target::State::Unterminated:
            sayResult(target.pid, target.name, "not-signalled",
                      first + waited + "; cannot terminate it: " + reason(target.error));
            code = kSurvived;
            break;
        case Target::State::Pending:
            sayResult(target.pid, target.name, "survived",
                      first + waited + "; TerminateProcess; still running after " + seconds(kTerminateWaitMs / 1000.0));
            code = kSurvived;
            break;
        }
    }
    return code;
}

// The rights both ways of ending need, and the query for the checks.
constexpr DWORD kTargetRights = PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

// Kelvane's way: the judged process `pidText`, if it still is the one named `name` (and, given
// `startText`, started then).
int endHandedProcess(const char* pidText, const char* startText, const std::string& name,
                     double graceSeconds)
{
    DWORD pid = 0;
    if (!parseWhole(std::string_view(pidText), pid) || pid == 0) {
        say("KELVANE_PID is '" + kelvane::escapedText(pidText) + "', not a process id; nothing ended");
        return kUsage;
    }
    std::uint64_t start = 0;
    if (startText != nullptr && !parseWhole(std::string_view(startText), start)) {
        say("KELVANE_START_TIME is '" + kelvane::escapedText(startText)
            + "', not a count of 100-ns units since 1601; nothing ended");
        return kUsage;
    }
    const std::string who = std::to_string(pid) + " (" + kelvane::escapedText(name) + ")";
    UniqueHandle process(::OpenProcess(kTargetRights, FALSE, pid));
    if (!process) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_INVALID_PARAMETER) {
            sayResult(pid, name, "already-ended", "no process " + who + ": it had ended; nothing ended");
            return kNoneFound;
        }
        sayResult(pid, name, "not-signalled", "cannot open " + who + ": " + reason(error) + "; nothing ended");
        return kSurvived;
    }
    if (!stillRunning(process.get())) {
        sayResult(pid, name, "already-ended", "no process " + who + ": it had ended; nothing ended");
        return kNoneFound;
    }
    const std::string running = programFileName(process.get());
    if (!sameFileName(running, name)) {
        sayResult(pid, name, "already-ended",
                  std::to_string(pid) + " is '" + kelvane::escapedText(running) + "', not '"
                      + kelvane::escapedText(name) + "': the judged process had ended; nothing ended");
        return kNoneFound;
    }
    if (startText != nullptr) {
        const std::uint64_t created = creationTime(process.get());
        if (created != start) {
            sayResult(pid, name, "already-ended",
                      who + " started at " + std::to_string(created) + ", not at " + std::to_string(start)
                          + " as the judged process did: it had ended; nothing ended");
            return kNoneFound;
        }
    }
    std::vector<Target> targets(1);
    targets[0].pid = pid;
    targets[0].name = running;
    targets[0].process = std::move(process);
    return endTargets(targets, graceSeconds);
}

// By hand: every process whose program file name is `name`.
int endByName(const std::string& name, double graceSeconds)
{
    std::vector<Target> targets;
    const DWORD self = ::GetCurrentProcessId();
    for (const auto& entry : kelvane::platform::walkSnapshot()) {
        if (entry.pid == self || entry.pid == 0 || !sameFileName(entry.exeName, name))
            continue;
        UniqueHandle process(::OpenProcess(kTargetRights, FALSE, entry.pid));
        if (!process) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_INVALID_PARAMETER)  // not ended meanwhile: say why it is left
                say("cannot open " + std::to_string(entry.pid) + " (" + kelvane::escapedText(entry.exeName)
                    + "): " + reason(error));
            continue;
        }
        // The pid still names a process of that name: the handle now holds that one.
        if (!stillRunning(process.get()) || !sameFileName(programFileName(process.get()), name))
            continue;
        Target target;
        target.pid = entry.pid;
        target.name = entry.exeName;
        target.process = std::move(process);
        targets.push_back(std::move(target));
    }
    if (targets.empty()) {
        say("no process named '" + kelvane::escapedText(name) + "'");
        return kNoneFound;
    }
    return endTargets(targets, graceSeconds);
}


}  // namespace

int main(int argc, char** argv)
{
    std::string pidStorage, startStorage, graceStorage;
    const char* pidText = variable(L"KELVANE_PID", pidStorage);
    const char* startText = variable(L"KELVANE_START_TIME", startStorage);
    const bool fromKelvane = pidText != nullptr;

    std::string graceWarning;
    double graceSeconds = kelvane::kill::graceFromEnvironment(variable(L"KELVANE_KILL_GRACE", graceStorage),
                                                              kDefaultGraceSeconds, graceWarning);
    if (!graceWarning.empty())
        say(graceWarning + "; using " + seconds(kDefaultGraceSeconds));

    const kelvane::kill::Request request =
        kelvane::kill::parseArguments(kelvane::platform::programArguments(argc, argv), fromKelvane, graceSeconds);
    if (request.kind == kelvane::kill::Request::Kind::Help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (request.kind == kelvane::kill::Request::Kind::UsageError) {
        say(request.usageError + "; nothing ended" + (request.seeHelp ? "; see kelvane-kill --help" : ""));
        return kUsage;
    }
    if (fromKelvane)
        return endHandedProcess(pidText, startText, request.name, graceSeconds);
    return endByName(request.name, graceSeconds);
}
