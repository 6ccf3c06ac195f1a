// Windows has no service manager datagrams and no journal: the outputs that use them stay off.
#include <cstdlib>

#include "platform.h"

namespace kelvane::platform {

std::string takeEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string sendDatagram(const std::string& address, std::string_view, SendWait, BigDatagram)
{
    return "cannot send to the socket '" + address + "': not supported on Windows";
}

bool journalIsStream()
{
    return false;
}

bool stderrIsJournal()
{
    return false;
}

// The service manager hears --service through runAsService(); it has no notification socket.
std::unique_ptr<ServiceManager> serviceManagerFromEnvironment()
{
    return nullptr;
}

std::unique_ptr<ServiceManager> serviceManagerAt(const std::string&, std::uint64_t)
{
    return nullptr;
}

}  // namespace kelvane::platform
