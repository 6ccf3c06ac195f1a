// Starting the kill command: one program, one argument, no shell, no waiting.
#pragma once

#include <string>

#include "platform.h"

namespace kelvane {

// Starts `FileName` with `Params` as its one argument, telling it about `target` (the process
// that was judged). An empty `FileName` starts nothing. A command that can't be started is
// reported on standard error in one line, and its reason returned; the caller goes on as if
// it had run. Empty: started, or nothing to start.
std::string ShellRun(platform::CommandRunner& runner, const std::string& FileName,
              const std::string& Params, const platform::KillTarget& target = {});

}  // namespace kelvane
