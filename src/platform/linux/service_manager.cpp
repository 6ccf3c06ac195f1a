// Linux: the service manager's notification datagrams, one "NAME=value" a line.
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include "platform.h"

namespace kelvane::platform {

namespace {

std::uint64_t number(const std::string& text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() ? value : 0;
}

class NotificationSocket final : public ServiceManager {
public:
    NotificationSocket(std::string address, std::uint64_t watchdogUs)
        : address_(std::move(address)), watchdogUs_(watchdogUs)
    {
    }

    // Each says it is alive as well: one datagram an event.
    std::string ready(std::string_view status) override
    {
        return send("READY=1\nSTATUS=" + std::string(status) + "\nWATCHDOG=1");
    }
    std::string status(std::string_view status) override
    {
        return send("STATUS=" + std::string(status) + "\nWATCHDOG=1");
    }
    std::string alive() override { return send("WATCHDOG=1"); }
    std::string stopping() override { return send("STOPPING=1"); }

    std::string name() const override { return "the service manager (NOTIFY_SOCKET)"; }

    // Half the watchdog's time.
    std::uint32_t aliveEveryMs() const override
    {
        if (watchdogUs_ == 0)
            return 0;
        const std::uint64_t half = std::max<std::uint64_t>(watchdogUs_ / 2000, 1);
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(half, std::numeric_limits<std::uint32_t>::max()));
    }

private:
    // Never waits: a manager that does not read loses this one, and the next one is tried.
    std::string send(const std::string& text)
    {
        return sendDatagram(address_, text, SendWait::DontWait, BigDatagram::Refuse);
    }

    std::string address_;
    std::uint64_t watchdogUs_;
};

}  // namespace

std::unique_ptr<ServiceManager> serviceManagerAt(const std::string& address, std::uint64_t watchdogUs)
{
    return std::make_unique<NotificationSocket>(address, watchdogUs);
}

std::unique_ptr<ServiceManager> serviceManagerFromEnvironment()
{
    const std::string socket = takeEnvironment("NOTIFY_SOCKET");
    std::uint64_t watchdogUs = number(takeEnvironment("WATCHDOG_USEC"));
    const std::string watchdogPid = takeEnvironment("WATCHDOG_PID");
    // The watchdog is meant for another process when it names one that is not us.
    if (!watchdogPid.empty() && number(watchdogPid) != currentProcessId())
        watchdogUs = 0;
    if (socket.empty())
        return nullptr;
    return serviceManagerAt(socket, watchdogUs);
}

}  // namespace kelvane::platform
