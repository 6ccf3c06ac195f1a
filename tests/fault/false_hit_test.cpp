// Loads measured over real intervals, with the real program and real burners: a burner held
// below the limit by the wall clock is never hit, even when Kelvane itself is stopped and
// continued during the run; a burner at 100 % is still hit at nearly every tick. A hit is
// seen as the dry run's log line on standard output (watched, "anzahl" of 1, no kill command),
// or counted in the summary of a verbose run.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <regex>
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
        // A watched text in which no usual program name occurs ("kv-held" holds "ld", the
        // linker's name, which a build beside the test would make a true hit).
        const std::string name = std::string("kv-kept-") + c.percent;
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

// Expected: a burner at a full processor is hit at every pass, but for the passes in which it
// really got no more than 80 % of its interval. Each such pass cost it over 10 ms of its 50, so
// there can be no more of them than its lost processor time over 10 ms (taken over the whole
// run, which holds every interval): the bound follows what the machine gave the burner, and
// is 98 of 100 on a quiet one. The two passes to spare are those around one reading that a
// held-up sampler had to drop.
TEST(FalseHits, BurnerAtAFullProcessorIsStillHitAtNearlyEveryTick)
{
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-full"});
    ASSERT_TRUE(burner.awaitName("kv-full"));
    ProgramFolder folder(KELVANE_PROGRAM);
    // More hits needed than there are passes: the run counts them and kills nothing.
    folder.writeSettings("[Config]\npskill=\nProtokoll=\ncheck=kv-full\nanzahl=1000\nAbtastrate=50\n"
                         "Zyklen=100\n");
    const double cpuBefore = cpuSeconds(burner.pid());
    const auto wallBefore = std::chrono::steady_clock::now();
    const auto result = folder.runWith({"--verbose"}, {}, std::chrono::seconds(120));
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallBefore).count();
    const double lostMs = std::max(0.0, wallMs - (cpuSeconds(burner.pid()) - cpuBefore) * 1000.0);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(result.err, summary, std::regex("Kelvane: ([0-9]+) passes, ([0-9]+) hits?, 0 kills\n")))
        << result.err;
    const int passes = std::stoi(summary[1]);
    const int hits = std::stoi(summary[2]);
    EXPECT_EQ(passes, 100);
    const int bound = passes - static_cast<int>(std::ceil(lostMs / 10.0)) - 2;
    if (bound < passes / 2)
        GTEST_SKIP() << "the burner lost " << lostMs << " ms of " << wallMs << " ms: too busy a machine to tell";
    EXPECT_GE(hits, bound) << "the burner lost " << lostMs << " ms of processor time in " << wallMs << " ms";
}

}  // namespace
}  // namespace kelvane
