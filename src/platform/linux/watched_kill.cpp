// A killed process held by a pidfd of its own, which turns readable when the process ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"

namespace kelvane::platform {

namespace {

class PidfdWatch final : public WatchedKill {
public:
    explicit PidfdWatch(int pidfd) : pidfd_(pidfd) {}  // -1: the process had ended already
    ~PidfdWatch() override
    {
        if (pidfd_ >= 0)
            ::close(pidfd_);  // Result ignored: nothing is left to undo
    }
    PidfdWatch(const PidfdWatch&) = delete;
    PidfdWatch& operator=(const PidfdWatch&) = delete;

    bool ended() override
    {
        if (pidfd_ < 0)
            return true;
        pollfd watched{pidfd_, POLLIN, 0};
        int ready = 0;
        do
            ready = ::poll(&watched, 1, 0);
        while (ready < 0 && errno == EINTR);
        return ready > 0;
    }

private:
    int pidfd_;
};

}  // namespace

std::unique_ptr<WatchedKill> watchKill(const KillTarget& target)
{
    if (target.pid == 0)
        return nullptr;
    // The descriptor the kill command inherits names the judged process and no other: a copy
    // of it outlives the listing that owns it.
    if (target.processDescriptor >= 0) {
        const int copy = ::fcntl(target.processDescriptor, F_DUPFD_CLOEXEC, 3);
        return copy >= 0 ? std::make_unique<PidfdWatch>(copy) : nullptr;
    }
    // Without one, a pidfd of our own, proved to name the judged process by its start time
    // (read after it was opened, so the pid can't change hands in between).
    if (!target.startTime)
        return nullptr;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(target.pid), 0));
    if (pidfd < 0)
        return errno == ESRCH ? std::make_unique<PidfdWatch>(-1) : nullptr;
    const auto now = processIdentity(target.pid);
    if (!now || now->startTime != *target.startTime) {
        ::close(pidfd);  // Result ignored: nothing is left to undo
        return std::make_unique<PidfdWatch>(-1);  // the judged process is gone
    }
    return std::make_unique<PidfdWatch>(pidfd);
}

}  // namespace kelvane::platform
