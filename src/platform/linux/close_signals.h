// SIGTERM and SIGINT as a close request of the window: a flag the message loops look at,
// instead of the default action of ending the program at once.
#pragma once

#include <cstdint>

namespace kelvane::platform {

// Makes SIGTERM and SIGINT set a flag that closeSignalled() reports. Installed without
// SA_RESTART, so a sleep ends early when one arrives.
void installCloseSignals();
// Whether SIGTERM or SIGINT has arrived since installCloseSignals().
bool closeSignalled();

// Now on the monotonic clock, in nanoseconds.
std::uint64_t monotonicNs();
// Sleeps until `dueNs` on that clock; false when a signal ended the sleep early.
bool sleepUntilNs(std::uint64_t dueNs);

}  // namespace kelvane::platform
