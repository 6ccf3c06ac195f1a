// Where a run's log goes when its settings leave "Protokoll" out.
#pragma once

#include <string>

#include "command_line.h"

namespace kelvane {

// Beside the settings file that `line` names (that file with ".log" for its extension), so
// that settings kept in a folder of their own keep their log there too; without one, beside
// the program (`programPath` with ".log").
std::string defaultLogFileFor(const CommandLine& line, const std::string& programPath);

}  // namespace kelvane
