// Errors of a run without a window written to its log as well: a run that the Task Scheduler
// starts has no standard error that anyone reads, and no window to show them in.
#pragma once

#include <string>

#include "main.h"
#include "platform.h"
#include "report.h"

namespace kelvane::gui {

// For as long as it lives, every error the program reports is also appended to `form`'s log
// file as one line, "DATE TIME: error: TEXT", beside the kill lines. Nothing is written where the
// log is standard output (an empty "Protokoll") or can't be written (that error is on standard
// error alone).
class ErrorsToLog final : private ReportSink {
public:
    explicit ErrorsToLog(const TForm1& form);
    ~ErrorsToLog() override;
    ErrorsToLog(const ErrorsToLog&) = delete;
    ErrorsToLog& operator=(const ErrorsToLog&) = delete;

private:
    // Copies the report to the log and leaves it to standard error.
    bool take(std::string_view text, platform::Priority priority, ReportKind kind) override;
    void reported(const std::string& line, platform::Priority priority) const;
    const TForm1& form_;
    ReportSinkRegistration registration_{*this};
};

// The log line for the error report `line` ("Kelvane: cannot ..."), taken at `time`.
std::string errorLogLine(const platform::LocalTime& time, const std::string& dateText,
                         const std::string& timeText, const std::string& line);

}  // namespace kelvane::gui
