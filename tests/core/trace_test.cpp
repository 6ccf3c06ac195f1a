// The verbose trace's words for each event; a process name from outside stays one plain line.
#include <gtest/gtest.h>

#include "outputs/trace.h"

namespace kelvane {
namespace {

using outputs::Trace;

// The JudgedLine fields run: pass, line, name, load text, a fifth number no text here shows,
// watched, hit, hit limit and cycles left. The printed text comes from the line field, as the last
// case with an empty name shows.
TEST(Trace, LinesSayWhatWasJudgedAndWhatIsLeft)
{
    struct Case {
        JudgedLine judged;
        const char* text;
    };
    // Negative cycles left print as 0, and one cycle is singular. A line feed becomes \x0A, so a
    // forged second line stays on this one, and a backslash is doubled.
    const Case cases[] = {
        {{2, "90 %: bash", "bash", "90", 10, false, 0, 2, 2}, "pass 2: 90 %: bash, not watched, 2 cycles left"},
        {{2, "90 %: burn", "burn", "90", 20, true, 1, 2, 1}, "pass 2: 90 %: burn, watched, hit 1 of 2, 1 cycle left"},
        {{9, "81 %: x", "x", "81", 3, true, 7, 5, -4}, "pass 9: 81 %: x, watched, hit 7 of 5, 0 cycles left"},
        {{1, "95 %: a\n<0>forged", "a\n<0>forged", "95", 4, false, 0, 5, 3},
         "pass 1: 95 %: a\\x0A<0>forged, not watched, 3 cycles left"},
        {{1, "95 %: \x1B]0;title\x07\\", "", "95", 4, false, 0, 5, 3},
         "pass 1: 95 %: \\x1B]0;title\\x07\\\\, not watched, 3 cycles left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Trace::lineText(c.judged), c.text);
    }
}

TEST(Trace, EmptyPassAndSummaryCountInWords)
{
    // A pass with nothing over the limit counts cycles in words: 9 gives "cycles" and 1 gives
    // "cycle". The summary does the same for passes, hits and kills, with 0 taking the plural.
    EXPECT_EQ(Trace::emptyPassText(PassDone{1, 0, 0, 9}), "pass 1: nothing over the limit, 9 cycles left");
    EXPECT_EQ(Trace::emptyPassText(PassDone{10, 0, 0, 1}), "pass 10: nothing over the limit, 1 cycle left");
    EXPECT_EQ(Trace::summaryText(RunEnded{1, 1, 1}), "1 pass, 1 hit, 1 kill");
    EXPECT_EQ(Trace::summaryText(RunEnded{0, 2, 0}), "0 passes, 2 hits, 0 kills");
}

// A lowering that did not help says what the process still takes, and how long work waited.
TEST(Trace, AnIneffectiveLoweringSaysTheLimitAndTheWait)
{
    Trace trace;
    PolicyActed acted;
    acted.kind = PolicyActed::Kind::Ineffective;
    acted.rule = "batch";
    acted.pid = 42;
    // The name's trailing line feed is printed as \x0A, keeping the message on one line.
    acted.name = "crunch\n";
    acted.limitPercent = 80;
    // Printed to one decimal, so 37.46 becomes 37.5.
    acted.waitingPercent = 37.46;
    // policyActed writes to standard error, so the capture starts before the call.
    testing::internal::CaptureStderr();
    trace.policyActed(acted);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Kelvane: rule 'batch', 'crunch\\x0A' (pid 42): lowered, still over 80 % while other work waits "
              "37.5 % of the time; the steps go on\n");
}

TEST(Trace, KillResultsSayWhatBecameOfTheProcessAndByWhichRule)
{
    struct Case {
        const char* rule;
        KillResult::Kind kind;
        std::uint64_t deadlineMs;
        const char* text;
    };
    // An empty rule is named 'check' and any other as rule 'NAME'. The deadline's milliseconds
    // print as seconds: 10000 as "10 s" and 5550 as "5.6 s".
    const Case cases[] = {
        {"", KillResult::Kind::Ended, 10'000, "kill of 'hog\\x0A' (pid 42) by 'check': ended within 10 s of its kill command's start"},
        {"batch", KillResult::Kind::Survived, 5'550,
         "kill of 'hog\\x0A' (pid 42) by rule 'batch': survived, still running 5.6 s after its kill command started"},
    };
    const platform::ProcessFacts facts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        platform::KillTarget target;
        target.pid = 42;
        target.rule = c.rule;
        // The same pid and name serve each case; only the rule, the kind and the deadline change.
        EXPECT_EQ(Trace::killResultText(KillResult{target, facts, "hog\n", "k", 3, c.kind, c.deadlineMs}), c.text);
    }
}

}  // namespace
}  // namespace kelvane
