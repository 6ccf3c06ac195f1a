// The event log's events: which id and level each happening is written with, and its inserts,
// from a whole watch over a scripted process world.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "outputs/event_log.h"
#include "outputs/output_health.h"
#include "scripted_form.h"

namespace kelvane {
namespace {

using outputs::EventLog;
namespace ids = outputs::event_ids;

// One call to the writer as it was received: the event id, its level and its insert strings.
struct Event {
    std::uint32_t id;
    platform::Priority priority;
    std::vector<std::string> inserts;
};

// Writes into a list the test keeps.
class RecordingEventLog final : public platform::EventLogWriter {
public:
    // Keeps a reference to the test's vector, which must outlive this writer.
    explicit RecordingEventLog(std::vector<Event>& events) : events_(events) {}
    std::string write(std::uint32_t id, platform::Priority priority, const std::vector<std::string>& inserts) override
    {
        events_.push_back({id, priority, inserts});
        // An empty string is returned, meaning the event was written; RefusingEventLog returns a
        // non-empty string to refuse.
        return {};
    }

private:
    std::vector<Event>& events_;
};

// Fixture where an EventLog is the form's only listener, so every event of a run lands in
// `events`.
struct EventLogWatch : ::testing::Test, test::ScriptedForm {
    test::RecordingToolkit toolkit;
    std::vector<Event> events;
    std::unique_ptr<EventLog> log;

    void start(const std::string& ini, bool repeating = false)
    {
        // The log is built before the form, with the repeating flag, and registered in `listeners`
        // before build so the form is made with it.
        log = std::make_unique<EventLog>(std::make_unique<RecordingEventLog>(events), repeating);
        listeners = {log.get()};
        build(ini).attach(toolkit);
        form->create();
    }
    // Until the form has started the kill command (or logged the kill).
    void runToTheKill(std::uint32_t pid)
    {
        // At most ten ticks, each making `pid` busy, stopping as soon as the run is terminated,
        // which the kill tests reach at the kill.
        for (int tick = 0; tick < 10 && !form->Application.Terminated(); ++tick)
            this->tick({pid});
        ASSERT_TRUE(form->Application.Terminated()) << "no kill in ten ticks";
    }
    void TearDown() override
    {
        // The form goes first, while the log it reports to still exists.
        form.reset();
        log.reset();
    }
};

// With anzahl=2 the second tick kills hog.exe. The one warning carries the name, pid, load 90, the
// count 2, the kill command and the rule "check", then the path, command line and user name from
// world.facts.
TEST_F(EventLogWatch, AKillIsOneWarningThatNamesTheJudgedProcess)
{
    world.add(10, "idle.exe");
    world.add(20, "hog.exe");
    world.facts[20] = platform::ProcessFacts{"C:\\Tools\\hog.exe", "hog.exe --spin", "S-1-5-21-1-2-3-1001",
                                             "BOX\\alice", std::nullopt};
    start("[Config]\npskill=C:\\Kelvane\\kelvane-kill.exe\ncheck=hog.exe\nanzahl=2\n");
    runToTheKill(20);
    ASSERT_EQ(runner.started.size(), 1u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, ids::kKillStarted);
    EXPECT_EQ(events[0].priority, platform::Priority::Warning);
    EXPECT_EQ(events[0].inserts,
              (std::vector<std::string>{"hog.exe", "20", "90", "2", "C:\\Kelvane\\kelvane-kill.exe", "check",
                                        "C:\\Tools\\hog.exe", "hog.exe --spin", "BOX\\alice"}));
}

// An empty pskill is written under its own id with an empty command insert, and the facts missing
// for pid 20 are written as "unknown".
TEST_F(EventLogWatch, ADryRunIsItsOwnEventAndWhatCantBeReadIsUnknown)
{
    world.add(20, "hog.exe");
    start("[Config]\npskill=\ncheck=hog.exe\nanzahl=1\n");
    runToTheKill(20);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, ids::kKillLogged);
    EXPECT_EQ(events[0].inserts,
              (std::vector<std::string>{"hog.exe", "20", "90", "1", "", "check", "unknown", "unknown", "unknown"}));
}

// The runner is made to fail with a set text. The run writes the start warning, then an error with
// ten inserts: the nine of the kill, with the SID in place of the unreadable user name, plus the
// failure text. The same text still reaches standard error, with the Kelvane prefix.
TEST_F(EventLogWatch, AKillCommandThatCantStartIsAnErrorAfterTheKillAndOnStandardErrorToo)
{
    world.add(20, "hog.exe");
    world.facts[20] = platform::ProcessFacts{std::nullopt, std::nullopt, "S-1-5-18", std::nullopt, std::nullopt};
    runner.failWith = "cannot start kill command 'k.exe': The system cannot find the file specified";
    start("[Config]\npskill=k.exe\ncheck=hog.exe\nanzahl=1\n");
    // Taken after start-up, so only the failed kill's report is measured against it.
    const std::size_t errorsBefore = errorReportCount();
    takeHeldReports();  // what earlier tests reported
    runToTheKill(20);
    ASSERT_EQ(events.size(), 2u) << "the failed start is not also a plain error event";
    EXPECT_EQ(events[0].id, ids::kKillStarted);
    EXPECT_EQ(events[1].id, ids::kKillCommandFailed);
    EXPECT_EQ(events[1].priority, platform::Priority::Error);
    ASSERT_EQ(events[1].inserts.size(), 10u);
    EXPECT_EQ(events[1].inserts[8], "S-1-5-18") << "the SID where the user's name can't be read";
    EXPECT_EQ(events[1].inserts[9], runner.failWith);
    EXPECT_EQ(errorReportCount(), errorsBefore + 1);
    EXPECT_EQ(takeHeldReports(), std::vector<std::string>{"Kelvane: " + runner.failWith}) << "still on standard error";
}

// Findings are always written as warnings under kFinding, plain errors and warnings get their own
// ids, notices and info are not written, and kill-command reports are left to the kill's own
// event. take returns false in each case, and the tab is escaped in the insert.
TEST(EventLog, ReportsAreCopiedByKindAndLevelAndStillGoToStandardError)
{
    struct Case {
        ReportKind kind;
        platform::Priority priority;
        std::vector<std::uint32_t> ids;
    };
    const Case cases[] = {
        {ReportKind::Finding, platform::Priority::Warning, {ids::kFinding}},
        {ReportKind::Finding, platform::Priority::Error, {ids::kFinding}},
        {ReportKind::Plain, platform::Priority::Error, {ids::kError}},
        {ReportKind::Plain, platform::Priority::Warning, {ids::kWarning}},
        {ReportKind::Plain, platform::Priority::Notice, {}},
        {ReportKind::Plain, platform::Priority::Info, {}},
        {ReportKind::KillCommand, platform::Priority::Error, {}},  // the kill's own event tells it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.priority));
        std::vector<Event> events;
        EventLog log(std::make_unique<RecordingEventLog>(events), false);
        EXPECT_FALSE(log.take("line\tone", c.priority, c.kind));
        std::vector<std::uint32_t> written;
        for (const Event& event : events) {
            written.push_back(event.id);
            EXPECT_EQ(event.priority, c.kind == ReportKind::Finding ? platform::Priority::Warning : c.priority);
            EXPECT_EQ(event.inserts, std::vector<std::string>{"line\\x09one"});
        }
        EXPECT_EQ(written, c.ids);
    }
}

// report() reaches the log only while it exists, so "after it" is never written. A 10,000-byte
// text is cut to kMaxInsertBytes and marked with "...".
TEST(EventLog, ItTakesTheReportsWhileItLivesAndALongTextIsCut)
{
    std::vector<Event> events;
    {
        EventLog log(std::make_unique<RecordingEventLog>(events), false);
        report("while it lives");
        log.take(std::string(10'000, 'x'), platform::Priority::Error, ReportKind::Plain);
    }
    report("after it");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].inserts[0], "while it lives");
    EXPECT_EQ(events[1].inserts[0], std::string(outputs::kMaxInsertBytes, 'x') + "...");
}

// Refuses every event with `refusal` while it is not empty; records each event it is asked
// to write.
class RefusingEventLog final : public platform::EventLogWriter {
public:
    RefusingEventLog(std::vector<Event>& tried, const std::string& refusal) : tried_(tried), refusal_(refusal) {}
    std::string write(std::uint32_t id, platform::Priority priority, const std::vector<std::string>& inserts) override
    {
        tried_.push_back({id, priority, inserts});
        return refusal_;
    }

private:
    std::vector<Event>& tried_;
    // Held by reference, so the test can clear the string and let later writes succeed.
    const std::string& refusal_;
};

// A log that refuses events: each event is tried all the same and each refusal counted; the
// first of a streak is one warning with the system's reason, and one more says when the log
// takes events again. The warnings about the log are not written into it.
TEST(EventLog, RefusedEventsAreTriedCountedAndWarnedAboutOncePerStreak)
{
    // The output health counters are shared, so they are reset here and the counts below come from
    // this test alone.
    outputs::resetOutputHealth();
    std::vector<Event> tried;
    std::string refusal = "The event log file is full.";
    testing::internal::CaptureStderr();
    {
        EventLog log(std::make_unique<RefusingEventLog>(tried, refusal), false);
        report("first error");
        report("second error");
        // Clearing the refusal lets the third write succeed, which ends the streak.
        refusal.clear();
        report("third error");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::uint32_t> ids;
    for (const Event& event : tried)
        ids.push_back(event.id);
    // All three reports are tried, the refused ones included.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{ids::kError, ids::kError, ids::kError}));
    const std::string warning = "Kelvane: the event log: cannot write event 6: The event log file is full.; ";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    // Searching again past the first match finds no second warning: two refusals, one warning.
    EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << "one warning a streak\n" << err;
    EXPECT_NE(err.find("Kelvane: the event log: written again"), std::string::npos) << err;
    // Both refusals are counted for the event log output, and after the success it is no longer
    // marked as failing.
    EXPECT_EQ(outputs::outputErrorCounts().at(std::string(outputs::output_names::kEventLog)), 2u);
    EXPECT_FALSE(outputs::outputFailing(outputs::output_names::kEventLog));
}

// runStarted writes kWatchStarted once, at Info, and only for a repeating watch; the second call
// adds nothing. The fourth field comes first in the inserts, and the newline in the name is
// escaped.
TEST(EventLog, AWatchStartIsWrittenOnceAndOnlyForARepeatingWatch)
{
    const RunStarted started{900, 7, 7, 312, "hog.exe\nx", "kelvane-kill.exe"};
    for (const bool repeating : {false, true}) {
        std::vector<Event> events;
        EventLog log(std::make_unique<RecordingEventLog>(events), repeating);
        log.runStarted(started);
        log.runStarted(started);
        if (!repeating) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].id, ids::kWatchStarted);
        EXPECT_EQ(events[0].priority, platform::Priority::Info);
        EXPECT_EQ(events[0].inserts,
                  (std::vector<std::string>{"312", "900", "7", "7", "hog.exe\\x0Ax", "kelvane-kill.exe"}));
    }
}

// A survivor of a kill is a warning with the kill's inserts and its deadline; a process that
// ended as it should writes nothing.
TEST(EventLog, AKillsSurvivorIsAWarningAndAnEndedProcessWritesNothing)
{
    std::vector<Event> events;
    EventLog log(std::make_unique<RecordingEventLog>(events), true);
    platform::KillTarget target;
    target.pid = 4242;
    target.loadText = "97";
    target.rule = "batch";
    // Default facts; none of them appear among the survivor's inserts.
    const platform::ProcessFacts facts;
    log.killResult(KillResult{target, facts, "hog.exe", "kelvane-kill.exe", 7, KillResult::Kind::Ended, 10'000});
    EXPECT_TRUE(events.empty());
    log.killResult(KillResult{target, facts, "hog.exe", "kelvane-kill.exe", 7, KillResult::Kind::Survived, 10'000});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, ids::kKillSurvived);
    EXPECT_EQ(events[0].priority, platform::Priority::Warning);
    EXPECT_EQ(events[0].inserts,
              (std::vector<std::string>{"hog.exe", "4242", "97", "7", "kelvane-kill.exe", "batch", "10 s"}));
}

// Start and stop are Info events with their facts as inserts. A stop with code 66 is written as an
// Error, and no newline from its reason survives in the insert.
TEST(ServiceEvents, StartAndStopCarryTheirFactsAndAnErrorStopIsAnError)
{
    std::vector<Event> events;
    RecordingEventLog writer(events);
    outputs::writeServiceStarted(writer, 4242, "C:\\ProgramData\\Kelvane\\Kelvane.ini");
    outputs::writeServiceStopped(writer, "the service manager asked it to stop", 0);
    outputs::writeServiceStopped(writer, "an error ended the watch\n(forged line)", 66);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].id, ids::kServiceStarted);
    EXPECT_EQ(events[0].priority, platform::Priority::Info);
    EXPECT_EQ(events[0].inserts, (std::vector<std::string>{"4242", "C:\\ProgramData\\Kelvane\\Kelvane.ini"}))
        << "backslashes stay: these are Windows paths";
    EXPECT_EQ(events[1].id, ids::kServiceStopped);
    EXPECT_EQ(events[1].priority, platform::Priority::Info);
    EXPECT_EQ(events[1].inserts, (std::vector<std::string>{"the service manager asked it to stop", "0"}));
    EXPECT_EQ(events[2].priority, platform::Priority::Error) << "a stop the manager will answer with a restart";
    EXPECT_EQ(events[2].inserts[1], "66");
    EXPECT_EQ(events[2].inserts[0].find('\n'), std::string::npos) << events[2].inserts[0];
}

// Every policy event starts with the name, pid and rule, with the \x01 byte escaped as text. Loads
// are joined with blanks, the waiting share 37.46 is written as 37.5, and a step carrying a
// problem becomes an Error marked "failed".
TEST(EventLog, EachPolicyEventHasItsIdLevelAndInserts)
{
    const std::uint32_t loads[] = {97, 99, 100};
    auto acted = [&](PolicyActed::Kind kind) {
        PolicyActed a;
        a.kind = kind;
        a.rule = "builds";
        a.pid = 4242;
        a.name = "cc1plus\x01.exe";
        return a;
    };
    PolicyActed breach = acted(PolicyActed::Kind::Breach);
    breach.recentLoads = loads;
    breach.limitPercent = 90;
    PolicyActed step = acted(PolicyActed::Kind::Step);
    step.step = StepKind::Lower;
    PolicyActed failed = step;
    failed.problem = "cannot open pid 4242: Access is denied";
    PolicyActed restored = acted(PolicyActed::Kind::Restored);
    restored.reason = "recovered";
    restored.problem = "given back to normal";
    PolicyActed held = acted(PolicyActed::Kind::Protected);
    held.step = StepKind::Kill;
    held.reason = "a process the system protects";
    const PolicyActed ended = acted(PolicyActed::Kind::Ended);
    PolicyActed ineffective = acted(PolicyActed::Kind::Ineffective);
    ineffective.recentLoads = loads;
    ineffective.limitPercent = 90;
    ineffective.waitingPercent = 37.46;

    // The three inserts that every case starts with.
    const std::vector<std::string> who{"cc1plus\\x01.exe", "4242", "builds"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = who;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        const char* what;
        // A reference to an event built in the test body above, which outlives the table.
        const PolicyActed& acted;
        std::uint32_t id;
        platform::Priority priority;
        std::vector<std::string> inserts;
    };
    const Case cases[] = {
        {"breach", breach, ids::kPolicyBreach, platform::Priority::Warning, with({"90", "97 99 100"})},
        {"step taken", step, ids::kPolicyStep, platform::Priority::Warning, with({"lower", "done", "none"})},
        {"step failed", failed, ids::kPolicyStep, platform::Priority::Error,
         with({"lower", "failed", "cannot open pid 4242: Access is denied"})},
        {"given back", restored, ids::kPolicyRestored, platform::Priority::Info,
         with({"recovered", "given back to normal"})},
        {"protected", held, ids::kPolicyProtected, platform::Priority::Info,
         with({"kill", "a process the system protects"})},
        {"ended", ended, ids::kPolicyEnded, platform::Priority::Info, who},
        {"ineffective", ineffective, ids::kPolicyIneffective, platform::Priority::Warning,
         with({"90", "97 99 100", "37.5"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Event> events;
        EventLog log(std::make_unique<RecordingEventLog>(events), false);
        log.policyActed(c.acted);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].id, c.id);
        EXPECT_EQ(events[0].priority, c.priority);
        EXPECT_EQ(events[0].inserts, c.inserts);
    }
}

}  // namespace
}  // namespace kelvane
