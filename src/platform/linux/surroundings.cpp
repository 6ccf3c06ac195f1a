// Standard streams, SIGPIPE and /proc, checked and put right before the run starts.
#include "platform.h"
#include "report.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvane::platform {

namespace {

// Opens /dev/null in place of a closed standard input, output or error, and ignores SIGPIPE.
void settleStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open() takes the lowest free number, which is this one. Not close-on-exec: the kill
        // command inherits the same quiet streams.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            ::close(opened);  // Result ignored: a number we just opened
    }
    ::signal(SIGPIPE, SIG_IGN);  // Result ignored: cannot fail for this signal
}

// Empty when /proc is there to read; else why not, in one line for the user.
std::string procProblem(const std::string& procRoot)
{
    const std::string self = procRoot + "/self/exe";
    char target[1];
    if (::readlink(self.c_str(), target, sizeof target) >= 0)
        return {};
    return "cannot read '" + self + "': " + std::strerror(errno) + "; " + procRoot
           + " must be mounted and readable to find the program's settings file and to watch "
             "its processes";
}

}  // namespace

std::string openFilesProblem()
{
    // Kelvane raises its own limit to the hard one when it lists the processes; below this
    // many, listing and reading them already fails.
    constexpr rlim_t kLeastOpenFiles = 16;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY
        || limit.rlim_max >= kLeastOpenFiles)
        return {};
    return "only " + std::to_string(limit.rlim_max) + " files may be open at once (RLIMIT_NOFILE), too few to "
           "read the processes and start the kill command; at least " + std::to_string(kLeastOpenFiles)
           + " are needed";
}

int prepareRun()
{
    settleStandardStreams();
    if (const std::string problem = procProblem("/proc"); !problem.empty()) {
        kelvane::report(problem + ".");
        return 1;
    }
    return 0;
}

}  // namespace kelvane::platform
