// The outputs a command line asks for, built in one place: the program body hands them to
// the window unit as listeners and never names one itself.
#pragma once

#include <memory>
#include <vector>

#include "command_line.h"
#include "watch_events.h"

namespace kelvane::outputs {

class Outputs {
public:
    // The listeners `line` asks for (--verbose: the trace); none for a plain run.
    explicit Outputs(const CommandLine& line);
    const std::vector<WatchListener*>& listeners() const { return listeners_; }

private:
    std::vector<std::unique_ptr<WatchListener>> owned_;
    std::vector<WatchListener*> listeners_;
};

}  // namespace kelvane::outputs
