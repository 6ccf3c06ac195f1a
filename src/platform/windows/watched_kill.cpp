// A killed process held by a handle that may wait on it, signalled when the process ends.
#include <windows.h>

#include <cstdint>
#include <utility>

#include "handle.h"
#include "platform.h"

namespace kelvane::platform {

namespace {

class HandleWatch final : public WatchedKill {
public:
    explicit HandleWatch(UniqueHandle process) : process_(std::move(process)) {}  // none: ended already
    bool ended() override
    {
        return !process_ || ::WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT;
    }

private:
    UniqueHandle process_;
};

}  // namespace

std::unique_ptr<WatchedKill> watchKill(const KillTarget& target)
{
    if (target.pid == 0 || !target.startTime)
        return nullptr;
    UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, target.pid));
    if (!process)
        return ::GetLastError() == ERROR_INVALID_PARAMETER ? std::make_unique<HandleWatch>(UniqueHandle()) : nullptr;
    // The handle holds whatever process the pid names now: only the one that started when the
    // judged process did is it.
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetProcessTimes(process.get(), &creation, &exit, &kernel, &user))
        return nullptr;
    const std::uint64_t started = (std::uint64_t{creation.dwHighDateTime} << 32) | creation.dwLowDateTime;
    if (started != *target.startTime)
        return std::make_unique<HandleWatch>(UniqueHandle());
    return std::make_unique<HandleWatch>(std::move(process));
}

}  // namespace kelvane::platform
