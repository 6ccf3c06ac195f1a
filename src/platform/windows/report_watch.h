// What reportToStderr() writes at priority Warning or Error, handed to the window as well: a
// program started from Explorer has no standard error that anyone reads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace kelvane::platform {

using ReportWatcher = std::function<void(const std::string& line, Priority priority)>;

// From now on each such line goes to `watcher` as it is written; an empty one stops that, and
// the lines are held again.
void setReportWatcher(ReportWatcher watcher);
// The lines written while no watcher was set, oldest first (the first kMaxHeldReports of them),
// and forgets them.
std::vector<std::string> takeHeldReports();
constexpr std::size_t kMaxHeldReports = 20;

// Called by reportToStderr() for every line it writes.
void noteReport(std::string_view line, Priority priority);

}  // namespace kelvane::platform
