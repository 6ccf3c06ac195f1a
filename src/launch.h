// Starting the kill command: one program, one argument, no shell, no waiting.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace kelvane {

// Starts `FileName` with `Params` as its one argument, telling it about `target` (the process
// that was judged). An empty `FileName` starts nothing. A command that can't be started is
// reported on standard error in one line, and its reason returned; the caller goes on as if
// it had run. Empty: started, or nothing to start.
std::string ShellRun(platform::CommandRunner& runner, const std::string& FileName,
              const std::string& Params, const platform::KillTarget& target = {});

// A rule's scope=unit: its kill step ends the judged process's whole unit through the service
// manager rather than the process alone.

// The request that has the service manager stop `unit` without waiting for the stop, so that
// the unit's own ExecStop= and TimeoutStopSec= apply (and its SIGKILL after that time). A stop
// asked for is no failure: the unit's Restart= does not start it again.
std::vector<std::string> unitStopArguments(const std::string& unit);

// Why the unit of a process with `facts` (its unit read) may not be stopped, in a few words
// ("it is a login session, ..."); empty when it may. `ownUnit` is Kelvane's own.
std::string unitStopRefusal(const platform::ProcessFacts& facts, const std::optional<std::string>& ownUnit);

// Asks the service manager through `runner` to stop `unit`, unless `refusal` says why not.
// What went wrong is reported on standard error in one line, as ShellRun does, and returned;
// empty when the request was taken.
std::string StopUnit(platform::CommandRunner& runner, const std::string& unit, const std::string& refusal);

}  // namespace kelvane
