// The watch without a window: ticks from a plain loop, a close signal (SIGTERM/SIGINT; on
// Windows Ctrl+C, Ctrl+Break or the console's close) as a close of the window, the error report
// on standard error.
#pragma once

#include <cstdint>

#include "main.h"

namespace kelvane::gui {

// Runs `form` without a display. Exit code 0 at a close request; 2 when the sampling
// interval is 0, since then no tick could ever come and nothing could end the run.
int runHeadless(TForm1& form);

// When the tick after one due at `dueNs` and taken at `nowNs` falls due (monotonic ns): one
// full interval after the later of the two, so that a late tick is never followed at once.
std::uint64_t nextDueNs(std::uint64_t dueNs, std::uint64_t nowNs, std::uint32_t intervalMs);

}  // namespace kelvane::gui
