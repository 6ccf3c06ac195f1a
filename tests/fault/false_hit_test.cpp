// Loads measured over real intervals, with the real program and real burners: a burner held
// below the limit by the wall clock is never hit, even when Kelvane itself is stopped and
// continued during the run; a burner at 100 % is still hit at nearly every tick. A hit is
// seen as the dry run's log line on standard output (watched, "anzahl" of 1, no kill command).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "program_run.h"

namespace kelvane {
namespace {

using test::ChildProcess;
using test::ProgramFolder;

struct Held {
    const char* percent;
    const char* intervalMs;
    const char* cycles;
};

TEST(FalseHits, BurnersHeldBelowTheLimitAreNeverHitThroughStopsAndContinues)
{
    const Held cases[] = {{"60", "20", "150"}, {"70", "20", "150"}, {"60", "50", "60"},
                          {"70", "50", "60"}};
    for (const Held& c : cases) {
        SCOPED_TRACE(std::string(c.percent) + " % at " + c.intervalMs + " ms");
        const std::string name = std::string("kv-held-") + c.percent;
        ChildProcess burner({KELVANE_BURNER, "--own-group", "--wall", "--percent", c.percent,
                             "--seconds", "120", "--name", name});
        ASSERT_TRUE(burner.awaitName(name));
        ProgramFolder folder(KELVANE_PROGRAM);
        folder.writeSettings(std::string("[Config]\npskill=\nProtokoll=\ncheck=") + name
                             + "\nanzahl=1\nAbtastrate=" + c.intervalMs + "\nZyklen=" + c.cycles
                             + "\n");
        const pid_t watchdog = folder.start();
        ASSERT_GT(watchdog, 0);
        // Three hold-ups of the watchdog itself, the way a busy host or a debugger stops it.
        for (int stop = 0; stop < 3; ++stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            if (::kill(watchdog, SIGSTOP) != 0)
                break;  // already ended: the output below says why
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(watchdog, SIGCONT);
        }
        const auto result = folder.wait(std::chrono::seconds(120));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "") << "a hit on a burner that never exceeds 72 %";
    }
}

// CPU seconds the process `pid` has used so far, from its stat line; -1 when unreadable.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stoull(field);
        if (i == 15)
            system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(FalseHits, BurnerAtAFullProcessorIsStillHitAtNearlyEveryTick)
{
    // Hit 97 times within 100 ticks: the dry run logs once the count reaches 97.
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-full"});
    ASSERT_TRUE(burner.awaitName("kv-full"));
    ProgramFolder folder(KELVANE_PROGRAM);
    folder.writeSettings("[Config]\npskill=\nProtokoll=\ncheck=kv-full\nanzahl=97\nAbtastrate=50\n"
                         "Zyklen=100\n");
    const double cpuBefore = cpuSeconds(burner.pid());
    const auto wallBefore = std::chrono::steady_clock::now();
    const auto result = folder.run({}, std::chrono::seconds(120));
    const double share = (cpuSeconds(burner.pid()) - cpuBefore)
                         / std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // A machine this busy can't hold the burner at a full processor, so its loads are not
    // over the limit at every tick, whatever the watchdog does.
    if (share < 0.95 && result.out.empty())
        GTEST_SKIP() << "the burner got only " << share * 100 << " % of a processor";
    EXPECT_NE(result.out.find("% kv-full\n"), std::string::npos)
        << "fewer than 97 hits in 100 ticks with the burner at " << share * 100 << " %";
}

}  // namespace
}  // namespace kelvane
