// A watch rule's policy through the whole tick, over a scripted process world: the breach, the
// steps at their times, protection, a limit of the rule's own, and what a run gives back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main.h"
#include "scripted_form.h"

namespace kelvane {
namespace {

// What the policy told, one word each: "breach 20", "step lower 20", "restored exit 20" ...
struct PolicyRecorder final : WatchListener {
    std::vector<std::string> told;
    std::vector<double> waiting;  // what each Ineffective said
    std::vector<std::string> problems;  // what each failed step said
    void policyActed(const PolicyActed& acted) override
    {
        std::string word;
        switch (acted.kind) {
        case PolicyActed::Kind::Breach:
            word = "breach";
            break;
        case PolicyActed::Kind::Step:
            word = "step " + std::string(stepName(acted.step)) + (acted.problem.empty() ? "" : " failed");
            if (!acted.problem.empty())
                problems.emplace_back(acted.problem);
            break;
        case PolicyActed::Kind::Restored:
            word = "restored " + std::string(acted.reason);
            break;
        case PolicyActed::Kind::Protected:
            word = "protected " + std::string(stepName(acted.step));
            break;
        case PolicyActed::Kind::Ended:
            word = "ended";
            break;
        case PolicyActed::Kind::Ineffective:
            word = "ineffective";
            waiting.push_back(acted.waitingPercent);
            break;
        }
        told.push_back(word + " " + std::to_string(acted.pid));
    }
};

struct FakePriorities final : PriorityControl {
    std::vector<std::string> calls;
    std::string lower(const ProcessKey& key, std::string_view rule) override
    {
        calls.push_back("lower " + std::to_string(key.pid) + " " + std::string(rule));
        return {};
    }
    std::string restore(const ProcessKey& key, std::string_view reason) override
    {
        calls.push_back("restore " + std::to_string(key.pid) + " " + std::string(reason));
        return "gave back 1 thread";
    }
};

struct PolicyWatch : ::testing::Test, test::ScriptedForm {
    PolicyRecorder recorder;
    test::RecordingListener events;
    FakePriorities priorities;
    PolicyEngine engine;

    void TearDown() override { form.reset(); }

    void start(const std::string& ini, bool keepAcrossRuns = false)
    {
        listeners = {&recorder, &events};
        ScriptedForm::build(ini);
        // The form's services, with the lowering and (for a repeating watch) the engine.
        form = std::make_unique<TForm1>(Services{world, runner, [ini] { return std::make_unique<TextProfile>(ini); },
                                                 defaultLog(), ownPid, listeners, nullptr,
                                                 keepAcrossRuns ? &engine : nullptr, &priorities});
        form->create();
    }
};

constexpr const char* kLadder = "[Config]\nAbtastrate=100\nZyklen=100\nanzahl=1000\n"
                                "[Watch:batch]\nname=cruncher\nfor=300ms\nsteps=notify, lower@200ms, kill@400ms\n";

TEST_F(PolicyWatch, StepsFollowTheBreachAtTheirTimesAndTheKillEndsTheRun)
{
    world.add(20, "cruncher");
    world.add(30, "bystander");
    start(kLadder);
    std::vector<std::size_t> toldAtTick;
    for (int tick = 1; tick <= 10 && !form->Application.Terminated(); ++tick) {
        this->tick({20, 30});
        toldAtTick.push_back(recorder.told.size());
    }
    const std::vector<std::string> expected = {"breach 20", "step notify 20", "step lower 20", "step kill 20"};
    EXPECT_EQ(recorder.told, expected);
    // Confirmed at the third sample over the limit (300 ms), lowered 200 ms and killed 400 ms
    // after that; the bystander, watched by nothing, is left alone.
    EXPECT_EQ(toldAtTick, (std::vector<std::size_t>{0, 0, 2, 2, 3, 3, 4}));
    EXPECT_EQ(priorities.calls, (std::vector<std::string>{"lower 20 batch"}));
    form->reportRunEnded();
    EXPECT_EQ(priorities.calls, (std::vector<std::string>{"lower 20 batch", "restore 20 exit"}))
        << "a run without a repeat gives back what it lowered when it ends";
    EXPECT_TRUE(runner.started.empty()) << "no kill command set: the kill is logged only";
    EXPECT_EQ(events.kills, (std::vector<std::string>{"cruncher"}));
    EXPECT_TRUE(form->Application.Terminated());
    EXPECT_NE(test::TempDir::read(form->LogFileName).find("% cruncher"), std::string::npos);
}

// A process a [Protect:] section matches is never lowered or killed; that is said once an
// episode (at the first step held back), and again in the next episode.
TEST_F(PolicyWatch, AProtectedProcessIsNeverLoweredOrKilled)
{
    world.add(20, "db");
    start("[Config]\nAbtastrate=100\nZyklen=40\n[Watch:all]\nname=*\nfor=100ms\nrestore_after=200ms\n"
          "steps=notify, lower, kill@100ms\n[Protect:database]\nname=db\n");
    for (int tick = 0; tick < 10; ++tick)
        this->tick({20});
    const std::vector<std::string> firstEpisode = {"breach 20", "step notify 20", "protected lower 20"};
    EXPECT_EQ(recorder.told, firstEpisode);
    // Two idle ticks end the episode; the next breach holds its steps back anew.
    for (int tick = 0; tick < 2; ++tick)
        this->tick({});
    for (int tick = 0; tick < 5; ++tick)
        this->tick({20});
    const std::vector<std::string> expected = {"breach 20",  "step notify 20", "protected lower 20", "ended 20",
                                               "breach 20",  "step notify 20", "protected lower 20"};
    EXPECT_EQ(recorder.told, expected);
    EXPECT_TRUE(priorities.calls.empty());
    EXPECT_TRUE(events.kills.empty());
    EXPECT_FALSE(form->Application.Terminated());
}

// A lowered process still over its limit while other work waits for a processor draws one
// warning, and the ladder goes on; nothing is said where nothing waits (or the system does
// not say), nor when the lowered process gave way.
struct IneffectiveCase {
    const char* name;
    std::optional<double> waiting;
    std::uint32_t percentLowered;  // its load once lowered
    std::vector<std::string> told;
    bool pressureRead;
};

struct LoweringThatDidNotHelp : PolicyWatch, ::testing::WithParamInterface<IneffectiveCase> {};

TEST_P(LoweringThatDidNotHelp, IsToldOnceWhileWorkWaits)
{
    world.add(20, "cruncher");
    world.waiting = GetParam().waiting;
    start("[Config]\nAbtastrate=100\nZyklen=100\nanzahl=1000\n[Watch:batch]\nname=cruncher\nfor=100ms\n"
          "restore_after=300ms\nsteps=lower, kill@1s\n");
    this->tick({20});
    ASSERT_EQ(priorities.calls, (std::vector<std::string>{"lower 20 batch"}));
    for (int tick = 0; tick < 15 && !form->Application.Terminated(); ++tick)
        this->tick({20}, GetParam().percentLowered);
    EXPECT_EQ(recorder.told, GetParam().told);
    EXPECT_EQ(world.waitingReads > 0, GetParam().pressureRead);
    if (!recorder.waiting.empty()) {
        EXPECT_EQ(recorder.waiting, std::vector<double>{*GetParam().waiting});
    }
}

const std::vector<std::string> kLoweredThenKilled = {"breach 20", "step lower 20", "step kill 20"};

INSTANTIATE_TEST_SUITE_P(
    Cases, LoweringThatDidNotHelp,
    ::testing::Values(
        IneffectiveCase{"WorkWaits", 40.0, 90, {"breach 20", "step lower 20", "ineffective 20", "step kill 20"}, true},
        IneffectiveCase{"WorkWaitsJustTheThreshold", 10.0, 90, kLoweredThenKilled, true},
        IneffectiveCase{"NothingWaits", 0.5, 90, kLoweredThenKilled, true},
        IneffectiveCase{"TheSystemDoesNotSay", std::nullopt, 90, kLoweredThenKilled, true},
        IneffectiveCase{"ItGaveWay", 40.0, 50, {"breach 20", "step lower 20", "ended 20", "restored recovered 20"},
                        false}),
    [](const auto& info) { return std::string(info.param.name); });

// notify_command starts at the notify step as the kill command does: the process's name is its
// one argument (never part of a command line), the process is told through the same request;
// a start that fails is told with the step and ends nothing.
struct NotifyCase {
    const char* name;
    std::string failWith;
    std::vector<std::string> told;
};

struct NotifyCommand : PolicyWatch, ::testing::WithParamInterface<NotifyCase> {};

TEST_P(NotifyCommand, StartsWithTheProcessAsItsOneArgument)
{
    const std::string hostile = "x'; rm -rf ~ #";
    world.add(20, hostile);
    world.add(30, "idle");
    runner.failWith = GetParam().failWith;
    start("[Config]\nAbtastrate=100\nZyklen=100\n[Watch:batch]\nname=*\nfor=100ms\nsteps=notify, lower@200ms\n"
          "notify_command=/opt/tell me\n");
    for (int tick = 0; tick < 5; ++tick)
        this->tick({20});
    EXPECT_EQ(recorder.told, GetParam().told);
    ASSERT_EQ(runner.started, (std::vector<std::pair<std::string, std::string>>{{"/opt/tell me", hostile}}));
    const platform::KillTarget& target = runner.targets.at(0);
    EXPECT_EQ(target.pid, 20u);
    EXPECT_EQ(target.rule, "batch");
    EXPECT_EQ(target.loadText, "90");
    EXPECT_FALSE(target.graceMs.has_value());
    EXPECT_TRUE(events.kills.empty());
    EXPECT_FALSE(form->Application.Terminated());
    if (!GetParam().failWith.empty()) {
        EXPECT_EQ(recorder.problems,
                  std::vector<std::string>{"cannot start notify command '/opt/tell me': No such file or directory"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyCommand,
    ::testing::Values(NotifyCase{"Started", "", {"breach 20", "step notify 20", "step lower 20"}},
                      NotifyCase{"CouldNotStart", "cannot start kill command '/opt/tell me': No such file or directory",
                                 {"breach 20", "step notify failed 20", "step lower 20"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A rule's own limit below the list's: a process at 60 % is never listed, yet its rule counts
// it, by hits as before, and kills it at the hit limit.
TEST_F(PolicyWatch, ARulesOwnLimitJudgesRowsTheListDoesNotShow)
{
    world.add(20, "steady");
    start("[Config]\nAbtastrate=100\nZyklen=20\nanzahl=3\n[Watch:steady]\nname=steady\nlimit=50\n");
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_TRUE(events.kills.empty()) << tick;
        this->tick({20}, 60);
        EXPECT_TRUE(form->ListBox1.Items().empty());
    }
    EXPECT_EQ(events.kills, (std::vector<std::string>{"steady"}));
    EXPECT_EQ(recorder.told, (std::vector<std::string>{"breach 20", "step kill 20"}));
}

// The state of a repeating watch goes on from run to run: a breach judged over 300 ms is
// confirmed across two runs of two samples each, and what ends while lowered is dropped.
TEST_F(PolicyWatch, ARepeatingWatchKeepsTheStateAcrossRuns)
{
    world.add(20, "cruncher");
    const std::string ini = "[Config]\nAbtastrate=100\nZyklen=2\n[Watch:batch]\nname=cruncher\nfor=300ms\nsteps=lower\n";
    start(ini, true);
    this->tick({20});
    this->tick({20});
    EXPECT_TRUE(form->Application.Terminated());
    EXPECT_TRUE(recorder.told.empty());
    form->reportRunEnded();
    start(ini, true);
    this->tick({20});
    this->tick({20});
    EXPECT_EQ(recorder.told, (std::vector<std::string>{"breach 20", "step lower 20"}));
    form->reportRunEnded();
    EXPECT_EQ(priorities.calls, (std::vector<std::string>{"lower 20 batch"})) << "a repeating watch keeps it lowered";
    world.vanish(20);
    start(ini, true);
    EXPECT_EQ(priorities.calls.back(), "restore 20 gone");
}

}  // namespace
}  // namespace kelvane
