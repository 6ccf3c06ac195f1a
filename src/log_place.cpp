/*
 * Finds the default log path: the settings file named on the command line, or else the program
 * itself, with its extension replaced by ".log".
 */
#include "log_place.h"

#include "platform.h"
#include "settings.h"

namespace kelvane {

std::string defaultLogFileFor(const CommandLine& line, const std::string& programPath)
{
    const std::string& beside = line.settingsFile.empty() ? programPath : line.settingsFile;
    return replaceExtension(beside, ".log", platform::kPathSeparators);
}

}  // namespace kelvane
