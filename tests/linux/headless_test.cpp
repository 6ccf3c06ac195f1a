// The watch without a window: when its ticks come, and a close signal taken in the middle of a
// pass. Real time and real signals, with a small world of two processes behind the form.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gui/headless/headless.h"
#include "main.h"
#include "scripted_form.h"

namespace kelvane {
namespace {

// Two processes in real time: "idle" never uses the processor, "burn" keeps two processors
// busy, measured by the same clock that the form reads, so its load is 200 however late
// a pass runs. Optionally raises SIGTERM at one read of the CPU times.
class RealTimeWorld final : public platform::ProcessSource {
public:
    int signalAtRead = 0;  // 1-based count of cpuTimes() calls; 0: never

    std::vector<platform::ProcessEntry> listProcesses() override { return {{1, "idle"}, {2, "burn"}}; }
    std::optional<platform::CpuTimes> cpuTimes(std::size_t index) override
    {
        if (++reads_ == signalAtRead)
            ::raise(SIGTERM);
        const std::uint64_t busy100ns = index == 1 ? lastClock100ns_ * 2 : 0;
        return platform::CpuTimes{busy100ns, 0};
    }
    void collectEnded(std::span<const std::size_t>, std::vector<std::size_t>&) override {}
    std::uint64_t clock100ns() override
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        lastClock100ns_ = static_cast<std::uint64_t>(now.tv_sec) * 10'000'000
                          + static_cast<std::uint64_t>(now.tv_nsec) / 100;
        return lastClock100ns_;
    }

private:
    int reads_ = 0;
    std::uint64_t lastClock100ns_ = 0;
};

struct HeadlessRun : test::ScriptedForm {
    RealTimeWorld realWorld;
    TForm1& form;

    explicit HeadlessRun(const std::string& ini) : form(build(ini, &realWorld)) {}
};

// The layout's timer would tick after 1000 ms; start-up's interval restarts the count, so with
// 2000 ms the first tick, which ends this one-cycle run, comes no sooner than that.
TEST(Headless, FirstTickComesOneNewIntervalAfterStartUpNotAfterTheLayoutsSecond)
{
    HeadlessRun run("[Config]\nAbtastrate=2000\nZyklen=1\n");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(gui::runHeadless(run.form), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2000));
    EXPECT_EQ(run.form.CyclesLeft, 0);
}

// SIGTERM arrives while the first tick reads the processes; the pass's event processing turns
// it into a close request before the verdict pass kills. Exit code 0 when that happened.
int closeSignalDuringAPass()
{
    HeadlessRun run("[Config]\npskill=k\ncheck=burn\nanzahl=1\nZyklen=100\nAbtastrate=50\n");
    run.realWorld.signalAtRead = 3;  // two reads at start-up, then the first tick's first read
    bool closedAtTheKill = false;
    run.runner.onStart = [&] { closedAtTheKill = run.form.Application.Terminated(); };
    const int code = gui::runHeadless(run.form);
    std::fprintf(stderr, "exit code %d, kills %zu, closed at the kill %d\n", code,
                 run.runner.started.size(), closedAtTheKill ? 1 : 0);
    return code == 0 && run.runner.started.size() == 1 && closedAtTheKill ? 0 : 1;
}

// In a process of its own (a death test): a close signal, once taken, stays taken for the
// whole process.
TEST(HeadlessDeathTest, CloseSignalDuringAPassIsTakenByTheEventProcessingOfThatPass)
{
    EXPECT_EXIT(std::exit(closeSignalDuringAPass()), ::testing::ExitedWithCode(0), "closed at the kill 1");
}

}  // namespace
}  // namespace kelvane

// The loop's tick schedule: a late tick is never followed at once.
namespace kelvane::gui {
namespace {

TEST(HeadlessTicks, LateTickIsFollowedByAFullIntervalNotACatchUp)
{
    constexpr std::uint64_t kMs = 1'000'000;
    struct Case {
        std::uint64_t dueMs, takenMs;
        std::uint32_t intervalMs;
        std::uint64_t nextMs;
        const char* why;
    };
    const Case cases[] = {
        {1000, 1000, 50, 1050, "on time: one interval later"},
        {1000, 1030, 50, 1080, "late by less than an interval: still a full interval after it"},
        {1000, 4000, 50, 4050, "after a 3 s hold-up: one late pass, then a full interval"},
        {1000, 990, 50, 1050, "taken early (a signal woke the loop): counted from when it was due"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(nextDueNs(c.dueMs * kMs, c.takenMs * kMs, c.intervalMs), c.nextMs * kMs);
    }
}

}  // namespace
}  // namespace kelvane::gui
