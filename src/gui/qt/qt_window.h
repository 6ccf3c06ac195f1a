// The Qt Widgets window of the Linux build.
#pragma once

#include "main.h"

namespace kelvane::gui {

// Creates the application object and the window, mirrors `form` on it, runs `form`'s
// creation and the message loop; returns the exit code.
int runQtWindow(TForm1& form, int argc, char** argv);

}  // namespace kelvane::gui
