// The Windows runner's one extra: the window that owns what the shell shows while starting.
#pragma once

#include <windows.h>

namespace kelvane::platform {

// The main window, as owner of any message the shell shows while starting the kill command;
// NULL (the default) means none. Set by the window once it exists.
void setShellOwnerWindow(HWND window);

}  // namespace kelvane::platform
