// Kelvane's own lines on standard error, each after the program's name.
#pragma once

#include <string_view>

#include "platform.h"

namespace kelvane {

// The application title, which also begins each of Kelvane's lines on standard error.
constexpr std::string_view kAppTitle = "Kelvane";

// What a report is about, for an output that files reports by kind.
enum class ReportKind {
    Plain,        // anything else; an error report of this kind is a plain error
    Finding,      // a finding about the settings file
    KillCommand,  // the kill command could not be started (its event tells the rest)
};

// Takes reports in place of standard error while it is set (the journal does, where it is
// there). `take` returns false for a report it leaves to standard error.
class ReportSink {
public:
    virtual ~ReportSink() = default;
    virtual bool take(std::string_view text, platform::Priority priority, ReportKind kind) = 0;
};
// Sets the sink (null: none).
void setReportSink(ReportSink* sink);

// Writes "Kelvane: " and `text` as one line on standard error with `priority`, or hands it to
// the sink.
void report(std::string_view text, platform::Priority priority = platform::Priority::Error,
            ReportKind kind = ReportKind::Plain);

// Writes "Kelvane: " and `text` as one line on standard error, past any sink: for the sink
// itself, when it could not take a report.
void reportLine(std::string_view text, platform::Priority priority = platform::Priority::Error);

// Reports `text` as report() does, without counting it among the errors that end a repeating
// watch: for an error that the watch has worked around (settings that broke while the last
// ones that worked stay in force), which its reader must still see as an error.
void reportWorkedAround(std::string_view text, platform::Priority priority = platform::Priority::Error);

// How many error reports there have been so far, wherever they went, but for those reported
// as worked around.
std::size_t errorReportCount();

// `text` with every control character written as \xNN and a backslash as \\, so that a
// process name from outside stays one line of plain text wherever it is shown.
std::string escapedText(std::string_view text);

// `text` with every control character written as \xNN and nothing else changed: for places
// that show Windows paths, whose backslashes must stay single.
std::string escapedControls(std::string_view text);

}  // namespace kelvane
