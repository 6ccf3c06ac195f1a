// Reading the settings through the key table, the settings and log paths, the log line and the
// log file. The profile-file text rules are the profile unit's; file access is the platform's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "setting_keys.h"

namespace kelvane {

// Reads every key of the table in its order; a missing key gives its default. `defaultLogFile` is the
// program's path with ".log".
Settings readSettings(platform::ProfileReader& reader, const std::string& defaultLogFile);

// `path` with the extension of its file name replaced by `extension` (".ini"), or `extension`
// appended where the name has none. A name begins after the last of `separators`.
std::string replaceExtension(const std::string& path, std::string_view extension,
                             std::string_view separators);

// "%s: %s %% %s": the date, then a blank and the time unless it is exactly 00:00:00; the load
// text; the name, whose control characters and backslashes are escaped (\xNN, \\) so that one
// kill always stays one line. No line end.
std::string logLineText(const platform::LocalTime& time, const std::string& dateText,
                        const std::string& timeText, const std::string& loadText,
                        const std::string& name);

// Makes sure the log file exists (an empty name means standard output: nothing to create).
void ensureLogFile(const std::string& logFileName);

// Appends one kill to the log with the current local date and time: CR LF ended in a file;
// an empty log name writes the line to standard output with a plain line feed.
void appendLogLine(const std::string& logFileName, const std::string& loadText,
                   const std::string& name);

}  // namespace kelvane
