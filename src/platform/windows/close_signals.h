// A console's Ctrl+C, Ctrl+Break and close as a close request of the window, for the watch
// without a window: a flag the loop looks at, and a sleep that a close request ends early.
#pragma once

#include <cstdint>

namespace kelvane::platform {

// Makes Ctrl+C, Ctrl+Break and the close of the console set a flag that closeSignalled()
// reports, instead of ending the program at once. Kelvane.exe has a console only when it was
// given one; without, nothing arrives and the run ends by its cycles, a kill or its end.
void installCloseSignals();
// Whether one has arrived since installCloseSignals().
bool closeSignalled();

// Now on the monotonic clock (the performance counter), in nanoseconds.
std::uint64_t monotonicNs();
// Sleeps until `dueNs` on that clock; false when a close request ended the sleep early.
bool sleepUntilNs(std::uint64_t dueNs);

}  // namespace kelvane::platform
