// The service manager's news, worded from the run's events; the system's seam carries them.
#include "outputs/notify.h"

#include <utility>

#include "outputs/output_health.h"

namespace kelvane::outputs {

std::unique_ptr<Notify> Notify::fromEnvironment()
{
    // Without a manager there is no Notify at all: callers get null rather than a listener that
    // says nothing.
    auto manager = platform::serviceManagerFromEnvironment();
    if (!manager)
        return nullptr;
    return std::make_unique<Notify>(std::move(manager));
}

Notify::Notify(std::unique_ptr<platform::ServiceManager> manager) : manager_(std::move(manager)) {}

Notify::Notify(const std::string& socket, std::uint64_t watchdogUs)
    : Notify(platform::serviceManagerAt(socket, watchdogUs))
{
}

Notify::~Notify()
{
    // Stopping goes out last, and a manager that does not hear it is still counted as the notify
    // output's failure.
    if (manager_)
        heard(manager_->stopping());
}

std::uint32_t Notify::wakeEveryMs() const
{
    // Without a manager this is 0, which Outputs takes as no need to wake.
    return manager_ ? manager_->aliveEveryMs() : 0;
}

std::string Notify::statusText(std::uint64_t run, std::size_t watched, std::size_t listed)
{
    return "run " + std::to_string(run) + ", watching " + std::to_string(watched) + " of " + std::to_string(listed)
           + (listed == 1 ? " process" : " processes");
}

void Notify::runStarted(const RunStarted& started)
{
    if (!manager_)
        return;
    // Runs count from 1 here, so the first call sends ready and each later one only a status of
    // the same words.
    ++runs_;
    const std::string status = statusText(runs_, started.watched, started.processes);
    // Ready once: the first run's table is built.
    heard(runs_ == 1 ? manager_->ready(status) : manager_->status(status));
}

void Notify::passDone(const PassDone&)
{
    // Each pass, like each wait between ticks, says alive, which keeps a watchdog fed.
    if (manager_)
        heard(manager_->alive());
}

void Notify::stillWaiting(const StillWaiting&)
{
    if (manager_)
        heard(manager_->alive());
}

void Notify::heard(const std::string& problem)
{
    // Needs manager_ set, and every caller checks it first; an empty problem means the manager
    // heard.
    const std::string what = "notifying " + manager_->name();
    if (problem.empty())
        outputWorked(output_names::kNotify, what);
    else
        outputFailed(output_names::kNotify, what, problem);
}

}  // namespace kelvane::outputs
