#include "report_watch.h"

#include <utility>

namespace kelvane::platform {

namespace {

// Every call comes from the one thread that runs the watch.
ReportWatcher watcher;
std::vector<std::string> held;

}  // namespace

void setReportWatcher(ReportWatcher newWatcher)
{
    watcher = std::move(newWatcher);
}

std::vector<std::string> takeHeldReports()
{
    return std::exchange(held, {});
}

void noteReport(std::string_view line, Priority priority)
{
    if (priority != Priority::Error && priority != Priority::Warning)
        return;  // the --verbose trace and notices are for standard error alone
    if (watcher) {
        // A copy: the watcher may set another while it runs.
        const ReportWatcher current = watcher;
        current(std::string(line), priority);
    } else if (held.size() < kMaxHeldReports) {
        held.emplace_back(line);
    }
}

}  // namespace kelvane::platform
