// What the program does around a watch: the answers that start none (help, version, usage
// errors, the settings check) and the settings findings at start.
#pragma once

#include <string>
#include <vector>

#include "command_line.h"

namespace kelvane {

// The settings file a run reads: the one `line` names, else `programPath` with ".ini".
std::string settingsFileFor(const CommandLine& line, const std::string& programPath);

// 0 when the settings file that `line` names (if any) can be read; else reports why and
// returns kExitNoInput, so that a run or a check of a file that isn't there never goes on
// with the defaults. Without a named file the one beside the program may be missing.
int refuseUnreadableSettings(const CommandLine& line);

// Answers a command line that asks for no watch; returns the exit code: 0, 64 for a usage
// error, and for --check 0 without an error (warnings alone) and 78 with one; 74 when the
// answer can't be written to standard output.
int answerWithoutWatch(const CommandLine& line, const std::string& programPath);

// --release: gives back every process that a watch lowered and did not give back (the records
// in the platform's record folder), one line each on standard output; 0, or 1 when a record
// could not be handled.
int releaseLowered();
// The same at the start of a watch, each line a report (a warning when a record could not be
// handled), so that a run after a crash first undoes what the crashed one left.
void releaseLoweredAtStart();

// The findings about `settingsFile`, each as a warning on standard error; then, when too few
// files may be open to watch anything, that as an error. Returns the exit code a run ends
// with at once: 1 when nothing can be watched, else 0 (the run goes on).
int reportSettingsFindings(const std::string& settingsFile);

// The errors the settings check finds in `text`, the bytes of `settingsFile`, one line each;
// none when a run can work with it.
std::vector<std::string> settingsErrors(const std::string& settingsFile, const std::string& text,
                                        const std::string& defaultLogFile);

}  // namespace kelvane
