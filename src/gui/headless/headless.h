// The watch without a window: ticks from a plain loop, SIGTERM/SIGINT as a close of the
// window, the error report on standard error.
#pragma once

#include "main.h"

namespace kelvane::gui {

// Runs `form` without a display. Exit code 0 at a close request; 2 when the sampling
// interval is 0, since then no tick could ever come and nothing could end the run.
int runHeadless(TForm1& form);

}  // namespace kelvane::gui
