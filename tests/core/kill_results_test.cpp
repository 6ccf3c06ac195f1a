// What became of each kill of a repeating watch: the kill's process held across runs, looked at
// at each tick and at each run's start, told once as ended or as a survivor past its deadline.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kill_results.h"
#include "main.h"
#include "profile.h"
#include "scripted_form.h"

namespace kelvane {
namespace {

// Holds a process of the scripted world: it has ended once the world no longer has its pid.
class FakeWatchedKill final : public platform::WatchedKill {
public:
    FakeWatchedKill(const test::FakeProcessSource& world, std::uint32_t pid) : world_(world), pid_(pid) {}
    bool ended() override { return !world_.has(pid_); }

private:
    const test::FakeProcessSource& world_;
    std::uint32_t pid_;
};

// What each result told: "ended burn 20 check", "survived hog 30 batch".
struct ResultRecorder final : WatchListener {
    std::vector<std::string> told;
    std::vector<std::uint64_t> deadlines;
    void killResult(const KillResult& result) override
    {
        told.push_back(std::string(result.result == KillResult::Kind::Ended ? "ended " : "survived ")
                       + std::string(result.name) + " " + std::to_string(result.target.pid) + " "
                       + (result.target.rule.empty() ? "check" : result.target.rule));
        deadlines.push_back(result.deadlineMs);
    }
};

using Told = std::vector<std::string>;

// Runs of a repeating watch over one scripted world, each a new form with the same services,
// as the headless loop makes them.
struct RepeatingWatch : ::testing::Test, test::ScriptedForm {
    ResultRecorder results;
    std::vector<std::uint32_t> held;  // pids handed to the watch, in order
    KillResults killResults{[this](const platform::KillTarget& target) -> std::unique_ptr<platform::WatchedKill> {
                                held.push_back(target.pid);
                                return std::make_unique<FakeWatchedKill>(world, target.pid);
                            },
                            5000};
    bool repeating = true;

    // A new run reading `ini`, started.
    void newRun(const std::string& ini)
    {
        Services services{world, runner, [ini] { return std::make_unique<TextProfile>(ini); }, defaultLog(), ownPid,
                          {&results}};
        if (repeating)
            services.killResults = &killResults;
        form = std::make_unique<TForm1>(services);
        form->create();
    }
    // A run that samples every `intervalMs` and kills burn (pid 20) at its first tick.
    void killBurn(std::uint32_t intervalMs = 100)
    {
        world.add(20, "burn");
        newRun("[Config]\npskill=k\ncheck=burn\nanzahl=1\nAbtastrate=" + std::to_string(intervalMs) + "\n");
        tick({20}, 90, intervalMs);
        ASSERT_EQ(runner.started.size(), 1u);
    }
};

TEST_F(RepeatingWatch, ProcessThatEndedIsToldOnceAtTheNextRunsStart)
{
    killBurn();
    EXPECT_EQ(held, (std::vector<std::uint32_t>{20})) << "held before its command started";
    EXPECT_EQ(results.told, Told{}) << "the process still runs: nothing yet";
    world.vanish(20);
    newRun("[Config]\npskill=k\ncheck=burn\nanzahl=1\n");
    EXPECT_EQ(results.told, Told{"ended burn 20 check"});
    tick();
    tick({}, 0, 60'000);
    EXPECT_EQ(results.told, Told{"ended burn 20 check"}) << "one result per kill";
    EXPECT_EQ(killResults.pending(), 0u);
}

// The deadline is the grace time and a margin of 5 s, or of two intervals where those are
// longer; a process still running at the deadline survived, one millisecond before it not yet.
TEST_F(RepeatingWatch, ProcessStillRunningAtTheDeadlineSurvived)
{
    struct Case {
        std::uint32_t intervalMs;
        std::uint64_t deadlineMs;
    };
    for (const Case c : {Case{100, 10'000}, Case{3000, 11'000}}) {
        SCOPED_TRACE(c.intervalMs);
        results.told.clear();
        world.vanish(20);
        killBurn(c.intervalMs);
        runner.started.clear();
        newRun("[Config]\npskill=k\ncheck=burn\nanzahl=1\n");
        world.advanceMs(static_cast<std::uint32_t>(c.deadlineMs - 1));
        form->timerFired();
        EXPECT_EQ(results.told, Told{}) << "one millisecond before the deadline";
        world.advanceMs(1);
        form->timerFired();
        EXPECT_EQ(results.told, Told{"survived burn 20 check"});
        EXPECT_EQ(results.deadlines, std::vector<std::uint64_t>{c.deadlineMs});
        results.deadlines.clear();
    }
}

TEST_F(RepeatingWatch, TwoKillsOfDifferentRulesAreToldEachByItsOwnRule)
{
    world.add(20, "burn");
    world.add(30, "hog");
    const std::string ini = "[Config]\npskill=k\ncheck=burn\nanzahl=1\n[Watch:batch]\nname=hog\n";
    newRun(ini);
    tick({20, 30});
    ASSERT_EQ(runner.started.size(), 2u);
    world.vanish(20);
    tick();  // the same run goes on until its close is taken
    EXPECT_EQ(results.told, Told{"ended burn 20 check"});
    newRun(ini);
    world.advanceMs(10'000);
    form->timerFired();
    EXPECT_EQ(results.told, (Told{"ended burn 20 check", "survived hog 30 batch"}));
}

// No result where none can be known: a plain run ends at its kill, a command that did not
// start did nothing, a dry run starts none, and a line without a row has no process to hold.
TEST_F(RepeatingWatch, KillsWithoutAResult)
{
    struct Case {
        const char* what;
        bool repeating;
        const char* failWith;
        const char* command;
    };
    for (const Case c : {Case{"plain run", false, "", "k"}, Case{"failed start", true, "cannot start 'k'", "k"},
                         Case{"dry run", true, "", ""}}) {
        SCOPED_TRACE(c.what);
        repeating = c.repeating;
        runner.failWith = c.failWith;
        results.told.clear();
        world.add(20, "burn");
        const std::string ini = std::string("[Config]\npskill=") + c.command + "\ncheck=burn\nanzahl=1\n";
        newRun(ini);
        tick({20});
        world.vanish(20);
        newRun(ini);
        world.advanceMs(60'000);
        form->timerFired();
        EXPECT_EQ(results.told, Told{});
        EXPECT_EQ(killResults.pending(), 0u);
    }
}

}  // namespace
}  // namespace kelvane
