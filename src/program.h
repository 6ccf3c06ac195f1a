// What the program does around a watch: the answers that start none (help, version, usage
// errors, the settings check), the settings findings at start, and the verbose trace.
#pragma once

#include <string>

#include "command_line.h"

namespace kelvane {

// The settings file a run reads: the one `line` names, else `programPath` with ".ini".
std::string settingsFileFor(const CommandLine& line, const std::string& programPath);

// Answers a command line that asks for no watch; returns the exit code: 0, 64 for a usage
// error, and for --check 0 without a finding and 78 with one; 74 when the answer can't be
// written to standard output.
int answerWithoutWatch(const CommandLine& line, const std::string& programPath);

// The findings about `settingsFile`, each as a warning on standard error.
void reportSettingsFindings(const std::string& settingsFile);

// One line of the verbose trace, on standard error.
void traceToStderr(const std::string& line);

}  // namespace kelvane
