// SIGTERM and SIGINT as a close request of the window: a flag the message loops look at,
// instead of the default action of ending the program at once.
#pragma once

namespace kelvane::platform {

// Makes SIGTERM and SIGINT set a flag that closeSignalled() reports. Installed without
// SA_RESTART, so a sleep ends early when one arrives.
void installCloseSignals();
// Whether SIGTERM or SIGINT has arrived since installCloseSignals().
bool closeSignalled();

}  // namespace kelvane::platform
