// --service's states over a scripted service manager: what it hears from the run's events and
// its own controls, and the exit codes its recovery goes by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_lifecycle.h"

namespace kelvane {
namespace {

using State = platform::ServiceStatus::State;
using platform::ServiceControl;

// The manager: every status it was told, and the service's own events.
struct ScriptedManager {
    // Every status passed through tell, in the order it was sent.
    std::vector<platform::ServiceStatus> told;
    // running counts the running events; stopped records each stop event's reason and exit code.
    int running = 0;
    std::vector<std::pair<std::string, int>> stopped;

    ServiceLifecycle::Events events()
    {
        // The first callback is the running event and the second is the stop event with its reason
        // and code.
        return {[this] { ++running; },
                [this](std::string_view reason, int code) { stopped.emplace_back(std::string(reason), code); }};
    }
    platform::ServiceTell tell()
    {
        return [this](const platform::ServiceStatus& status) { told.push_back(status); };
    }
    // This assumes at least one status has been told.
    State last() const { return told.back().state; }
};

TEST(ServiceLifecycle, PendingUntilTheFirstProcessTableThenRunningAndStoppedWithZeroWhenAsked)
{
    ScriptedManager manager;
    ServiceLifecycle life(manager.events());
    // begin tells the manager right away: one StartPending status, with a wait hint and without
    // accepting stop.
    life.begin(manager.tell());
    ASSERT_EQ(manager.told.size(), 1u);
    EXPECT_EQ(manager.last(), State::StartPending);
    EXPECT_FALSE(manager.told.back().acceptsStop) << "no stop before the watch runs";
    EXPECT_GT(manager.told.back().waitHintMs, 0u);

    // Only the first runStarted moves the service to Running and fires the running event; later
    // calls are checked to change nothing.
    life.runStarted({});
    EXPECT_EQ(manager.last(), State::Running);
    EXPECT_TRUE(manager.told.back().acceptsStop);
    EXPECT_EQ(manager.running, 1);
    // Later runs and passes change nothing the manager sees.
    const std::size_t told = manager.told.size();
    life.passDone({});
    life.stillWaiting({});
    life.runStarted({});
    EXPECT_EQ(manager.told.size(), told);
    EXPECT_EQ(manager.running, 1);

    // control returns true when the watch should close.
    EXPECT_TRUE(life.control(ServiceControl::Stop)) << "the watch is to close";
    EXPECT_EQ(manager.last(), State::StopPending);
    EXPECT_FALSE(manager.told.back().acceptsStop);
    EXPECT_FALSE(life.control(ServiceControl::Stop)) << "a second stop while stopping asks nothing more";
    life.passDone({});
    EXPECT_EQ(manager.last(), State::StopPending);
    EXPECT_GT(manager.told.back().checkPoint, 1u) << "the pass that ends the watch moves the checkpoint on";

    life.ended(0);
    EXPECT_EQ(manager.last(), State::Stopped);
    EXPECT_EQ(manager.told.back().exitCode, 0);
    ASSERT_EQ(manager.stopped.size(), 1u);
    EXPECT_EQ(manager.stopped[0], std::make_pair(std::string("the service manager asked it to stop"), 0));
    // A second ended is ignored: the stop event fires once and the exit code stays 0.
    life.ended(1);
    EXPECT_EQ(manager.stopped.size(), 1u) << "stopped once";
    EXPECT_EQ(manager.told.back().exitCode, 0);
}

TEST(ServiceLifecycle, TheWatchesEndDecidesExitCodeAndReason)
{
    struct Case {
        const char* what;
        bool runs;                   // the first process table was built
        std::vector<ServiceControl> controls;
        int code;                    // what the watch ended with
        std::string reason;
    };
    // Exit code 0 follows a requested stop or a shutdown, 1 an error, and 2 a zero sampling
    // interval; each gives its own reason text.
    const Case cases[] = {
        {"stop", true, {ServiceControl::Stop}, 0, "the service manager asked it to stop"},
        {"shut-down", true, {ServiceControl::Preshutdown}, 0, "Windows is shutting down"},
        {"an error while running", true, {}, 1, "an error ended the watch (see the error before this event)"},
        {"a settings error before the first table", false, {}, 1,
         "an error ended the watch (see the error before this event)"},
        {"no tick", false, {}, 2, "the sampling interval (\"Abtastrate\") is 0 ms, so no tick would ever come"},
        {"a stop refused while pending, then an error", false, {ServiceControl::Stop}, 1,
         "an error ended the watch (see the error before this event)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedManager manager;
        ServiceLifecycle life(manager.events());
        life.begin(manager.tell());
        if (c.runs)
            life.runStarted({});
        for (ServiceControl control : c.controls)
            EXPECT_EQ(life.control(control), c.runs);
        life.ended(c.code);
        EXPECT_EQ(manager.last(), State::Stopped);
        EXPECT_EQ(manager.told.back().exitCode, c.code) << "non-zero: the manager's recovery restarts it";
        EXPECT_EQ(manager.running, c.runs ? 1 : 0);
        ASSERT_EQ(manager.stopped.size(), 1u);
        EXPECT_EQ(manager.stopped[0].first, c.reason);
        for (const platform::ServiceStatus& status : manager.told)
            EXPECT_TRUE(status.state != State::Running || c.runs) << "never running without a process table";
    }
}

TEST(ServiceLifecycle, AControlBeforeTheManagerIsToldAnythingIsRefused)
{
    // This instance has no events and begin was never called, so every call must work without a
    // manager.
    ServiceLifecycle life;
    EXPECT_FALSE(life.control(ServiceControl::Stop));
    life.runStarted({});  // no manager yet: nothing to tell, nothing breaks
    life.ended(0);
}

}  // namespace
}  // namespace kelvane
