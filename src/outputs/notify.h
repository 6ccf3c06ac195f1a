// Tells the service manager how the watch is doing, through the system's seam (on Linux its
// notification datagrams): ready once the first process table is built, alive at each tick and
// between ticks when it has a watchdog, which run it is and how many processes it watches, and
// stopping at the end. What the manager does not hear is counted as the output's failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform.h"
#include "watch_events.h"

namespace kelvane::outputs {

class Notify final : public WatchListener {
public:
    // The manager that started this program (platform::serviceManagerFromEnvironment()); null
    // when none listens.
    static std::unique_ptr<Notify> fromEnvironment();

    explicit Notify(std::unique_ptr<platform::ServiceManager> manager);
    // The manager on the socket `socket` ('@' for an abstract name) with a watchdog of
    // `watchdogUs` (0: none), where the system has such managers.
    Notify(const std::string& socket, std::uint64_t watchdogUs);
    ~Notify() override;  // stopping
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // How often the watch must say it is alive between ticks, as the manager asks (half the
    // watchdog's time); 0 without a watchdog.
    std::uint32_t wakeEveryMs() const;

    void runStarted(const RunStarted& started) override;
    void passDone(const PassDone& done) override;
    void stillWaiting(const StillWaiting& waiting) override;

    // "run 3, watching 12 of 212 processes": the rows a rule or check watches, of those listed.
    static std::string statusText(std::uint64_t run, std::size_t watched, std::size_t listed);

private:
    // Counts what the manager did not hear (`problem`), and when it hears again.
    void heard(const std::string& problem);

    std::unique_ptr<platform::ServiceManager> manager_;
    std::uint64_t runs_ = 0;
};

}  // namespace kelvane::outputs
