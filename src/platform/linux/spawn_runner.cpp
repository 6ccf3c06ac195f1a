// Starts the kill command without a shell and without waiting. The child is started from a
// short-lived middle process, so it belongs to init from the start and never lingers as a
// zombie of ours; a step that fails in either child comes back through a close-on-exec pipe.
// The child inherits the judged process's pidfd as descriptor 3 and no other descriptor of ours.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "kill/arguments.h"
#include "platform.h"
#include "proc_source.h"
#include "run_program.h"

extern char** environ;

namespace kelvane::platform {

namespace {

// Where the kill command finds the judged process's pidfd (KELVANE_PIDFD names it).
constexpr int kPidfdSlot = 3;
// What runs a script that does not begin with "#!".
constexpr const char* kShell = "/bin/sh";
#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1u << 2;  // the kernel's value, for older headers
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

bool isExecutableFile(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
           && ::access(path.c_str(), X_OK) == 0;
}


std::string reason(int error)
{
    return std::generic_category().message(error);
}

// The systemd unit we run in (from /proc/self/cgroup), read once; empty outside one.
const std::string& ownUnit()
{
    static const std::string unit = [] {
        const int fd = ::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::string();
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while (text.size() < (1u << 16) && ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)))
            if (got > 0)
                text.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);  // Result ignored: read-only
        return unitOfCgroup(text).value_or(std::string());
    }();
    return unit;
}

// Our environment less any KELVANE_ entries of our own, plus what the kill command learns
// about its target and the unit we run in (KELVANE_UNIT), which a journal entry of its own
// can't show once it has ended.
std::vector<std::string> commandEnvironment(const KillTarget& target)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        if (text.starts_with("KELVANE_PID=") || text.starts_with("KELVANE_LOAD=")
            || text.starts_with("KELVANE_PIDFD=") || text.starts_with("KELVANE_START_TIME=")
            || text.starts_with("KELVANE_RULE=") || text.starts_with("KELVANE_UNIT=")
            || (target.graceMs && text.starts_with("KELVANE_KILL_GRACE=")))
            continue;
        entries.emplace_back(text);
    }
    if (target.pid != 0) {
        entries.push_back("KELVANE_PID=" + std::to_string(target.pid));
        entries.push_back("KELVANE_LOAD=" + target.loadText);
        entries.push_back("KELVANE_RULE=" + target.rule);  // empty: "check" judged it
        if (!ownUnit().empty())
            entries.push_back("KELVANE_UNIT=" + ownUnit());
        if (target.startTime)
            entries.push_back("KELVANE_START_TIME=" + std::to_string(*target.startTime));
    }
    if (target.processDescriptor >= 0)
        entries.push_back("KELVANE_PIDFD=" + std::to_string(kPidfdSlot));
    // A rule's own grace time, in seconds with the milliseconds.
    if (target.graceMs)
        entries.push_back(std::string("KELVANE_KILL_GRACE=").append(kill::graceText(*target.graceMs)));
    return entries;
}

// What a child reports through the pipe when a step fails.
struct ChildFailure {
    enum Step : int { Fork, HandOver, Exec } step = Exec;
    int error = 0;
};

[[noreturn]] void failChild(int pipeFd, ChildFailure::Step step)
{
    const ChildFailure failure{step, errno};
    // Result ignored: the parent reads EOF then, and reports the child's end instead.
    (void)!::write(pipeFd, &failure, sizeof failure);
    ::_exit(127);
}

// In the child, after fork: only async-signal-safe calls. Gives the program every signal as
// a fresh process has it, puts `pidfd` (or nothing) on descriptor 3, makes every other
// descriptor from 3 up close on exec, and runs the program; a file without the mark of a
// script or program is run by /bin/sh with `shellArgv`, as a shell (or execvp) would.
[[noreturn]] void execCommand(const char* path, char* const* argv, char* const* shellArgv,
                              char* const* envp, int pidfd, int pipeFd, int highestFd)
{
    // Caught signals fall back to their default at exec by themselves; ignored ones (SIGPIPE is
    // ignored here) would stay ignored, and blocked ones blocked.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action{};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            action.sa_handler = SIG_DFL;
            ::sigaction(signal, &action, nullptr);  // Result ignored: fails only for unused numbers
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (pidfd >= 0) {
        if (pipeFd == kPidfdSlot) {
            pipeFd = ::fcntl(kPidfdSlot, F_DUPFD_CLOEXEC, kPidfdSlot + 1);
            if (pipeFd < 0)
                failChild(kPidfdSlot, ChildFailure::HandOver);
        }
        // dup2 leaves the copy open across exec; the pidfd already on 3 only needs that flag.
        const int handed = pidfd == kPidfdSlot ? ::fcntl(pidfd, F_SETFD, 0)
                                               : ::dup2(pidfd, kPidfdSlot);
        if (handed < 0)
            failChild(pipeFd, ChildFailure::HandOver);
    }
    // Descriptors we inherited without close-on-exec (a cron job's lock, say) go too.
    const int firstClosed = pidfd >= 0 ? kPidfdSlot + 1 : kPidfdSlot;
    if (::syscall(SYS_close_range, firstClosed, ~0u, kCloseRangeCloexec) != 0)
        for (int fd = firstClosed; fd <= highestFd; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // Result ignored: most are not open
    ::execve(path, argv, envp);
    if (errno == ENOEXEC) {
        ::execve(kShell, shellArgv, envp);
        errno = ENOEXEC;  // the program's own reason, not the shell's
    }
    failChild(pipeFd, ChildFailure::Exec);
}

int highestDescriptor()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
        || limit.rlim_cur > 1u << 20)
        return (1 << 20) - 1;
    return static_cast<int>(limit.rlim_cur) - 1;
}

class SpawnRunner final : public CommandRunner {
public:
    using CommandRunner::start;

    std::string run(const std::vector<std::string>& arguments) override { return runProgram(arguments, nullptr); }

    std::string start(const std::string& program, const std::string& argument,
                      const KillTarget& target) override
    {
        // A path to a file that exists but is not executable is a document: open it the way the
        // desktop does. xdg-open takes one file and nothing else, so the name is dropped there.
        // A bare name is a command on PATH, whatever lies in the current folder.
        struct stat info{};
        const bool isDocument = program.find('/') != std::string::npos
                                && ::stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode)
                                && ::access(program.c_str(), X_OK) != 0;
        const std::string shown = isDocument ? "xdg-open" : program;
        const std::string path = resolveProgram(shown);
        if (path.empty())
            return "cannot start kill command '" + shown + "': " + reason(ENOENT);

        // Everything the children need is prepared before fork: after it they only make
        // async-signal-safe calls.
        std::string arg0 = shown;
        std::string arg1 = isDocument ? program : argument;
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        std::string shellName = "sh";
        std::string script = path;
        char* shellArgv[] = {shellName.data(), script.data(), arg1.data(), nullptr};
        std::vector<std::string> environment = commandEnvironment(target);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int highestFd = highestDescriptor();

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return "cannot start kill command '" + shown + "': " + reason(errno);
        const pid_t middle = ::fork();
        if (middle < 0) {
            const int error = errno;
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return "cannot start kill command '" + shown + "': fork: " + reason(error);
        }
        if (middle == 0) {
            ::close(pipeFds[0]);
            const pid_t child = ::fork();
            if (child == 0)
                execCommand(path.c_str(), argv, shellArgv, envp.data(), target.processDescriptor,
                            pipeFds[1], highestFd);
            if (child < 0)
                failChild(pipeFds[1], ChildFailure::Fork);
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        ChildFailure failure;
        ssize_t got;
        do {
            got = ::read(pipeFds[0], &failure, sizeof failure);
        } while (got < 0 && errno == EINTR);
        ::close(pipeFds[0]);
        if (got == static_cast<ssize_t>(sizeof failure)) {
            const char* step = failure.step == ChildFailure::Fork       ? "fork: "
                               : failure.step == ChildFailure::HandOver ? "handing over the pidfd: "
                                                                        : "";
            return "cannot start kill command '" + path + "': " + step + reason(failure.error);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "cannot start kill command '" + path + "': its starter process ended abnormally";
        return {};
    }
};

}  // namespace

// Deliberate: unlike execvp, an empty or relative PATH entry is passed over, so a bare name
// never finds a file in the current folder. Empty when nothing executable is found.
std::string resolveProgram(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* searchPath = std::getenv("PATH");
    std::string_view dirs = searchPath != nullptr ? searchPath : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            const std::string candidate = std::string(dir) + "/" + program;
            if (isExecutableFile(candidate))
                return candidate;
        }
        if (colon == std::string_view::npos)
            return {};
        dirs.remove_prefix(colon + 1);
    }
}

std::unique_ptr<CommandRunner> makeCommandRunner()
{
    return std::make_unique<SpawnRunner>();
}

CommandCheck checkCommand(const std::string& command)
{
    if (command.find('/') == std::string::npos) {
        if (resolveProgram(command).empty()) {
            const char* searchPath = std::getenv("PATH");
            return {CommandCheck::Outcome::Fails,
                    "not found in the folders of PATH (" + std::string(searchPath != nullptr ? searchPath : "") + ")"};
        }
        return {};
    }
    struct stat info{};
    if (::stat(command.c_str(), &info) != 0)
        return {CommandCheck::Outcome::Fails, reason(errno)};
    if (S_ISDIR(info.st_mode))
        return {CommandCheck::Outcome::Fails, "it is a folder"};
    if (!S_ISREG(info.st_mode))
        return {CommandCheck::Outcome::Fails, "it is not a regular file"};
    if (::access(command.c_str(), X_OK) == 0)
        return {};
    // The runner opens such a file as a document, with the desktop's opener.
    if (resolveProgram("xdg-open").empty())
        return {CommandCheck::Outcome::Fails,
                "it is not executable, and xdg-open, which would open it as a document, is not found"};
    return {CommandCheck::Outcome::OpensDocument, {}};
}

}  // namespace kelvane::platform
