// Which outputs a run has: a new output is one more branch here, in its own file beside.
#include "outputs/outputs.h"

#include "outputs/event_log.h"
#include "outputs/journal.h"
#include "outputs/metrics.h"
#include "outputs/notify.h"
#include "outputs/trace.h"

namespace kelvane::outputs {

Outputs::Outputs(const CommandLine& line)
{
    if (line.verbose)
        owned_.push_back(std::make_unique<Trace>());
    // One of the two takes the reports: the journal where there is one, else the system's
    // event log (Windows').
    if (auto journal = Journal::fromEnvironment())
        owned_.push_back(std::move(journal));
    else if (auto events = EventLog::open(line.repeat))
        owned_.push_back(std::move(events));
    if (!line.metricsDir.empty()) {
        owned_.push_back(std::make_unique<Metrics>(line.metricsDir));
        wakeAtLeastEvery(Metrics::kWakeEveryMs);
    }
    // Last: told last of each event, so that "ready" and "alive" follow what the others did.
    if (auto notify = Notify::fromEnvironment()) {
        wakeAtLeastEvery(notify->wakeEveryMs());
        owned_.push_back(std::move(notify));
    }
    for (const auto& listener : owned_)
        listeners_.push_back(listener.get());
}

void Outputs::wakeAtLeastEvery(std::uint32_t ms)
{
    if (ms != 0 && (wakeEveryMs_ == 0 || ms < wakeEveryMs_))
        wakeEveryMs_ = ms;
}

}  // namespace kelvane::outputs
