// What the service manager hears of a watch, through a manager that records each call.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "outputs/notify.h"
#include "outputs/output_health.h"
#include "scripted_form.h"

namespace kelvane {
namespace {

// Records each call as a line; a call while `refusing` is set fails with that reason.
class RecordingManager final : public platform::ServiceManager {
public:
    RecordingManager(std::vector<std::string>& calls, std::uint32_t aliveEveryMs)
        : calls_(calls), aliveEveryMs_(aliveEveryMs)
    {
    }
    std::string refusing;
    std::string ready(std::string_view status) override { return heard("ready " + std::string(status)); }
    std::string status(std::string_view status) override { return heard("status " + std::string(status)); }
    std::string alive() override { return heard("alive"); }
    std::string stopping() override { return heard("stopping"); }
    std::uint32_t aliveEveryMs() const override { return aliveEveryMs_; }
    std::string name() const override { return "the service manager (NOTIFY_SOCKET)"; }

private:
    std::string heard(std::string call)
    {
        calls_.push_back(std::move(call));
        return refusing;
    }
    std::vector<std::string>& calls_;
    std::uint32_t aliveEveryMs_;
};

struct NotifyWatch : ::testing::Test, test::ScriptedForm {
    test::RecordingToolkit toolkit;
    std::vector<std::string> calls;
    RecordingManager* manager = nullptr;
    std::unique_ptr<outputs::Notify> notify;

    NotifyWatch()
    {
        auto recording = std::make_unique<RecordingManager>(calls, 1500);
        manager = recording.get();
        notify = std::make_unique<outputs::Notify>(std::move(recording));
        listeners = {notify.get()};
    }
    // One run of the watch, from its process table to its end after `ticks` ticks.
    void run(const std::string& ini, int ticks)
    {
        build(ini).attach(toolkit);
        form->create();
        for (int tick = 0; tick < ticks && !form->Application.Terminated(); ++tick) {
            this->tick();
            form->reportStillWaiting();  // the wait for the next tick, as a watchdog's wake
        }
        form->reportRunEnded();
        form.reset();
    }
};

// Two runs of a repeating watch with a watchdog: ready once after the first table, with the
// status; the next run's status without ready; alive at each tick and each wake between ticks;
// stopping once at the end.
TEST_F(NotifyWatch, ReadyOnceAliveAtEachTickAndWakeAndStoppingAtTheEnd)
{
    world.add(10, "idle.exe");
    world.add(20, "hog.exe");
    world.add(30, "other.exe");
    EXPECT_EQ(notify->wakeEveryMs(), 1500u) << "as often as the manager asks";
    const std::string ini = "[Config]\npskill=\ncheck=hog.exe\nZyklen=2\n";
    run(ini, 2);
    run(ini, 2);
    notify.reset();
    EXPECT_EQ(calls, (std::vector<std::string>{"ready run 1, watching 1 of 3 processes", "alive", "alive", "alive",
                                               "alive", "status run 2, watching 1 of 3 processes", "alive", "alive",
                                               "alive", "alive", "stopping"}));
}

// What the manager does not hear is counted as the output's failure, each time, with one
// warning for the streak, and one more once it hears again.
TEST_F(NotifyWatch, WhatTheManagerDoesNotHearIsCountedAndWarnedOncePerStreak)
{
    outputs::resetOutputHealth();
    testing::internal::CaptureStderr();
    manager->refusing = "cannot send to the socket '/run/x': Connection refused";
    notify->passDone(PassDone{});
    notify->stillWaiting(StillWaiting{});
    manager->refusing.clear();
    notify->passDone(PassDone{});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outputs::outputErrorCounts().at(std::string(outputs::output_names::kNotify)), 2u);
    EXPECT_EQ(err, "Kelvane: notifying the service manager (NOTIFY_SOCKET): cannot send to the socket '/run/x': "
                   "Connection refused; the watch goes on and tries again at the next write\n"
                   "Kelvane: notifying the service manager (NOTIFY_SOCKET): written again\n");
}

}  // namespace
}  // namespace kelvane
