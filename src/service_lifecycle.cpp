// The service's states, decided from the run's events and the manager's controls.
#include "service_lifecycle.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "outputs/event_log.h"
#include "program.h"
#include "report.h"

namespace kelvane {

using State = platform::ServiceStatus::State;

ServiceLifecycle::ServiceLifecycle(Events events) : events_(std::move(events)) {}

// Every caller holds mutex_. The status is recorded even before begin has given a callback to tell
// it to.
void ServiceLifecycle::tell(platform::ServiceStatus status)
{
    status_ = status;
    if (tell_)
        tell_(status_);
}

// Only a pending state moves its checkpoint. The copy keeps the state and the wait hint, so
// StartPending at checkpoint 1 becomes checkpoint 2. While Running, a finished pass changes
// nothing.
void ServiceLifecycle::nextCheckPoint()
{
    if (status_.state != State::StartPending && status_.state != State::StopPending)
        return;
    platform::ServiceStatus status = status_;
    ++status.checkPoint;
    tell(status);
}

// Must come first: until it runs, the state is not StartPending, so runStarted and control do
// nothing.
void ServiceLifecycle::begin(platform::ServiceTell tell)
{
    const std::lock_guard lock(mutex_);
    tell_ = std::move(tell);
    platform::ServiceStatus status;
    status.state = State::StartPending;
    status.checkPoint = 1;
    status.waitHintMs = kWaitHintMs;
    this->tell(status);
}

// Moves to Running only from StartPending. The running event is taken out of events_, so it fires
// at most once, and it runs after the lock is released.
void ServiceLifecycle::runStarted(const RunStarted&)
{
    std::function<void()> running;
    {
        const std::lock_guard lock(mutex_);
        if (status_.state != State::StartPending)
            return;  // a later run, or a stop asked for meanwhile
        platform::ServiceStatus status;
        status.state = State::Running;
        status.acceptsStop = true;
        tell(status);
        running = std::exchange(events_.running, nullptr);
    }
    if (running)
        running();
}

void ServiceLifecycle::passDone(const PassDone&)
{
    const std::lock_guard lock(mutex_);
    nextCheckPoint();
}

void ServiceLifecycle::stillWaiting(const StillWaiting&)
{
    const std::lock_guard lock(mutex_);
    nextCheckPoint();
}

// Only a Running service accepts a control, and any accepted control means stop. A second one,
// arriving during StopPending, returns false and so does not request a close again.
bool ServiceLifecycle::control(platform::ServiceControl control)
{
    const std::lock_guard lock(mutex_);
    if (status_.state != State::Running)
        return false;  // not accepted then: the manager sends none before "running"
    stopAsked_ = true;
    shutDown_ = control == platform::ServiceControl::Preshutdown;
    platform::ServiceStatus status;
    status.state = State::StopPending;
    status.checkPoint = 1;
    status.waitHintMs = kWaitHintMs;
    tell(status);
    return true;
}

// Does nothing once Stopped, so a second call tells nothing more. The stopped event is likewise
// taken out, so it fires once.
void ServiceLifecycle::ended(int exitCode)
{
    const std::lock_guard lock(mutex_);
    if (status_.state == State::Stopped)
        return;
    // The event first: once told "stopped", the process may be ended at any moment.
    if (events_.stopped)
        std::exchange(events_.stopped, nullptr)(stopReason(stopAsked_, shutDown_, exitCode), exitCode);
    platform::ServiceStatus status;
    status.state = State::Stopped;
    status.exitCode = exitCode;
    tell(status);
}

// Exit code 2 is checked first, then any other nonzero code, and then a shutdown ahead of a plain
// stop. For example, Preshutdown with exit 0 gives "Windows is shutting down".
std::string ServiceLifecycle::stopReason(bool stopAsked, bool shutDown, int exitCode)
{
    if (exitCode == 2)
        return "the sampling interval (\"Abtastrate\") is 0 ms, so no tick would ever come";
    if (exitCode != 0)
        return "an error ended the watch (see the error before this event)";
    if (shutDown)
        return "Windows is shutting down";
    if (stopAsked)
        return "the service manager asked it to stop";
    return "the watch ended";
}

std::optional<int> serveWatch(const std::function<int(WatchListener& lifecycle)>& watch,
                              std::string_view settingsFile)
{
    // The event log may fail to open. The start and stop events are then skipped, and the
    // lifecycle still runs.
    const auto events = platform::openEventLog(std::string(outputs::kEventSource));
    ServiceLifecycle life({
        [&events, settingsFile] {
            if (events)
                outputs::writeServiceStarted(*events, platform::currentProcessId(), settingsFile);
        },
        [&events](std::string_view reason, int exitCode) {
            if (events)
                outputs::writeServiceStopped(*events, reason, exitCode);
        },
    });
    return platform::runAsService(
        [&life, &watch](const platform::ServiceTell& tell) {
            life.begin(tell);
            // Starts at 1, so a watch that throws still ends the service with 1 after its message
            // is reported. ended runs either way.
            int code = 1;
            try {
                code = watch(life);
            } catch (const std::exception& error) {
                report(error.what());
            }
            life.ended(code);
            return code;
        },
        [&life](platform::ServiceControl control) {
            // Only a control the lifecycle accepted asks the watch to close.
            if (life.control(control))
                platform::requestClose();
        });
}

int serveRepeatedWatch(const CommandLine& line, const std::string& program,
                       const std::function<int(const CommandLine& line, WatchListener& lifecycle)>& watch)
{
    // The service always runs a repeating watch without a window, whatever the command line asked
    // for.
    CommandLine serviceLine = line;
    serviceLine.action = CommandLine::Action::Watch;
    serviceLine.repeat = true;
    serviceLine.noWindow = true;
    const std::optional<int> code = serveWatch(
        [&watch, &serviceLine](WatchListener& lifecycle) { return watch(serviceLine, lifecycle); },
        settingsFileFor(line, program));
    // No code means the process was not started by the service manager.
    if (code)
        return *code;
    report("--service is for the service manager to start (Kelvane --install-service, then sc start "
           "Kelvane); to watch from a console, use --repeat");
    return kExitUsage;
}

namespace {

// Empty stays empty, so an unnamed file stays unnamed. If the path cannot be made absolute, it is
// kept as given.
std::string absolute(const std::string& path)
{
    if (path.empty())
        return path;
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(path, error);
    return error ? path : full.string();
}

}  // namespace

// Install checks the settings file before anything is installed. Any action other than install or
// stop-watches uninstalls. A runtime_error from the platform is reported and gives exit code 1.
int installOrRemoveService(const CommandLine& line, const std::string& program)
{
    try {
        std::string done;
        if (line.action == CommandLine::Action::InstallService) {
            if (const int refused = refuseUnreadableSettings(line); refused != 0)
                return refused;
            done = platform::installService({program, absolute(line.settingsFile), absolute(line.metricsDir)});
        } else if (line.action == CommandLine::Action::StopWatches) {
            // Each stopped watch is one line. When there are none, a single line names the folder
            // instead.
            for (const std::string& stopped : platform::stopWatches(absolute(line.stopFolder)))
                done += stopped + "\n";
            if (done.empty())
                done = "nothing of Kelvane runs from " + absolute(line.stopFolder) + "\n";
            platform::writeToStdout(done);
            return 0;
        } else {
            done = platform::uninstallService();
        }
        platform::writeToStdout(done + "\n");
        return 0;
    } catch (const std::runtime_error& error) {
        report(error.what());
        return 1;
    }
}

}  // namespace kelvane
