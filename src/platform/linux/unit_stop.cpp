// The service manager's side of a rule's scope=unit: systemctl, run to its end with a fixed
// argument list (never a shell), and what it says about a unit.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

#include "platform.h"
#include "run_program.h"

extern char** environ;

namespace kelvane::platform {

namespace {

std::string reason(int error)
{
    return std::generic_category().message(error);
}

// Everything `fd` gives until its end (or, past `cap`, the first `cap` bytes of it).
std::string readAll(int fd, std::size_t cap)
{
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        if (text.size() < cap)
            text.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(got), cap - text.size()));
    }
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return read >= 0; }
    void closeRead()
    {
        if (read >= 0)
            ::close(read);
        read = -1;
    }
    void closeWrite()
    {
        if (write >= 0)
            ::close(write);
        write = -1;
    }
};

}  // namespace

std::string runProgram(const std::vector<std::string>& arguments, std::string* output)
{
    if (arguments.empty())
        return "nothing to run";
    const std::string& program = arguments.front();
    const std::string path = resolveProgram(program);
    if (path.empty())
        return "cannot run '" + program + "': " + reason(ENOENT);
    std::vector<std::string> copies(arguments);
    std::vector<char*> argv;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    Pipe errors;
    Pipe out;
    if (!errors.ok() || (output != nullptr && !out.ok()))
        return "cannot run '" + program + "': pipe: " + reason(errno);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output != nullptr)
        ::posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, errors.write, STDERR_FILENO);
    // Descriptors we inherited without close-on-exec (a pidfd, a cron job's lock) stay ours.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Signals as a fresh process has them: SIGPIPE is ignored here.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    const int failed = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return "cannot run '" + path + "': " + reason(failed);
    errors.closeWrite();
    out.closeWrite();
    // Deliberate: standard output is read to its end first; what a failing systemctl writes
    // on standard error is one or two lines, far below what a pipe holds.
    if (output != nullptr)
        *output = readAll(out.read, 1u << 16);
    const std::string said = readAll(errors.read, 4096);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    std::string problem = "'" + path + "' ";
    problem += WIFEXITED(status) ? "ended with status " + std::to_string(WEXITSTATUS(status))
                                 : "was ended by signal " + std::to_string(WTERMSIG(status));
    const std::string_view firstLine = std::string_view(said).substr(0, said.find('\n'));
    if (!firstLine.empty())
        problem.append(": ").append(firstLine);
    return problem;
}

std::string unitTriggeredBy(const std::string& unit)
{
    std::string output;
    if (!runProgram({"systemctl", "show", "-p", "TriggeredBy", "--value", "--", unit}, &output).empty())
        return {};
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

}  // namespace kelvane::platform
