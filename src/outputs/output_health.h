// Outputs fail soft: a metrics file that can't be written, a journal or service manager that
// won't take a datagram, an event log that refuses an event never end the watch. Each failure
// is counted by output and retried at the output's next write; the first failure of a streak
// is one warning, and so is the first success after it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kelvane::outputs {

// The names outputs are counted under (the `output` label of kelvane_output_errors_total).
namespace output_names {
constexpr std::string_view kMetrics = "metrics";
constexpr std::string_view kJournal = "journal";
constexpr std::string_view kNotify = "notify";
constexpr std::string_view kEventLog = "event_log";
}  // namespace output_names

// `output` could not write: counted, and the first of a streak is a warning naming `what`
// (the output in words, "the metrics file") and `problem` (the system's reason).
void outputFailed(std::string_view output, std::string_view what, std::string_view problem);
// `output` wrote: after a streak of failures, one warning says that it works again.
void outputWorked(std::string_view output, std::string_view what);
// Whether `output` is in a streak of failures.
bool outputFailing(std::string_view output);
// Failures so far in this process, by output (every output that has failed at least once).
const std::map<std::string, std::uint64_t, std::less<>>& outputErrorCounts();
// Forgets every count and streak (for tests).
void resetOutputHealth();

}  // namespace kelvane::outputs
