// Kelvane's own lines on standard error, each after the program's name, and the sinks that
// may take them instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// One place a report may go instead of standard error (the journal, where it is there), or
// beside it (the system's event log, a window that shows errors). Each report is offered to
// the registered sinks in the order they were added until one takes it; `take` returns false
// for a report it leaves to the next sink and, after the last, to standard error.
class ReportSink {
public:
    virtual ~ReportSink() = default;
    virtual bool take(std::string_view text, platform::Priority priority, ReportKind kind) = 0;
};
// Adds `sink` after those already there; removes it (a sink not there is passed over).
void addReportSink(ReportSink& sink);
void removeReportSink(ReportSink& sink);
// `sink` is offered reports while this lives.
class ReportSinkRegistration {
public:
    explicit ReportSinkRegistration(ReportSink& sink) : sink_(sink) { addReportSink(sink_); }
    ~ReportSinkRegistration() { removeReportSink(sink_); }
    ReportSinkRegistration(const ReportSinkRegistration&) = delete;
    ReportSinkRegistration& operator=(const ReportSinkRegistration&) = delete;

private:
    ReportSink& sink_;
};

// Offers `text` to the sinks; where none takes it, writes "Kelvane: " and `text` as one line
// on standard error with `priority`. An error counts once, whoever took it.
void report(std::string_view text, platform::Priority priority = platform::Priority::Error,
            ReportKind kind = ReportKind::Plain);

// Reports `text` as report() does, without counting it among the errors that end a repeating
// watch: for an error that the watch has worked around (settings that broke while the last
// ones that worked stay in force), which its reader must still see as an error.
void reportWorkedAround(std::string_view text, platform::Priority priority = platform::Priority::Error);

// A report that `from` took and then could not deliver after all: offered to the sinks after
// `from`, else standard error, and not counted again (it was counted when `from` took it).
void reportUndelivered(const ReportSink& from, std::string_view text,
                       platform::Priority priority = platform::Priority::Error);

// How many error reports there have been so far, wherever they went, but for those reported
// as worked around.
std::size_t errorReportCount();

// The warnings and errors that went to standard error, as "Kelvane: " lines, oldest first
// (the first kMaxHeldReports of them since the last call), and forgets them: for a window that
// shows what was reported before it was there.
std::vector<std::string> takeHeldReports();
constexpr std::size_t kMaxHeldReports = 20;

// `text` with every control character written as \xNN and a backslash as \\, so that a
// process name from outside stays one line of plain text wherever it is shown.
std::string escapedText(std::string_view text);

// `text` with every control character written as \xNN and nothing else changed: for places
// that show Windows paths, whose backslashes must stay single.
std::string escapedControls(std::string_view text);

}  // namespace kelvane
