// Events in the system's event log (Windows' Application log, source "Kelvane"): each kind of
// event with a fixed event id and level, and its facts as the message's insert strings in a
// fixed order, so that a collector can filter on the id and read the fields. Errors, warnings
// and findings are copied there too; they still go to standard error (and the window) as well.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "report.h"
#include "watch_events.h"

namespace kelvane::outputs {

// The event source, and the ids of its events (also in its message table and the manual).
constexpr std::string_view kEventSource = "Kelvane";
namespace event_ids {
constexpr std::uint32_t kWatchStarted = 1;
constexpr std::uint32_t kFinding = 2;
constexpr std::uint32_t kKillStarted = 3;
constexpr std::uint32_t kKillLogged = 4;         // no kill command is set: a dry run
constexpr std::uint32_t kKillCommandFailed = 5;
constexpr std::uint32_t kError = 6;
constexpr std::uint32_t kWarning = 7;
// Written by the kill helper kelvane-kill.exe: what became of the process it was to end.
constexpr std::uint32_t kKillResult = 8;
// Written by Kelvane.exe --service: the service is running (its first process table is
// built), and it has stopped, with the reason.
constexpr std::uint32_t kServiceStarted = 9;
constexpr std::uint32_t kServiceStopped = 10;
// A watch rule's policy at work on one process. Each has 1 the process name, 2 its pid, 3 the
// rule first; then the breach 4 the limit, 5 the recent loads; a step 4 the step, 5 "done" or
// "failed", 6 why it failed ("none"); the priority given back 4 the reason, 5 what became of
// it; a held-back step 4 the step, 5 what protects the process; the episode's end nothing more.
constexpr std::uint32_t kPolicyBreach = 11;
constexpr std::uint32_t kPolicyStep = 12;
constexpr std::uint32_t kPolicyRestored = 13;
constexpr std::uint32_t kPolicyProtected = 14;
constexpr std::uint32_t kPolicyEnded = 15;
// A killed process still ran past the kill's grace time and a margin (a repeating watch).
constexpr std::uint32_t kKillSurvived = 16;
// A lowering that did not help: 1 the name, 2 the pid, 3 the rule, 4 the limit, 5 the recent
// loads, 6 how much of the time other work waited, in %.
constexpr std::uint32_t kPolicyIneffective = 17;
}  // namespace event_ids

// The longest insert string written, in bytes: an event holds at most 32 KiB of text in all.
constexpr std::size_t kMaxInsertBytes = 4000;

// The service's own events, beside the watch's: 1 the process id, 2 the settings file; and
// 1 the reason it stopped, 2 its exit code (0: asked to stop).
void writeServiceStarted(platform::EventLogWriter& writer, std::uint32_t pid, std::string_view settingsFile);
void writeServiceStopped(platform::EventLogWriter& writer, std::string_view reason, int exitCode);

class EventLog final : public WatchListener, public ReportSink {
public:
    // The system's event log, where it has one; else null. `repeating`: the process runs
    // watch after watch, and says once that it started.
    static std::unique_ptr<EventLog> open(bool repeating);

    // Writes to `writer` and takes reports from now on, until it goes.
    EventLog(std::unique_ptr<platform::EventLogWriter> writer, bool repeating);
    ~EventLog() override;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void runStarted(const RunStarted& started) override;
    void killDue(const KillDue& kill) override;
    void killStarted(const KillStarted& kill) override;
    // A survivor's inserts: 1 the name, 2 the pid, 3 the load, 4 the hits, 5 the kill command,
    // 6 the watch rule, 7 the seconds it had to end in. An ended process writes nothing.
    void killResult(const KillResult& result) override;
    // Levels as in the journal: a breach and a step taken are warnings, a step that failed an
    // error, the rest information.
    void policyActed(const PolicyActed& acted) override;
    // Writes errors, warnings and findings as events, and leaves every report to standard
    // error as well (returns false).
    bool take(std::string_view text, platform::Priority priority, ReportKind kind) override;

    // A kill's insert strings: 1 the name, 2 the pid, 3 the load, 4 the hits, 5 the kill
    // command, 6 the watch rule, 7 the program, 8 its command line, 9 its user.
    static std::vector<std::string> killInserts(const KillDue& kill);

private:
    void write(std::uint32_t id, platform::Priority priority, std::vector<std::string> inserts);

    std::unique_ptr<platform::EventLogWriter> writer_;
    bool repeating_ = false;
    bool started_ = false;
    // The last kill's inserts, read while its process still ran.
    std::vector<std::string> killInserts_;
    // Telling how the event log itself fares: such a report is not written into it.
    bool sayingHealth_ = false;
};

}  // namespace kelvane::outputs
