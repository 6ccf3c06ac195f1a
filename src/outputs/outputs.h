// The outputs a command line asks for, built in one place: the program body hands them to
// the window unit as listeners and never names one itself.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "command_line.h"
#include "watch_events.h"

namespace kelvane::outputs {

class Outputs {
public:
    // The listeners `line` and the surroundings ask for (--verbose: the trace; a service
    // manager's socket: its notifications; the journal: its entries; Windows' event log:
    // its events; --metrics-dir: the metrics file); on Linux, none for a plain run.
    explicit Outputs(const CommandLine& line);
    const std::vector<WatchListener*>& listeners() const { return listeners_; }
    // How often a watch must wake between ticks for these outputs; 0: never.
    std::uint32_t wakeEveryMs() const { return wakeEveryMs_; }

private:
    void wakeAtLeastEvery(std::uint32_t ms);

    std::uint32_t wakeEveryMs_ = 0;
    std::vector<std::unique_ptr<WatchListener>> owned_;
    std::vector<WatchListener*> listeners_;
};

}  // namespace kelvane::outputs
