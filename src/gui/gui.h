// The entry the program body calls: the window (or the headless watch) to its end.
#pragma once

#include "main.h"

namespace kelvane::gui {

// Attaches a toolkit to `form`, creates it, runs the message loop until a close request has
// ended it, and returns the program's exit code. `runner` is the form's command runner, for
// a window that must tell it which window owns what it shows. The command line is the
// program's own: no toolkit sees it.
int runApplication(TForm1& form, platform::CommandRunner& runner);

// The watch without a window, whatever display there is (--no-window): runs `form` to its end
// with the error reports on standard error only. 0 when the run reported no error, 1 when it
// did (the exit code is what a scheduler sees of them), 2 for a sampling interval of 0.
int runWithoutWindow(TForm1& form);

// --repeat: one run after another, never with a window, each over `services` with a new form,
// until a close signal (0) or an error report (1; on Windows also written to the run's log, as
// without a window). Between ticks it wakes at least every `wakeEveryMs` (0: never) to tell
// the listeners that the watch still waits.
int runRepeatedly(const Services& services, std::uint32_t wakeEveryMs);

}  // namespace kelvane::gui
