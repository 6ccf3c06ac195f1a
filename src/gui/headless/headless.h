// The watch without a window: ticks from a plain loop, a close signal (SIGTERM/SIGINT; on
// Windows Ctrl+C, Ctrl+Break or the console's close) as a close of the window, the error report
// on standard error.
#pragma once

#include <cstdint>
#include <functional>

#include "main.h"

namespace kelvane::gui {

struct HeadlessOptions {
    // Wakes at least this often between two ticks to tell the listeners that the watch is
    // still waiting; 0: sleeps until the tick.
    std::uint32_t wakeEveryMs = 0;
    // An error report ends the run at once instead of being shown and gone past.
    bool endAtError = false;
    // Repeated runs: told each run's form before the run starts, and null once it has ended.
    std::function<void(const TForm1*)> eachRun;
};

// Runs `form` without a display. Exit code 0 at a close request; 2 when the sampling
// interval is 0, since then no tick could ever come and nothing could end the run.
int runHeadless(TForm1& form, HeadlessOptions options = {});

// Runs one headless run after another over `services`, each with a new form (a new process
// table, hits from 0, the settings read anew), until a close signal (exit code 0), an error
// report (1, at once) or a run that can't tick (2).
int runRepeatedly(const Services& services, HeadlessOptions options);

// When the tick after one due at `dueNs` and taken at `nowNs` falls due (monotonic ns): one
// full interval after the later of the two, so that a late tick is never followed at once.
std::uint64_t nextDueNs(std::uint64_t dueNs, std::uint64_t nowNs, std::uint32_t intervalMs);

}  // namespace kelvane::gui
