// Linux: no service manager of the Windows kind; systemd starts the watch as a unit instead
// (packaging/systemd), so the service options only say so.
#include "platform.h"
#include "report.h"

#include <csignal>
#include <stdexcept>

namespace kelvane::platform {

std::optional<int> runAsService(const std::function<int(const ServiceTell&)>&,
                                const std::function<void(ServiceControl)>&)
{
    report("this system has no Windows service manager; run the watch as a systemd unit instead");
    return 64;  // a wrong command line here
}

void requestClose()
{
    std::raise(SIGTERM);  // the close signal's own handler sets the flag
}

namespace {

[[noreturn]] void noServiceManager()
{
    throw std::runtime_error(
        "this system has no Windows service manager; run the watch as a systemd unit instead");
}

}  // namespace

std::string installService(const ServiceSetup&)
{
    noServiceManager();
}

std::string uninstallService()
{
    noServiceManager();
}

std::vector<std::string> stopWatches(const std::string&)
{
    noServiceManager();
}

}  // namespace kelvane::platform
