// The service manager's notifications, sent as plain datagrams (one "NAME=value" a line).
#include "outputs/notify.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "outputs/output_health.h"
#include "platform.h"

namespace kelvane::outputs {

namespace {

std::uint64_t number(const std::string& text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() ? value : 0;
}

}  // namespace

std::unique_ptr<Notify> Notify::fromEnvironment()
{
    const std::string socket = platform::takeEnvironment("NOTIFY_SOCKET");
    std::uint64_t watchdogUs = number(platform::takeEnvironment("WATCHDOG_USEC"));
    const std::string watchdogPid = platform::takeEnvironment("WATCHDOG_PID");
    // The watchdog is meant for another process when it names one that is not us.
    if (!watchdogPid.empty() && number(watchdogPid) != platform::currentProcessId())
        watchdogUs = 0;
    if (socket.empty())
        return nullptr;
    return std::make_unique<Notify>(socket, watchdogUs);
}

Notify::Notify(std::string socket, std::uint64_t watchdogUs)
    : socket_(std::move(socket)), watchdogUs_(watchdogUs)
{
}

Notify::~Notify()
{
    send("STOPPING=1");
}

std::uint32_t Notify::wakeEveryMs() const
{
    if (watchdogUs_ == 0)
        return 0;
    const std::uint64_t half = std::max<std::uint64_t>(watchdogUs_ / 2000, 1);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(half, std::numeric_limits<std::uint32_t>::max()));
}

std::string Notify::statusText(std::uint64_t run, std::size_t watched, std::size_t listed)
{
    return "run " + std::to_string(run) + ", watching " + std::to_string(watched) + " of " + std::to_string(listed)
           + (listed == 1 ? " process" : " processes");
}

void Notify::runStarted(const RunStarted& started)
{
    ++runs_;
    // Ready once: the first run's table is built.
    send(std::string(runs_ == 1 ? "READY=1\n" : "") + "STATUS=" + statusText(runs_, started.watched, started.processes)
         + "\nWATCHDOG=1");
}

void Notify::passDone(const PassDone&)
{
    send("WATCHDOG=1");
}

void Notify::stillWaiting(const StillWaiting&)
{
    send("WATCHDOG=1");
}

void Notify::send(const std::string& text)
{
    // Never waits: a manager that does not read loses this ping, and the next one is tried.
    const std::string problem =
        platform::sendDatagram(socket_, text, platform::SendWait::DontWait, platform::BigDatagram::Refuse);
    if (problem.empty())
        outputWorked(output_names::kNotify, "notifying the service manager (NOTIFY_SOCKET)");
    else
        outputFailed(output_names::kNotify, "notifying the service manager (NOTIFY_SOCKET)", problem);
}

}  // namespace kelvane::outputs
