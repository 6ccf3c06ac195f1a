// --service: what the watch tells the system's service manager as it goes. Pending until the
// first process table is built, running from then on, stopping once the manager asks, and
// stopped at the end with an exit code that tells a stop it asked for (0) from an error that
// ended the watch (the watch's own code, so that the manager's recovery restarts it). The
// Win32 glue only passes these states on.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.h"
#include "platform.h"
#include "watch_events.h"

namespace kelvane {

class ServiceLifecycle final : public WatchListener {
public:
    // How long a pending start or stop may take before its next checkpoint.
    static constexpr std::uint32_t kWaitHintMs = 30'000;

    struct Events {
        std::function<void()> running;  // once, when the first run has its process table
        std::function<void(std::string_view reason, int exitCode)> stopped;  // once, at the end
    };

    explicit ServiceLifecycle(Events events = {});

    // The manager's function that takes the status; tells it "start pending" at once.
    void begin(platform::ServiceTell tell);
    void runStarted(const RunStarted& started) override;
    void passDone(const PassDone& done) override;
    void stillWaiting(const StillWaiting& waiting) override;
    // A control from the manager (on its own thread): true when the watch is to close now
    // (the first stop or pre-shutdown of a running service); the manager then hears "stop
    // pending".
    bool control(platform::ServiceControl control);
    // The watch has ended with `exitCode`: the manager hears "stopped".
    void ended(int exitCode);

    // Why the service stopped, in a few words ("the service manager asked it to stop").
    static std::string stopReason(bool stopAsked, bool shutDown, int exitCode);

private:
    void tell(platform::ServiceStatus status);  // with mutex_ held
    void nextCheckPoint();                      // with mutex_ held

    std::mutex mutex_;
    Events events_;
    platform::ServiceTell tell_;
    platform::ServiceStatus status_;
    bool stopAsked_ = false;
    bool shutDown_ = false;
};

// --service: runs `watch` (the repeating watch, which tells `lifecycle` what it does) as the
// service the manager started, with the service's own events in the system's event log; its
// exit code, or empty when no service manager started this program.
std::optional<int> serveWatch(const std::function<int(WatchListener& lifecycle)>& watch,
                              std::string_view settingsFile);

// --service for the program body: `watch` runs the watch `line` asks for, made a repeating one
// without a window, as the service; outside the service manager it says so in one line and
// returns kExitUsage.
int serveRepeatedWatch(const CommandLine& line, const std::string& program,
                       const std::function<int(const CommandLine& line, WatchListener& lifecycle)>& watch);

// --install-service (with -c and --metrics-dir made absolute), --uninstall-service and
// --stop-watches: what was done on standard output, one line for each thing; 0, or 1 with why not on standard error (66 for a
// settings file that can't be read).
int installOrRemoveService(const CommandLine& line, const std::string& program);

}  // namespace kelvane
