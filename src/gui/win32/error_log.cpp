#include "gui/win32/error_log.h"

#include <exception>
#include <string_view>

#include "report.h"


namespace kelvane::gui {

std::string errorLogLine(const platform::LocalTime& time, const std::string& dateText,
                         const std::string& timeText, const std::string& line)
{
    // The date and time as a kill line has them.
    std::string text = dateText;
    if (time.hour != 0 || time.minute != 0 || time.second != 0)
        text += " " + timeText;
    text += ": error: ";
    const std::string prefix = "Kelvane: ";
    const std::size_t start = line.rfind(prefix, 0) == 0 ? prefix.size() : 0;
    // One report, one line: control characters as \xNN.
    text += escapedControls(std::string_view(line).substr(start));
    return text;
}

ErrorsToLog::ErrorsToLog(const TForm1& form) : form_(form) {}

ErrorsToLog::~ErrorsToLog() = default;

bool ErrorsToLog::take(std::string_view text, platform::Priority priority, ReportKind)
{
    reported(std::string(kAppTitle) + ": " + std::string(text), priority);
    return false;
}

void ErrorsToLog::reported(const std::string& line, platform::Priority priority) const
{
    if (priority != platform::Priority::Error || form_.LogFileName.empty())
        return;
    try {
        const auto now = platform::localNow();
        platform::appendToFile(form_.LogFileName,
                               errorLogLine(now, platform::formatDate(now), platform::formatTime(now), line)
                                   + "\r\n");
    } catch (const std::exception&) {
        // Deliberate: passed over. The error is on standard error already, and a log that
        // can't take this line has made its own report.
    }
}

}  // namespace kelvane::gui
