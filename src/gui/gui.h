// The one entry the program body calls: runs the window (or the headless watch) to its end.
#pragma once

#include "main.h"

namespace kelvane::gui {

// Attaches a toolkit to `form`, creates it, runs the message loop until a close request has
// ended it, and returns the program's exit code.
int runApplication(TForm1& form, int argc, char** argv);

}  // namespace kelvane::gui
