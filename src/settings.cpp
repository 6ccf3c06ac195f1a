// Settings read through the key table, the settings and log paths, the log line and its file.
#include "settings.h"

#include <stdexcept>
#include <system_error>

#include "profile.h"
#include "report.h"

namespace kelvane {

// The table has one key for each Settings member, so every member is written. Two keys ask under
// "config" in lower case, as their entries spell it.
Settings readSettings(platform::ProfileReader& reader, const std::string& defaultLogFile)
{
    Settings settings;
    for (const SettingKey& key : settingKeys())
        applySetting(key, reader.readText(key.section, key.name), defaultLogFile, settings);
    return settings;
}

std::string replaceExtension(const std::string& path, std::string_view extension,
                             std::string_view separators)
{
    // With separators "\\/", "C:\dir.v2\kelvane" has its last dot before the name, so ".ini" is
    // appended. "kelvane.exe" becomes "kelvane.ini", and a name of just ".profile" becomes ".ini".
    const auto nameStart = path.find_last_of(separators);
    const auto dot = path.rfind('.');
    const bool hasExtension =
        dot != std::string::npos && (nameStart == std::string::npos || dot > nameStart);
    return (hasExtension ? path.substr(0, dot) : path) + std::string(extension);
}

std::string logLineText(const platform::LocalTime& time, const std::string& dateText,
                        const std::string& timeText, const std::string& loadText,
                        const std::string& name)
{
    std::string line = dateText;
    // A kill logged at exactly midnight shows only the date, for example "01.02.03: 93 % x" with
    // no time.
    if (time.hour != 0 || time.minute != 0 || time.second != 0)
        line += " " + timeText;
    line += ": " + loadText + " % ";
    line += escapedText(name);
    return line;
}

void ensureLogFile(const std::string& logFileName)
{
    // Deliberate: an empty log name means standard output, which needs no file.
    if (logFileName.empty())
        return;
    try {
        // The system error is rethrown as a runtime_error that names the file, so the caller's
        // message says which log failed.
        platform::ensureFileExists(logFileName);
    } catch (const std::system_error& error) {
        throw std::runtime_error("cannot create log file '" + logFileName + "': "
                                 + error.code().message());
    }
}

void appendLogLine(const std::string& logFileName, const std::string& loadText,
                   const std::string& name)
{
    // The time is read once, so the date and time in the line come from the same instant.
    const auto now = platform::localNow();
    const std::string line = logLineText(now, platform::formatDate(now), platform::formatTime(now),
                                         loadText, name);
    try {
        if (logFileName.empty())
            platform::writeToStdout(line + "\n", platform::Priority::Notice);
        else
            platform::appendToFile(logFileName, line + "\r\n");
    } catch (const std::system_error& error) {
        // The message names the target that failed, either the console or the log file.
        const std::string what = logFileName.empty() ? "standard output" : "log file '" + logFileName + "'";
        throw std::runtime_error("cannot append to " + what + ": " + error.code().message());
    }
}

}  // namespace kelvane
