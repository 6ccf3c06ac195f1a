// kelvane-kill: Kelvane's usual kill command. Started by Kelvane, it ends exactly the process
// that was judged, through the pidfd handed over as a descriptor (or, where the kernel gives no
// pidfds, by its pid and start time); run by hand with a name, it ends every process of exactly
// that name. SIGTERM first, SIGKILL after a grace time. Linux only.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "journal_stream.h"
#include "kill/arguments.h"
#include "outputs/journal.h"
#include "proc_source.h"

namespace {

using kelvane::kill::kAllEnded;
using kelvane::kill::kDefaultGraceSeconds;
using kelvane::kill::kNoneFound;
using kelvane::kill::kSurvived;
using kelvane::kill::kUsage;
using kelvane::kill::parseGrace;
using kelvane::kill::parseWhole;

// How long a process may take to go after SIGKILL (one stuck in the kernel can take a while).
constexpr int kKillWaitMs = 5000;
// The kernel keeps this many bytes of a process name (the command field of /proc/PID/stat).
constexpr std::size_t kKernelNameBytes = 15;

constexpr const char* kHelp =
    R"(usage: kelvane-kill [--grace SECONDS] [--] NAME
       kelvane-kill --help

Ends a process with SIGTERM and, if it has not ended within the grace time, with SIGKILL.

Started by Kelvane, it ends exactly the process that Kelvane judged: Kelvane hands that
process over as a pidfd on the descriptor named by KELVANE_PIDFD (3), so no other process is
ever signalled, not even one that took over the pid of a judged process that ended meanwhile.
NAME then only labels the messages. A judged process that has already ended is not an error.
Started by Kelvane without a pidfd (KELVANE_PID set, KELVANE_PIDFD not), it identifies the
process by its pid and its start time (KELVANE_START_TIME, clock ticks after boot as field 22
of /proc/PID/stat gives it): through a pidfd of its own where the kernel gives one, else by
checking both just before each signal. A pid that now names another process is not
signalled. Without KELVANE_START_TIME it signals nothing, since it can't tell the judged
process from one that took over its pid.

Run by hand (neither variable set), it ends every process whose name is exactly NAME:
the kernel's process name (at most 15 bytes) for a NAME of up to 15 bytes; for a longer
NAME, a process whose kernel name is NAME's first 15 bytes and whose program file name
(of /proc/PID/exe, or of the first word of its command line) is NAME. The name is matched
byte for byte, blanks, line feeds and bytes that are not UTF-8 included. Kernel threads and
kelvane-kill itself are passed over. Put "--" before a NAME that begins with "-".
When Kelvane starts it (KELVANE_PID set), its one argument is always the name.

Options:
  --grace SECONDS   time between SIGTERM and SIGKILL (default 5; decimals allowed; 0 sends
                    SIGKILL at once after SIGTERM); also set by KELVANE_KILL_GRACE, which the
                    option overrides (a KELVANE_KILL_GRACE it can't read means 5, with a warning)
  --help            this text

It writes one line per process on standard error saying what it did, for example:
  kelvane-kill: SIGTERM to 4711 (hog); ended after 0.3 s
  kelvane-kill: SIGTERM to 4711 (hog); still running after 5 s; SIGKILL sent; ended
Where standard error is the journal, each line is a journal entry of its own instead, carrying
the watch rule and the unit Kelvane runs in (KELVANE_RULE, KELVANE_UNIT, as Kelvane hands
them over); one about a process that survived or was not signalled has warning priority.

Exit codes: 0 every target ended (or had already ended); 1 a target survived or could not be
signalled; 2 bad usage (no name, an empty name, a bad grace time, a descriptor that is not a
pidfd, a judged process that can't be identified), nothing signalled; 3 no process was found.
)";

std::string reason(int error)
{
    return std::generic_category().message(error);
}

enum class Priority { Warning = 4, Notice = 5, Info = 6 };

// The journal's socket where our standard error is the journal's stream (or the socket that
// KELVANE_JOURNAL_SOCKET names, for tests); empty where there is no journal to tell.
const std::string& journalSocket()
{
    static const std::string socket = [] {
        const char* forTests = std::getenv("KELVANE_JOURNAL_SOCKET");
        if (forTests != nullptr && *forTests != '\0')
            return std::string(forTests);
        return kelvane::platform::isJournalStream(STDERR_FILENO) ? std::string(kelvane::outputs::kJournalSocket)
                                                                 : std::string();
    }();
    return socket;
}

// One native journal entry of ours: `fields` after the priority, our name and the message, then
// the watch rule and the unit Kelvane runs in as Kelvane handed them over (KELVANE_RULE,
// KELVANE_UNIT). A line on the journal's stream would lose the unit: the journal reads it from
// the writer's process, which has ended by the time it reads a late line. The trusted
// _SYSTEMD_UNIT can't be set by the writer, and UNIT= belongs to the service manager's own
// entries, so the unit goes in a field of our own. False when there is no journal or it did
// not take the entry.
bool sendEntry(Priority priority, const std::string& line, kelvane::outputs::JournalFields fields = {})
{
    if (journalSocket().empty())
        return false;
    fields.insert(fields.begin(), {{"PRIORITY", std::to_string(static_cast<int>(priority))},
                                   {"SYSLOG_IDENTIFIER", "kelvane-kill"},
                                   {"MESSAGE", "kelvane-kill: " + line}});
    if (const char* rule = std::getenv("KELVANE_RULE"); rule != nullptr)
        fields.emplace_back("KELVANE_RULE", rule);  // empty: Kelvane's "check" judged it
    if (const char* unit = std::getenv("KELVANE_UNIT"); unit != nullptr && *unit != '\0')
        fields.emplace_back("KELVANE_UNIT", unit);
    return kelvane::platform::sendDatagram(journalSocket(), kelvane::outputs::Journal::encode(fields),
                                           kelvane::platform::SendWait::ShortWait,
                                           kelvane::platform::BigDatagram::AsSealedFile)
        .empty();
}

// One line on standard error.
void writeLine(const std::string& line, Priority priority)
{
    static const bool journal = kelvane::platform::isJournalStream(STDERR_FILENO);
    std::string text;
    if (journal) {
        // Built by appending: GCC 12 warns falsely about "<" + std::string (its bug 105329).
        text += '<';
        text += std::to_string(static_cast<int>(priority));
        text += '>';
    }
    text += "kelvane-kill: ";
    text += line;
    text += '\n';
    // Result ignored: standard error is the only place left to tell.
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// One entry where the journal reads us, else a line on standard error; a warning is something
// that did not happen as asked (a process not signalled, or still running).
void say(const std::string& line, Priority priority = Priority::Warning)
{
    if (!sendEntry(priority, line))
        writeLine(line, priority);
}

// A setting in seconds as given ("5 s", "0.25 s"), or a measured time to a tenth ("0.3 s").
std::string seconds(double value, bool measured = false)
{
    char text[32];
    std::snprintf(text, sizeof text, measured ? "%.1f s" : "%g s", value);
    return text;
}

std::int64_t nowMs()
{
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);  // Result ignored: cannot fail for this clock
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
}

int pidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::string readSmall(const std::string& path);

// The start time of the live process `pid` (clock ticks after boot); empty when there is no
// such process or it has ended and only waits to be reaped (a zombie).
std::optional<std::uint64_t> liveStartTicks(pid_t pid)
{
    const std::string line = readSmall("/proc/" + std::to_string(pid) + "/stat");
    const auto fields = kelvane::platform::parseStatLine(line);
    const auto close = line.rfind(')');
    if (!fields || fields->pid != static_cast<std::uint32_t>(pid) || close + 2 >= line.size())
        return std::nullopt;
    const char state = line[close + 2];
    if (state == 'Z' || state == 'X')
        return std::nullopt;
    return fields->startTicks;
}

struct Target {
    pid_t pid = 0;
    std::string name;
    int pidfd = -1;  // -1: identified by `startTicks` instead, checked before each signal
    std::uint64_t startTicks = 0;
    enum class State { Pending, AlreadyEnded, Unsignalled, Ended } state = State::Pending;
    int error = 0;          // why it could not be signalled
    std::int64_t endedMs = 0;  // when it was seen ended, on the monotonic clock
    bool killed = false;    // SIGKILL was sent
};

// What became of one target: a line, and where the journal reads us an entry of its own with
// fields instead (KELVANE_RESULT: ended, killed, already-ended, not-signalled, survived), at
// notice when it ended and warning when not.
void sayResult(const Target& target, std::string_view result, const std::string& line, Priority priority)
{
    const std::string pid = std::to_string(target.pid);
    const Priority entryPriority = priority == Priority::Warning ? Priority::Warning : Priority::Notice;
    if (sendEntry(entryPriority, line,
                  {{"MESSAGE_ID", std::string(kelvane::outputs::journal_ids::kKillResult)},
                   {"OBJECT_PID", pid},
                   {"KELVANE_TARGET_PID", pid},
                   {"KELVANE_TARGET_NAME", target.name},
                   {"KELVANE_RESULT", std::string(result)}}))
        return;
    writeLine(line, priority);
}

// Whether a target held by its start time has ended: its pid names no live process, or one
// that started at another time.
bool endedByStartTime(const Target& target)
{
    return liveStartTicks(target.pid) != target.startTicks;
}

// Sends `signal` to the target: through its pidfd, or by pid only while the pid still names the
// process that started at the target's start time (ESRCH when it does not). There is a moment
// between that check and the signal; for the pid to be handed out anew in it, the process
// must end and the kernel's pids go round the whole range meanwhile.
int sendSignal(const Target& target, int signal)
{
    if (target.pidfd >= 0)
        return pidfdSendSignal(target.pidfd, signal);
    if (endedByStartTime(target)) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(target.pid, signal);
}

// How often a target without a pidfd is looked at while waiting for its end.
constexpr int kStartTimePollMs = 10;

// Waits until every pending target has ended (its pidfd turns readable, or its pid no longer
// names it) or `deadlineMs` passes; marks each one seen ended.
void awaitEnd(std::vector<Target>& targets, std::int64_t deadlineMs)
{
    for (;;) {
        std::vector<pollfd> polled;
        std::vector<Target*> waiting;
        bool byStartTime = false;
        for (Target& target : targets)
            if (target.state == Target::State::Pending) {
                if (target.pidfd < 0 && endedByStartTime(target)) {
                    target.state = Target::State::Ended;
                    target.endedMs = nowMs();
                    continue;
                }
                byStartTime = byStartTime || target.pidfd < 0;
                if (target.pidfd >= 0) {
                    polled.push_back({target.pidfd, POLLIN, 0});
                    waiting.push_back(&target);
                }
            }
        const std::int64_t leftMs = deadlineMs - nowMs();
        if ((polled.empty() && !byStartTime) || leftMs <= 0)
            return;
        const int waitMs = byStartTime ? std::min<int>(kStartTimePollMs, static_cast<int>(leftMs))
                                       : static_cast<int>(leftMs);
        const int ready = ::poll(polled.data(), polled.size(), waitMs);
        if (ready < 0 && errno != EINTR)
            return;
        for (std::size_t i = 0; i < polled.size(); ++i)
            if (polled[i].revents != 0) {
                waiting[i]->state = Target::State::Ended;
                waiting[i]->endedMs = nowMs();
            }
    }
}

// Sends SIGTERM to every target, SIGKILL to those still running after the grace time, and
// says what happened to each. Returns the exit code.
int endTargets(std::vector<Target>& targets, double graceSeconds)
{
    const std::int64_t startMs = nowMs();
    for (Target& target : targets) {
        if (sendSignal(target, SIGTERM) == 0)
            continue;
        target.error = errno;
        target.state = target.error == ESRCH ? Target::State::AlreadyEnded
                                             : Target::State::Unsignalled;
    }
    awaitEnd(targets, startMs + static_cast<std::int64_t>(graceSeconds * 1000));

    const std::int64_t killMs = nowMs();
    for (Target& target : targets) {
        if (target.state != Target::State::Pending)
            continue;
        target.killed = true;
        // ESRCH here means it ended after the poll (or its pid now names another process):
        // ended all the same. Any other error can't happen after SIGTERM went through; the wait
        // below reports it as still running.
        if (sendSignal(target, SIGKILL) != 0 && errno == ESRCH) {
            target.state = Target::State::Ended;
            target.endedMs = nowMs();
        }
    }
    awaitEnd(targets, killMs + kKillWaitMs);

    int code = kAllEnded;
    for (Target& target : targets) {
        const std::string who = std::to_string(target.pid) + " (" + kelvane::escapedText(target.name) + ")";
        const std::string term = "SIGTERM to " + who;
        switch (target.state) {
        case Target::State::AlreadyEnded:
            sayResult(target, "already-ended", who + " had already ended; nothing signalled", Priority::Info);
            break;
        case Target::State::Unsignalled:
            sayResult(target, "not-signalled", "cannot signal " + who + ": " + reason(target.error),
                      Priority::Warning);
            code = kSurvived;
            break;
        case Target::State::Ended:
            if (target.killed)
                sayResult(target, "killed",
                          term + "; still running after " + seconds(graceSeconds) + "; SIGKILL sent; ended",
                          Priority::Info);
            else
                sayResult(target, "ended",
                          term + "; ended after " + seconds(double(target.endedMs - startMs) / 1000, true),
                          Priority::Info);
            break;
        case Target::State::Pending:  // still running after SIGKILL
            sayResult(target, "survived",
                      term + "; still running after " + seconds(graceSeconds) + "; SIGKILL sent; still running after "
                          + seconds(kKillWaitMs / 1000.0),
                      Priority::Warning);
            code = kSurvived;
            break;
        }
    }
    return code;
}

// The pid behind a pidfd, from its /proc/self/fdinfo entry ("Pid:\t4711"); 0 when unknown.
pid_t pidOfPidfd(int pidfd)
{
    const std::string info = [&] {
        const auto fields = std::string("/proc/self/fdinfo/") + std::to_string(pidfd);
        const int fd = ::open(fields.c_str(), O_RDONLY | O_CLOEXEC);
        std::string text(4096, '\0');
        const ssize_t got = fd >= 0 ? ::read(fd, text.data(), text.size()) : -1;
        if (fd >= 0)
            ::close(fd);
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return text;
    }();
    const auto at = info.find("\nPid:\t");
    if (at == std::string::npos)
        return 0;
    const auto begin = at + 6;
    pid_t pid = 0;
    return parseWhole(std::string_view(info).substr(begin, info.find('\n', begin) - begin), pid) && pid > 0
               ? pid
               : 0;
}

// Kelvane's way: the judged process, held by the pidfd on descriptor `pidfdText`.
int endHandedProcess(const char* pidfdText, const char* pidText, const std::string& name,
                     double graceSeconds)
{
    int pidfd = -1;
    if (!parseWhole(std::string_view(pidfdText), pidfd)) {
        say("KELVANE_PIDFD is '" + kelvane::escapedText(pidfdText) + "', not a descriptor number; nothing signalled");
        return kUsage;
    }
    if (::fcntl(pidfd, F_GETFD) < 0) {
        say("descriptor " + std::to_string(pidfd) + " (KELVANE_PIDFD) is not open; nothing signalled");
        return kUsage;
    }
    // Signal 0 only asks: a descriptor that is no pidfd fails with EBADF (EINVAL on some kernels).
    if (pidfdSendSignal(pidfd, 0) != 0 && (errno == EBADF || errno == EINVAL)) {
        say("descriptor " + std::to_string(pidfd) + " (KELVANE_PIDFD) is not a pidfd; nothing signalled");
        return kUsage;
    }
    Target target;
    target.pidfd = pidfd;
    target.name = name;
    if (!pidText || !parseWhole(std::string_view(pidText), target.pid))
        target.pid = pidOfPidfd(pidfd);
    std::vector<Target> targets{target};
    return endTargets(targets, graceSeconds);
}

// Kelvane's way without a pidfd handed over: the judged process `pidText`, known by its start
// time `startText`. Held by a pidfd of our own where the kernel gives one (taken, then the
// start time checked, so the pidfd names the judged process); else by pid and start time.
int endProcessByStartTime(const char* pidText, const char* startText, const std::string& name,
                          double graceSeconds)
{
    Target target;
    target.name = name;
    if (!parseWhole(std::string_view(pidText), target.pid) || target.pid <= 0) {
        say("KELVANE_PID is '" + kelvane::escapedText(pidText) + "', not a process id; nothing signalled");
        return kUsage;
    }
    const std::string who = std::to_string(target.pid) + " (" + kelvane::escapedText(name) + ")";
    if (startText == nullptr || !parseWhole(std::string_view(startText), target.startTicks)) {
        say("Kelvane handed over neither a pidfd nor a start time (KELVANE_START_TIME"
            + (startText ? " is '" + kelvane::escapedText(startText) + "'" : std::string(" not set"))
            + ") for " + who + ": it can't be told from a process that took over its pid; "
            "nothing signalled");
        return kUsage;
    }
    const int pidfd = pidfdOpen(target.pid);
    if (pidfd < 0 && errno == ESRCH) {
        sayResult(target, "already-ended", who + " had already ended; nothing signalled", Priority::Info);
        return kAllEnded;
    }
    if (endedByStartTime(target)) {
        if (pidfd >= 0)
            ::close(pidfd);
        sayResult(target, "already-ended", who + " had already ended; nothing signalled", Priority::Info);
        return kAllEnded;
    }
    // Without a pidfd (a kernel before 5.3, a sandbox that refuses the call) every signal is
    // preceded by the start-time check.
    target.pidfd = pidfd;
    std::vector<Target> targets{target};
    return endTargets(targets, graceSeconds);
}

std::string readSmall(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

std::string fileNameOf(std::string_view path)
{
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether the process `pid`, whose kernel name is `comm`, is named exactly `name`. Kernel
// threads (and processes already ended) have an empty command line and never match.
bool namedExactly(pid_t pid, std::string_view comm, const std::string& name)
{
    if (comm != std::string_view(name).substr(0, kKernelNameBytes))
        return false;
    const std::string folder = "/proc/" + std::to_string(pid);
    const std::string commandLine = readSmall(folder + "/cmdline");
    if (commandLine.empty())
        return false;
    if (name.size() <= kKernelNameBytes)
        return true;
    // The first word of the command line, up to its NUL.
    if (fileNameOf(commandLine.c_str()) == name)
        return true;
    std::string exe(4096, '\0');
    const ssize_t length = ::readlink((folder + "/exe").c_str(), exe.data(), exe.size());
    return length > 0 && fileNameOf(std::string_view(exe.data(), static_cast<std::size_t>(length))) == name;
}

// By hand: every process named exactly `name`.
int endByName(const std::string& name, double graceSeconds)
{
    std::vector<Target> targets;
    const pid_t self = ::getpid();
    const auto source = kelvane::platform::makeProcSource("/proc");
    for (const auto& entry : source->listProcesses()) {
        const auto pid = static_cast<pid_t>(entry.pid);
        const std::string statFile = "/proc/" + std::to_string(pid) + "/stat";
        const auto listed = kelvane::platform::parseStatLine(readSmall(statFile));
        if (pid == self || !listed || !namedExactly(pid, listed->comm, name))
            continue;
        // Hold it, then check that the pid still names the process that was matched (same start
        // time): the pidfd then names that process, whatever happens to its pid later.
        // Where the kernel gives no pidfd, the start time is checked before each signal instead.
        const int pidfd = pidfdOpen(pid);
        if (pidfd < 0 && errno == ESRCH)
            continue;  // ended meanwhile
        const auto now = kelvane::platform::parseStatLine(readSmall(statFile));
        if (!now || now->startTicks != listed->startTicks) {
            if (pidfd >= 0)
                ::close(pidfd);
            continue;
        }
        targets.push_back({pid, listed->comm, pidfd, listed->startTicks});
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
    const char* pidfdText = std::getenv("KELVANE_PIDFD");
    const char* pidText = std::getenv("KELVANE_PID");
    const bool fromKelvane = pidText != nullptr || pidfdText != nullptr;

    std::string graceWarning;
    double graceSeconds =
        kelvane::kill::graceFromEnvironment(std::getenv("KELVANE_KILL_GRACE"), kDefaultGraceSeconds, graceWarning);
    if (!graceWarning.empty())
        say(graceWarning + "; using " + seconds(kDefaultGraceSeconds));

    const kelvane::kill::Request request =
        kelvane::kill::parseArguments(std::vector<std::string>(argv + 1, argv + argc), fromKelvane, graceSeconds);
    if (request.kind == kelvane::kill::Request::Kind::Help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (request.kind == kelvane::kill::Request::Kind::UsageError) {
        say(request.usageError + "; nothing signalled" + (request.seeHelp ? "; see kelvane-kill --help" : ""));
        return kUsage;
    }
    const std::string& name = request.name;

    if (pidfdText != nullptr)
        return endHandedProcess(pidfdText, pidText, name, graceSeconds);
    if (pidText != nullptr)
        return endProcessByStartTime(pidText, std::getenv("KELVANE_START_TIME"), name, graceSeconds);
    return endByName(name, graceSeconds);
}
