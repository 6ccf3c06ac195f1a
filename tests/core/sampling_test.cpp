// Load arithmetic and the sampling pass, on a scripted process world.
#include <gtest/gtest.h>

#include "fake_process_source.h"
#include "sampling.h"

namespace kelvane {
namespace {

using test::FakeProcessSource;

constexpr std::uint32_t kIntervalMs = 100;  // the timer's interval in the scripted passes

// All times and CPU totals are in 100-ns units; CalcLoad gives CPU time as a percentage of elapsed
// time, truncated, and 100 means one busy processor.
TEST(Sampling, CalcLoadWorkedExamples)
{
    // 1 ms is 10,000 units of 100 ns.
    constexpr std::uint64_t ms = 10'000;  // 100-ns units in a millisecond
    constexpr std::uint64_t kBig = std::uint64_t{1} << 40;
    struct Case {
        std::uint64_t curTotal, prevTotal, curClock, prevClock;
        std::uint32_t intervalMs, expected;
        const char* why;
    };
    // Worked numbers: 4,050,000 × 100 / 5,000,000 = 81; 7979 × 100 / 10,000 = 79.79, which
    // truncates to 79; with an interval of 100 ms, samples must be at least 50 ms apart, and an
    // interval of 0 sets no minimum.
    const Case cases[] = {
        {405 * ms, 0, 500 * ms, 0, 500, 81, "405 ms of CPU over 500 ms"},
        {1000 * ms, 0, 1000 * ms, 0, 1000, 100, "one busy processor"},
        {2000 * ms, 0, 1000 * ms, 0, 1000, 200, "two busy processors"},
        {0, 0, 1000 * ms, 0, 1000, 0, "idle"},
        {7979, 0, 10'000, 0, 1, 79, "quotient truncated (79.79)"},
        {kBig + 90 * ms, kBig, kBig + 100 * ms, kBig, 100,  90,
         "totals and clock past 2^32 ms: full width, no wrap"},
        {1 * ms, 0, 1 * ms + 1, 0, 0, 99, "fine units: 1 ms of CPU over 1 ms and 100 ns is not 100"},
        {50 * ms, 0, 50 * ms, 50 * ms, 0, 0, "no elapsed time reads as idle, no fault"},
        {4 * ms, 5 * ms, 1100 * ms, 1000 * ms, 100, 0, "CPU total went down: a newer process"},
        {5 * ms, 4 * ms, 1000 * ms, 1100 * ms, 100, 0, "clock went back"},
        {49 * ms, 0, 49 * ms, 0, 100, 0, "samples less than half the interval apart"},
        {50 * ms, 0, 50 * ms, 0, 100, 100, "samples exactly half the interval apart"},
        {~std::uint64_t{0}, 0, 1, 0, 0, 0xFFFFFFFFu, "a load past 32 bits reads as the largest"},
        {kBig << 10, 0, 1u << 20, 0, 0, 0xFFFFFFFFu, "so does a quotient of 2^30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The argument order is current total, previous total, current clock, previous clock, then
        // the timer interval.
        EXPECT_EQ(CalcLoad(c.curTotal, c.prevTotal, c.curClock, c.prevClock, c.intervalMs), c.expected);
    }
}

TEST(Sampling, LoadOfEightyOneIsListedAndEightyIsNot)
{
    // The limit is strict: 81 is over it and 80 is not.
    EXPECT_TRUE(isOverLimit(81));
    EXPECT_FALSE(isOverLimit(80));
    EXPECT_FALSE(isOverLimit(0xFFFFFFFFu)) << "a huge unsigned load reads as negative";
    // The line is the load, " %: ", then the name exactly as given, spaces included.
    EXPECT_EQ(overLimitLine(81, "calc.exe"), "81 %: calc.exe");
    EXPECT_EQ(overLimitLine(93, " a b "), "93 %:  a b ");
}

struct SampledWorld : ::testing::Test {
    FakeProcessSource world;
    SamplingScratch scratch;
    TCPULOADS table;

    // The table gets one row per process the source lists, and each row starts from a first
    // reading.
    void build() { table = buildTable(world); }
    // Each tick advances the scripted clock, then runs one sampling pass with the 100 ms interval.
    void tick(std::uint32_t ms) { world.advanceMs(ms); samplePass(table, world, scratch, kIntervalMs); }
};

TEST_F(SampledWorld, FirstTickMeasuresTheFirstIntervalNotTheWholeLifetime)
{
    world.add(7, "old", 500000);  // 500 s of CPU before we started
    build();
    world.addCpuMs(7, 10);
    tick(100);
    // The result is 10, not thousands: 10 ms over 100 ms, measured from the reading taken by
    // build, so the 500 s of earlier CPU time cancel out.
    EXPECT_EQ(loadPercent(table.at(0), kIntervalMs), 10u);
}

TEST_F(SampledWorld, TwoBusyProcessorsReadAsTwoHundred)
{
    world.add(41, "spin");
    build();
    world.addCpuMs(41, 2000);
    tick(1000);
    // 2000 ms of CPU over 1000 ms gives 200; there is no cap at 100.
    EXPECT_EQ(loadPercent(table.at(0), kIntervalMs), 200u);
}

TEST_F(SampledWorld, EveryListedProcessIsARowInListOrderIncludingTheFirst)
{
    world.add(1, "init");
    world.add(30, "b");
    world.add(20, "a");
    build();
    ASSERT_EQ(table.size(), 3u);
    // Rows follow the order the source lists its processes (1, 30, 20), not sorted by PID, and PID
    // 1 is not skipped.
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
        // Each pass adds 100 ms of CPU per 100 ms, yet a row that cannot be read never gets a
        // reading, so its load stays 0.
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
    // The refused pass leaves the row without a current reading, so the 300 ms spent while refused
    // are never measured.
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 0u);
    world.refuse(5, false);
    world.addCpuMs(5, 100);
    tick(100);
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 0u) << "only one real reading so far";
    world.addCpuMs(5, 50);
    tick(100);
    // Now there are two consecutive real readings: 50 ms over 100 ms gives 50.
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 50u);
}

TEST_F(SampledWorld, EndedProcessWhosePidWasReusedReadsAsIdle)
{
    // The identity check runs either inside the read or after the pass; both paths must give the
    // same result.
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
            // The reused PID's CPU time never counts toward the old row, whichever way the
            // identity is checked.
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
    row.PrevClock100ns = 10'000'000;
    row.CurClock100ns = 11'000'000;
    // The total fell from 5,000,000 to 4,000,000 over 1,000,000 units of clock, which reads as 0
    // rather than wrapping.
    EXPECT_EQ(loadPercent(row, kIntervalMs), 0u);
    row.PrevValid = false;
    row.CurTotal100ns = 6'000'000;
    EXPECT_EQ(loadPercent(row, kIntervalMs), 0u) << "no load without two real readings";
    row.PrevValid = true;
    // (6,000,000 − 5,000,000) × 100 / 1,000,000 = 100.
    EXPECT_EQ(loadPercent(row, kIntervalMs), 100u);
}

TEST_F(SampledWorld, CpuTotalsPastThirtyTwoBitMillisecondsStillGiveTheTrueLoad)
{
    world.add(3, "ancient");
    // The total sits 20 ms short of 2^32 ms, so the next 90 ms cross that boundary; the load still
    // comes out as 90.
    world.addCpu100ns(3, (std::uint64_t{1} << 32) * 10000u - 20 * 10000u);  // 20 ms before 2^32 ms
    build();
    world.addCpuMs(3, 90);
    tick(100);
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 90u);
}

TEST_F(SampledWorld, LoadIsTakenFromFineTotalsOverFineElapsedTime)
{
    struct Case {
        std::uint64_t elapsed100ns, cpu100ns;
        std::uint32_t intervalMs, expected;
        const char* why;
    };
    // Worked numbers: 425,000 / 500,000 gives 85; 199,000 × 100 / 205,000 = 97.07, which truncates
    // to 97; half of 50 ms is 250,000 units, so 10,000 and 249,999 elapsed give 0 while 250,000 is
    // measured; 10^18 × 100 / 10^7 is far past 32 bits and gives 0xFFFFFFFF.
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
        // The base values are arbitrary, since only the differences between readings enter the
        // load.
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
    // The hook runs at each clock read during a pass; while armed, it fires once, stalling 3 s and
    // adding 300 ms of CPU.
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
    // This arms a single hold-up for the next pass.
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
        // Each clock read pushes the clock one unit past kMaxBracket100ns, so every attempt's
        // bracket is too wide and none yields a reading.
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
    // When every attempt is stretched, the row is left with no current reading, and its load reads
    // as 0.
    EXPECT_FALSE(table[0].CurValid);
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 0u);
    holdUps = false;
    tenPercent();
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 0u) << "one real reading since";
    tenPercent();
    // Two real readings again give 10 ms over 100 ms, which is 10.
    EXPECT_EQ(loadPercent(table[0], kIntervalMs), 10u);
}

TEST_F(SampledWorld, HoldUpJustWithinTheBracketBoundStillReads)
{
    world.add(6, "modest");
    build();
    // Each clock read moves the clock by half the bound; unlike the previous test, the bracket
    // stays within kMaxBracket100ns and the reading stands.
    world.onClockRead = [this] { world.advance100ns(kMaxBracket100ns / 2); };
    world.addCpuMs(6, 10);
    tick(100);
    EXPECT_TRUE(table[0].CurValid);
    EXPECT_GT(loadPercent(table[0], kIntervalMs), 0u);
}

}  // namespace
}  // namespace kelvane
