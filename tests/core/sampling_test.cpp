// Load arithmetic and the sampling pass, on a scripted process world.
#include <gtest/gtest.h>

#include "fake_process_source.h"
#include "sampling.h"

namespace kelvane {
namespace {

using test::FakeProcessSource;

constexpr std::uint32_t kIntervalMs = 100;  // the timer's interval in the scripted passes

TEST(Sampling, CalcLoadWorkedExamples)
{
    struct Case {
        std::uint32_t curKernel, prevKernel, curUser, prevUser, curTick, prevTick, expected;
        const char* why;
    };
    const Case cases[] = {
        {0, 0, 405, 0, 500, 0, 81, "81 ms of 100 per cent over 500 ms"},
        {20, 10, 90, 50, 1050, 1000, 100, "user and kernel time add up"},
        {0, 0, 1000, 0, 1000, 0, 100, "one busy processor"},
        {0, 0, 2000, 0, 1000, 0, 200, "two busy processors"},
        {0, 0, 0, 0, 1000, 0, 0, "idle"},
        {0, 0, 79, 0, 99, 0, 79, "quotient truncated (79.79)"},
        {0, 0, 50, 0, 30, 0xFFFFFFF0u, 108, "tick counter wrapped: 46 ms elapsed"},
        {0, 0, 9, 0xFFFFFFFBu, 1010, 1000, 140, "user ms counter wrapped: 14 ms used"},
        {0, 0, 50, 0, 1000, 1000, 0, "no elapsed time reads as idle, no fault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(CalcLoad(c.curKernel, c.prevKernel, c.curUser, c.prevUser, c.curTick, c.prevTick),
                  c.expected);
    }
}

TEST(Sampling, FileTimeToMsTruncatesAndWrapsAt32Bits)
{
    EXPECT_EQ(FileTimeToMs(0), 0u);
    EXPECT_EQ(FileTimeToMs(9999), 0u);
    EXPECT_EQ(FileTimeToMs(10000), 1u);
    EXPECT_EQ(FileTimeToMs((std::uint64_t{1} << 32) * 10000u + 70000u), 7u);
}

TEST(Sampling, LoadOfEightyOneIsListedAndEightyIsNot)
{
    EXPECT_TRUE(isOverLimit(81));
    EXPECT_FALSE(isOverLimit(80));
    EXPECT_FALSE(isOverLimit(0xFFFFFFFFu)) << "a huge unsigned load reads as negative";
    EXPECT_EQ(overLimitLine(81, "calc.exe"), "81 %: calc.exe");
    EXPECT_EQ(overLimitLine(93, " a b "), "93 %:  a b ");
}

struct SampledWorld : ::testing::Test {
    FakeProcessSource world;
    SamplingScratch scratch;
    TCPULOADS table;

    void build() { table = buildTable(world); }
    void tick(std::uint32_t ms) { world.advanceMs(ms); samplePass(table, world, scratch, kIntervalMs); }
};

TEST_F(SampledWorld, FirstTickMeasuresTheFirstIntervalNotTheWholeLifetime)
{
    world.add(7, "old", 500000);  // 500 s of CPU before we started
    build();
    world.addCpuMs(7, 10);
    tick(100);
    EXPECT_EQ(loadPercent(table.at(0), kIntervalMs), 10u);
}

TEST_F(SampledWorld, TwoBusyProcessorsReadAsTwoHundred)
{
    world.add(41, "spin");
    build();
    world.addCpuMs(41, 2000);
    tick(1000);
    EXPECT_EQ(loadPercent(table.at(0), kIntervalMs), 200u);
}

TEST_F(SampledWorld, EveryListedProcessIsARowInListOrderIncludingTheFirst)
{
    world.add(1, "init");
    world.add(30, "b");
    world.add(20, "a");
    build();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].PID, 1u);
    EXPECT_EQ(table[0].ExeName, "init");
    EXPECT_EQ(table[2].PID, 30u);
    world.addCpuMs(1, 90);
    tick(100);
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 90u);
}

TEST_F(SampledWorld, ProcessThatCannotBeReadIsNeverOverTheLimit)
{
    world.add(5, "secret");
    world.refuse(5);
    build();
    for (int i = 0; i < 3; ++i) {
        world.addCpuMs(5, 100);
        tick(100);
        EXPECT_EQ(loadPercent(table[0], kIntervalMs), 0u);
    }
}

TEST_F(SampledWorld, ProcessReadableAgainDoesNotCountMissedTicksAgainstOneInterval)
{
    world.add(5, "flaky");
    build();
    world.refuse(5);
    world.addCpuMs(5, 300);
    tick(100);
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 0u);
    world.refuse(5, false);
    world.addCpuMs(5, 100);
    tick(100);
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 0u) << "only one real reading so far";
    world.addCpuMs(5, 50);
    tick(100);
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 50u);
}

TEST_F(SampledWorld, EndedProcessWhosePidWasReusedReadsAsIdle)
{
    for (const bool identityInRead : {false, true}) {
        SCOPED_TRACE(identityInRead ? "identity checked in the read" : "identity checked after the pass");
        FakeProcessSource local;
        local.identityInRead = identityInRead;
        local.add(9, "victim", 10);
        TCPULOADS rows = buildTable(local);
        local.vanish(9);
        local.reusePid(9, "newcomer", 5000);  // higher total than the old one: would look busy
        for (int i = 0; i < 3; ++i) {
            local.advanceMs(100);
            local.addCpuMs(9, 100);
            samplePass(rows, local, scratch, kIntervalMs);
            EXPECT_EQ(loadPercent(rows[0], kIntervalMs), 0u);
        }
        EXPECT_EQ(rows[0].ExeName, "victim");
    }
}

TEST_F(SampledWorld, CpuTotalThatWentDownReadsAsIdle)
{
    TCPULOAD row;
    row.PrevValid = row.CurValid = true;
    row.PrevTotal100ns = 5'000'000;
    row.CurTotal100ns = 4'000'000;
    row.PrevUserMs = 500;
    row.CurUserMs = 400;
    row.PrevTick = 1000;
    row.CurTick = 1100;
    EXPECT_EQ(loadPercent(row, kIntervalMs), 0u);
}

TEST_F(SampledWorld, MillisecondCountersThatWrapStillGiveTheTrueLoad)
{
    // Full-width totals decide "went down"; the 32-bit ms fields may wrap in between.
    world.add(3, "ancient");
    world.addCpu100ns(3, (std::uint64_t{1} << 32) * 10000u - 20 * 10000u);  // 20 ms before the wrap
    build();
    world.addCpuMs(3, 90);
    tick(100);
    EXPECT_LT(table[0].CurUserMs, table[0].PrevUserMs);
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 90u);
}

TEST_F(SampledWorld, TickCounterWrapBetweenSamplesGivesTheTrueElapsedTime)
{
    world.setTick(0xFFFFFFFFu - 49);
    world.add(4, "busy");
    build();
    world.addCpuMs(4, 90);
    tick(100);
    EXPECT_EQ(table[0].CurTick, 50u);
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 90u);
}

TEST_F(SampledWorld, LoadIsTakenFromFineTotalsOverFineElapsedTime)
{
    struct Case {
        std::uint64_t elapsed100ns, cpu100ns;
        std::uint32_t intervalMs, expected;
        const char* why;
    };
    const Case cases[] = {
        {500'000, 425'000, 50, 85, "85 % over 50 ms"},
        {205'000, 199'000, 20, 97, "sub-millisecond parts count: 19.9 ms over 20.5 ms"},
        {10'000, 10'000, 50, 0, "1 ms of CPU over 1 ms: too close to measure"},
        {10'000, 10'000, 0, 100, "no timer interval sets no minimum"},
        {250'000, 250'000, 50, 100, "half the interval is measured"},
        {249'999, 249'999, 50, 0, "just under half is not"},
        {1'000'000, 2'000'000, 100, 200, "two busy processors"},
        {10'000'000, 1'000'000'000'000'000, 1000, 0xFFFFFFFFu, "beyond 32 bits reads as the largest load"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TCPULOAD row;
        row.PrevValid = row.CurValid = true;
        row.PrevClock100ns = 123'456'789;
        row.CurClock100ns = row.PrevClock100ns + c.elapsed100ns;
        row.PrevTotal100ns = 777;
        row.CurTotal100ns = 777 + c.cpu100ns;
        EXPECT_EQ(loadPercent(row, c.intervalMs), c.expected);
    }
}

TEST_F(SampledWorld, ReadingHeldUpBetweenItsClockReadsIsTakenAgain)
{
    // A process at 10 %; the sampler stops for 3 s right after it read the clock for the row.
    world.add(6, "modest");
    build();
    bool holdUp = false;
    world.onClockRead = [this, &holdUp] {
        if (!holdUp)
            return;
        holdUp = false;
        world.advanceMs(3000);
        world.addCpuMs(6, 300);
    };
    const auto tenPercent = [this] {
        world.addCpuMs(6, 10);
        tick(100);
    };
    tenPercent();
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 10u);
    holdUp = true;
    tenPercent();
    EXPECT_TRUE(table[0].CurValid) << "taken again after the hold-up";
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 10u) << "310 ms of CPU over 3.1 s, not 310 %";
    tenPercent();
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 10u);
}

TEST_F(SampledWorld, ReadingHeldUpAtEveryAttemptIsNotAReading)
{
    world.add(6, "modest");
    build();
    bool holdUps = false;
    world.onClockRead = [this, &holdUps] {
        // Every bracket stretched: the clock jumps between its two reads of each attempt.
        if (!holdUps)
            return;
        world.advance100ns(kMaxBracket100ns + 1);
        world.addCpuMs(6, 30);
    };
    const auto tenPercent = [this] {
        world.addCpuMs(6, 10);
        tick(100);
    };
    tenPercent();
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 10u);
    holdUps = true;
    tenPercent();
    EXPECT_FALSE(table[0].CurValid);
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 0u);
    holdUps = false;
    tenPercent();
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 0u) << "one real reading since";
    tenPercent();
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 10u);
}

TEST_F(SampledWorld, HoldUpJustWithinTheBracketBoundStillReads)
{
    world.add(6, "modest");
    build();
    world.onClockRead = [this] { world.advance100ns(kMaxBracket100ns / 2); };
    world.addCpuMs(6, 10);
    tick(100);
    EXPECT_TRUE(table[0].CurValid);
    EXPECT_GT(loadPercent(table[0], kIntervalMs), 0u);
}

}  // namespace
}  // namespace kelvane
