// Tells the service manager how the watch is doing, in its notification datagrams: ready once
// the first process table is built, alive at each tick and between ticks when it has a
// watchdog, which run it is and how many processes it watches, and stopping at the end.
// A send never waits for room: a manager that does not read loses pings, never the watch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "watch_events.h"

namespace kelvane::outputs {

class Notify final : public WatchListener {
public:
    // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, taken out of the environment so that
    // the kill command does not see them; null when no service manager listens.
    static std::unique_ptr<Notify> fromEnvironment();

    // `socket`: the manager's socket ('@' for an abstract name); `watchdogUs`: 0 for none.
    Notify(std::string socket, std::uint64_t watchdogUs);
    ~Notify() override;  // "STOPPING=1"
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // How often the watch must say it is alive between ticks: half the watchdog's time; 0
    // without a watchdog.
    std::uint32_t wakeEveryMs() const;

    void runStarted(const RunStarted& started) override;
    void passDone(const PassDone& done) override;
    void stillWaiting(const StillWaiting& waiting) override;

    // "run 3, watching 12 of 212 processes": the rows a rule or check watches, of those listed.
    static std::string statusText(std::uint64_t run, std::size_t watched, std::size_t listed);

private:
    void send(const std::string& text);

    std::string socket_;
    std::uint64_t watchdogUs_;
    std::uint64_t runs_ = 0;
};

}  // namespace kelvane::outputs
