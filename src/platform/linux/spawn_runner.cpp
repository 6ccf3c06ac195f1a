// Starts the kill command without a shell and without waiting. The child is started from a
// short-lived middle process, so it belongs to init from the start and never lingers as a
// zombie of ours; a failed exec comes back through a close-on-exec pipe.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform.h"

extern char** environ;

namespace kelvane::platform {

namespace {

bool isExecutableFile(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
           && ::access(path.c_str(), X_OK) == 0;
}

// The program's path as execvp would find it: a name with a '/' is a path; any other name is
// looked up on PATH. Empty when nothing executable is found.
std::string resolveProgram(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* searchPath = std::getenv("PATH");
    std::string_view dirs = searchPath != nullptr ? searchPath : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
        if (isExecutableFile(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            return {};
        dirs.remove_prefix(colon + 1);
    }
}

std::string reason(int error)
{
    return std::generic_category().message(error);
}

class SpawnRunner final : public CommandRunner {
public:
    std::string start(const std::string& program, const std::string& argument) override
    {
        // A file that exists but is not executable is a document: open it the way the desktop
        // does. xdg-open takes one file and nothing else, so the name is dropped there.
        struct stat info{};
        const bool isDocument = ::stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode)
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

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return "cannot start kill command '" + shown + "': " + reason(errno);
        sigset_t all;
        sigfillset(&all);

        const pid_t middle = ::fork();
        if (middle < 0) {
            const int error = errno;
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return "cannot start kill command '" + shown + "': " + reason(error);
        }
        if (middle == 0) {
            ::close(pipeFds[0]);
            if (::fork() == 0) {
                sigset_t none;
                sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                ::execve(path.c_str(), argv, environ);
                const int error = errno;
                // Result ignored: the parent reads EOF and then takes it as started.
                (void)!::write(pipeFds[1], &error, sizeof error);
                ::_exit(127);
            }
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        int execError = 0;
        ssize_t got;
        do {
            got = ::read(pipeFds[0], &execError, sizeof execError);
        } while (got < 0 && errno == EINTR);
        ::close(pipeFds[0]);
        if (got == static_cast<ssize_t>(sizeof execError))
            return "cannot start kill command '" + path + "': " + reason(execError);
        return {};
    }
};

}  // namespace

std::unique_ptr<CommandRunner> makeCommandRunner()
{
    return std::make_unique<SpawnRunner>();
}

}  // namespace kelvane::platform
