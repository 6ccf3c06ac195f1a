// Events in the system's event log: the texts here are only the inserts; the words around
// them are the event's message, kept in the program's message table. Control characters are
// escaped, backslashes not: these are Windows paths.
#include "outputs/event_log.h"

#include <utility>

#include "outputs/output_health.h"
#include "outputs/trace.h"

namespace kelvane::outputs {

namespace {

std::string orUnknown(const std::optional<std::string>& text)
{
    return text && !text->empty() ? escapedControls(*text) : std::string("unknown");
}

}  // namespace

void writeServiceStarted(platform::EventLogWriter& writer, std::uint32_t pid, std::string_view settingsFile)
{
    writer.write(event_ids::kServiceStarted, platform::Priority::Info,
                 {std::to_string(pid), escapedControls(settingsFile)});
}

void writeServiceStopped(platform::EventLogWriter& writer, std::string_view reason, int exitCode)
{
    writer.write(event_ids::kServiceStopped, exitCode == 0 ? platform::Priority::Info : platform::Priority::Error,
                 {escapedControls(reason), std::to_string(exitCode)});
}

std::unique_ptr<EventLog> EventLog::open(bool repeating)
{
    auto writer = platform::openEventLog(std::string(kEventSource));
    if (!writer)
        return nullptr;
    return std::make_unique<EventLog>(std::move(writer), repeating);
}

EventLog::EventLog(std::unique_ptr<platform::EventLogWriter> writer, bool repeating)
    : writer_(std::move(writer)), repeating_(repeating)
{
    addReportSink(*this);
}

EventLog::~EventLog()
{
    removeReportSink(*this);
}

void EventLog::write(std::uint32_t id, platform::Priority priority, std::vector<std::string> inserts)
{
    for (std::string& insert : inserts) {
        if (insert.size() > kMaxInsertBytes) {
            insert.resize(kMaxInsertBytes);
            insert += "...";
        }
    }
    // A log that does not take an event is passed over (a warning at the first of a streak):
    // what the event tells is also on standard error or in the run's own log.
    const std::string problem = writer_->write(id, priority, inserts);
    // The warnings about the event log itself are not written into it.
    sayingHealth_ = true;
    if (problem.empty())
        outputWorked(output_names::kEventLog, "the event log");
    else
        outputFailed(output_names::kEventLog, "the event log",
                     "cannot write event " + std::to_string(id) + ": " + escapedControls(problem));
    sayingHealth_ = false;
}

std::vector<std::string> EventLog::killInserts(const KillDue& kill)
{
    return {
        escapedControls(kill.name),
        kill.target.pid != 0 ? std::to_string(kill.target.pid) : std::string("unknown"),
        kill.target.loadText,
        std::to_string(kill.hitCount),
        escapedControls(kill.command),
        kill.target.rule.empty() ? std::string("check") : escapedControls(kill.target.rule),
        orUnknown(kill.facts.program),
        orUnknown(kill.facts.commandLine),
        orUnknown(kill.facts.userName ? kill.facts.userName : kill.facts.userId),
    };
}

void EventLog::runStarted(const RunStarted& started)
{
    // Only for a watch that goes on run after run, and once: a scheduler starts a plain run
    // every few minutes, and the log would fill with starts.
    if (!repeating_ || started_)
        return;
    started_ = true;
    write(event_ids::kWatchStarted, platform::Priority::Info,
          {std::to_string(started.processes), std::to_string(started.intervalMs), std::to_string(started.cycles),
           std::to_string(started.hitLimit), escapedControls(started.watchNames), escapedControls(started.killCommand)});
}

// Written before the kill command starts, while the process still runs.
void EventLog::killDue(const KillDue& kill)
{
    killInserts_ = killInserts(kill);
    write(kill.command.empty() ? event_ids::kKillLogged : event_ids::kKillStarted, platform::Priority::Warning,
          killInserts_);
}

void EventLog::killStarted(const KillStarted& kill)
{
    if (kill.problem.empty())
        return;
    std::vector<std::string> inserts = killInserts_;
    inserts.push_back(escapedControls(kill.problem));
    write(event_ids::kKillCommandFailed, platform::Priority::Error, std::move(inserts));
}

void EventLog::killResult(const KillResult& result)
{
    if (result.result != KillResult::Kind::Survived)
        return;
    write(event_ids::kKillSurvived, platform::Priority::Warning,
          {escapedControls(result.name),
           result.target.pid != 0 ? std::to_string(result.target.pid) : std::string("unknown"),
           result.target.loadText, std::to_string(result.hitCount), escapedControls(result.command),
           result.target.rule.empty() ? std::string("check") : escapedControls(result.target.rule),
           deadlineText(result.deadlineMs)});
}

void EventLog::policyActed(const PolicyActed& acted)
{
    std::vector<std::string> inserts{escapedControls(acted.name), std::to_string(acted.pid),
                                     escapedControls(acted.rule)};
    const std::string step(stepName(acted.step));
    switch (acted.kind) {
    case PolicyActed::Kind::Breach: {
        inserts.push_back(std::to_string(acted.limitPercent));
        inserts.push_back(loadsText(acted.recentLoads));
        write(event_ids::kPolicyBreach, platform::Priority::Warning, std::move(inserts));
        break;
    }
    case PolicyActed::Kind::Step: {
        const bool failed = !acted.problem.empty();
        inserts.push_back(step);
        inserts.emplace_back(failed ? "failed" : "done");
        inserts.push_back(failed ? escapedControls(acted.problem) : std::string("none"));
        write(event_ids::kPolicyStep, failed ? platform::Priority::Error : platform::Priority::Warning,
              std::move(inserts));
        break;
    }
    case PolicyActed::Kind::Restored:
        inserts.push_back(escapedControls(acted.reason));
        inserts.push_back(escapedControls(acted.problem));
        write(event_ids::kPolicyRestored, platform::Priority::Info, std::move(inserts));
        break;
    case PolicyActed::Kind::Protected:
        inserts.push_back(step);
        inserts.push_back(escapedControls(acted.reason));
        write(event_ids::kPolicyProtected, platform::Priority::Info, std::move(inserts));
        break;
    case PolicyActed::Kind::Ineffective:
        inserts.push_back(std::to_string(acted.limitPercent));
        inserts.push_back(loadsText(acted.recentLoads));
        inserts.push_back(percentText(acted.waitingPercent));
        write(event_ids::kPolicyIneffective, platform::Priority::Warning, std::move(inserts));
        break;
    case PolicyActed::Kind::Ended:
        write(event_ids::kPolicyEnded, platform::Priority::Info, std::move(inserts));
        break;
    }
}

bool EventLog::take(std::string_view text, platform::Priority priority, ReportKind kind)
{
    if (sayingHealth_)
        return false;
    switch (kind) {
    case ReportKind::KillCommand:
        break;  // the kill's own event tells it, with the process it was for
    case ReportKind::Finding:
        write(event_ids::kFinding, platform::Priority::Warning, {escapedControls(text)});
        break;
    case ReportKind::Plain:
        if (priority == platform::Priority::Error)
            write(event_ids::kError, priority, {escapedControls(text)});
        else if (priority == platform::Priority::Warning)
            write(event_ids::kWarning, priority, {escapedControls(text)});
        break;
    }
    return false;
}

}  // namespace kelvane::outputs
