// A rule's scope=unit through the whole tick: the kill step asks the service manager to stop
// the judged process's unit, or refuses a unit that must never be stopped, and the run ends
// as after a kill either way.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "launch.h"
#include "main.h"
#include "scripted_form.h"
#include "settings.h"
#include "setup_check.h"

namespace kelvane {
namespace {

constexpr const char* kHogRule = "[Config]\nAbtastrate=100\nZyklen=100\npskill=kelvane-kill\n"
                                 "[Watch:hog]\nname=yes\nfor=200ms\nsteps=kill\nscope=unit\n";
constexpr std::uint32_t kOwnPid = 5;

struct UnitScope : ::testing::Test, test::ScriptedForm {
    test::RecordingListener events;

    void TearDown() override { form.reset(); }

    // The process "yes" (pid 20) in `unit`, Kelvane (pid 5) in kelvane.service; ticks until
    // the run ends.
    void runOver(std::optional<std::string> unit, bool userManagerUnit = false, const std::string& ini = kHogRule)
    {
        world.add(kOwnPid, "kelvane");
        world.add(20, "yes");
        world.facts[kOwnPid].unit = "kelvane.service";
        world.facts[20].unit = std::move(unit);
        world.facts[20].userManagerUnit = userManagerUnit;
        ownPid = kOwnPid;
        listeners = {&events};
        build(ini).create();
        for (int tick = 0; tick < 20 && !form->Application.Terminated(); ++tick)
            this->tick({20});
    }
};

TEST_F(UnitScope, TheKillStepAsksTheServiceManagerToStopTheUnit)
{
    if (!platform::kProcessUnits)
        GTEST_SKIP() << "processes belong to no unit here";
    // A name that reads like an option stays the unit's: it comes after "--".
    for (const std::string unit : {"hog.service", "-x.scope"}) {
        SCOPED_TRACE(unit);
        runner.ran.clear();
        events.kills.clear();
        runOver(unit);
        EXPECT_EQ(runner.ran, (std::vector<std::vector<std::string>>{{"systemctl", "stop", "--no-block", "--", unit}}));
        EXPECT_TRUE(runner.started.empty()) << "the kill command is not started for a unit";
        EXPECT_EQ(events.kills, (std::vector<std::string>{"yes"}));
        EXPECT_TRUE(form->Application.Terminated());
        EXPECT_NE(test::TempDir::read(form->LogFileName).find("% yes"), std::string::npos);
        std::remove(form->LogFileName.c_str());
        form.reset();
        world = {};
    }
}

// A unit's stop takes all of it: two busy processes of one unit in one pass ask for one stop,
// and a process that has ended before its unit could be read (that stop took it) asks for
// none and is no error.
TEST_F(UnitScope, OneStopForAUnitAndNoneForAProcessItAlreadyTook)
{
    if (!platform::kProcessUnits)
        GTEST_SKIP() << "processes belong to no unit here";
    world.add(kOwnPid, "kelvane");
    world.add(20, "yes");
    world.add(21, "yes");
    world.add(22, "yes");
    world.facts[kOwnPid].unit = "kelvane.service";
    world.facts[20].unit = "hog.service";
    world.facts[21].unit = "hog.service";
    world.facts[22].unit = "hog.service";
    ownPid = kOwnPid;
    listeners = {&events};
    // The stop ends pid 22 at once, before its own step reads its unit.
    runner.onRun = [&] { world.vanish(22); };
    build(kHogRule).create();
    for (int tick = 0; tick < 20 && !form->Application.Terminated(); ++tick)
        this->tick({20, 21, 22});
    EXPECT_EQ(runner.ran, (std::vector<std::vector<std::string>>{{"systemctl", "stop", "--no-block", "--", "hog.service"}}));
    EXPECT_TRUE(form->Application.Terminated());
    EXPECT_EQ(events.kills, (std::vector<std::string>{"yes", "yes", "yes"}))
        << "each step is a kill, logged, and a unit stopped already is no error";
}

// A unit whose stop would end more than the process, or the watch itself, is refused: nothing
// is run, and the run ends as after a kill command that could not start, saying why.
TEST_F(UnitScope, AUnitThatMustNeverBeStoppedIsRefused)
{
    if (!platform::kProcessUnits)
        GTEST_SKIP() << "processes belong to no unit here";
    struct Case {
        std::optional<std::string> unit;
        bool userManagerUnit;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false, "cannot stop the unit of the process: the process belongs to no unit"},
        {"init.scope", false, "cannot stop the unit 'init.scope': it holds the system's first process"},
        {"-.slice", false, "cannot stop the unit '-.slice': it is a slice, which holds many units"},
        {"user-1000.slice", false, "cannot stop the unit 'user-1000.slice': it is a slice, which holds many units"},
        {"user@1000.service", false, "cannot stop the unit 'user@1000.service': it is a user's own service manager, "
                                     "whose stop ends every service of that user"},
        {"session-3.scope", false, "cannot stop the unit 'session-3.scope': it is a login session, whose stop logs "
                                   "its user out"},
        {"app-build.scope", true, "cannot stop the unit 'app-build.scope': it belongs to a user's own service manager "
                                  "(inside user@UID.service), not to the system's"},
        {"kelvane.service", false, "cannot stop the unit 'kelvane.service': it is Kelvane's own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit.value_or("(none)"));
        events.kills.clear();
        runOver(c.unit, c.userManagerUnit);
        EXPECT_TRUE(runner.ran.empty());
        EXPECT_TRUE(runner.started.empty());
        EXPECT_EQ(events.kills, (std::vector<std::string>{"yes (" + c.problem + ")"}));
        EXPECT_TRUE(form->Application.Terminated());
        EXPECT_NE(test::TempDir::read(form->LogFileName).find("% yes"), std::string::npos);
        std::remove(form->LogFileName.c_str());
        form.reset();
        world = {};
    }
}

TEST_F(UnitScope, AStopTheServiceManagerRefusesIsAFailedKill)
{
    if (!platform::kProcessUnits)
        GTEST_SKIP() << "processes belong to no unit here";
    runner.runFailsWith = "'/usr/bin/systemctl' ended with status 5: Failed to stop hog.service: Unit hog.service "
                          "not loaded.";
    runOver("hog.service");
    EXPECT_EQ(runner.ran.size(), 1u);
    EXPECT_EQ(events.kills, (std::vector<std::string>{"yes (cannot stop the unit 'hog.service' through the service "
                                                      "manager: " + runner.runFailsWith + ")"}));
    EXPECT_TRUE(form->Application.Terminated());
}

// Where processes belong to no unit, the step says what it needs and stops nothing.
TEST_F(UnitScope, WithoutUnitsTheStepSaysItNeedsSystemd)
{
    if (platform::kProcessUnits)
        GTEST_SKIP() << "processes belong to units here";
    runOver(std::nullopt);
    EXPECT_TRUE(runner.ran.empty());
    EXPECT_TRUE(runner.started.empty());
    EXPECT_EQ(events.kills, (std::vector<std::string>{"yes (cannot stop the unit of the process: scope=unit needs "
                                                      "systemd)"}));
}

// An empty kill command is a dry run for a unit as well: logged, nothing stopped.
TEST_F(UnitScope, AnEmptyKillCommandStopsNothing)
{
    runOver("hog.service", false,
            "[Config]\nAbtastrate=100\nZyklen=100\npskill=\n[Watch:hog]\nname=yes\nfor=200ms\nsteps=kill\nscope=unit\n");
    EXPECT_TRUE(runner.ran.empty());
    EXPECT_EQ(events.kills, (std::vector<std::string>{"yes"}));
    EXPECT_TRUE(form->Application.Terminated());
}

// A scope=process rule beside them still starts the kill command.
TEST_F(UnitScope, AProcessScopeStillStartsTheKillCommand)
{
    runOver("hog.service", false,
            "[Config]\nAbtastrate=100\nZyklen=100\npskill=kelvane-kill\n[Watch:hog]\nname=yes\nfor=200ms\nsteps=kill\n");
    EXPECT_TRUE(runner.ran.empty());
    EXPECT_EQ(runner.started, (std::vector<std::pair<std::string, std::string>>{{"kelvane-kill", "yes"}}));
}

TEST(UnitScopeCheck, AUnitSomethingStartsAgainIsAWarning)
{
    SetupFacts facts;
    facts.unitTriggers = {{"hog", "web.service", "web.socket"}};
    Settings settings;
    settings.watchNames = "x";
    std::vector<std::string> lines;
    for (const Finding& finding : setupFindings(settings, facts, true))
        lines.push_back(describedFinding(finding));
    EXPECT_EQ(lines, (std::vector<std::string>{"warning: the unit 'web.service', where processes of the rule 'hog' "
                                               "run now, is started again by web.socket: a stop by scope=unit lasts "
                                               "until that starts it again; stop or disable that too"}));
}

}  // namespace
}  // namespace kelvane
