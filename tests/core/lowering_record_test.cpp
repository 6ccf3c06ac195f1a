// The undo record of a lowered process: its text both ways, every way a record can be broken,
// and which thread gets what back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lowering_record.h"

namespace kelvane {
namespace {

using Outcome = platform::RestoreResult::Outcome;

// Linux's numbers, as the backend writes them: SCHED_OTHER 0, SCHED_BATCH 3, SCHED_IDLE 5.
constexpr int kOther = 0;
// These are the policy numbers as the record stores them. kResetOnFork is a flag ORed into a
// policy, so kOther | kResetOnFork is written as 1073741824.
constexpr int kBatch = 3;
constexpr int kIdle = 5;
constexpr int kResetOnFork = 0x40000000;

// The identity is {pid 4711, start 123456789}. Each thread entry holds its id, then the policy, a
// third value and the nice before lowering, then the policy and nice that lowering set. Each nice
// here is the same before and after, so lowering changed none.
LoweringRecord sampleRecord()
{
    return LoweringRecord{
        {4711, 123456789},
        "batch jobs",
        {
            {4711, kOther, 0, 0, kIdle, 0},
            {4712, kBatch, 0, 5, kIdle, 5},
            {4713, kOther | kResetOnFork, 0, -3, kIdle, -3},
        },
    };
}

// Serialising and then parsing must give an equal record. The odd record adds a label with
// backslash, newline, DEL, a control byte and UTF-8, plus the largest 64-bit start time and thread
// id. Policies 32 and 64 show that values beyond Linux's also survive.
TEST(LoweringRecord, TextReadsBackAsTheSameRecord)
{
    LoweringRecord odd = sampleRecord();
    odd.label = "a\\b\nc\x7f\x01 d\xc3\xa9";  // escapes, control bytes, UTF-8
    odd.identity.startTime = 18446744073709551615u;
    odd.threads.push_back({18446744073709551615u, 32, 0, 0, 64, 0});  // Windows' classes fit too
    for (const LoweringRecord& record : {sampleRecord(), odd}) {
        const std::string text = serialiseLoweringRecord(record);
        SCOPED_TRACE(text);
        std::string why;
        const auto back = parseLoweringRecord(text, &why);
        ASSERT_TRUE(back) << why;
        EXPECT_EQ(*back, record);
    }
}

// The layout is a versioned header, then pid, start and label, then one six-number thread line per
// thread in record order, then end, each line ended by a newline.
TEST(LoweringRecord, TheTextIsOneFieldALine)
{
    EXPECT_EQ(serialiseLoweringRecord(sampleRecord()),
              "kelvane lowered 1\n"
              "pid 4711\n"
              "start 123456789\n"
              "label batch jobs\n"
              "thread 4711 0 0 0 5 0\n"
              "thread 4712 3 0 5 5 5\n"
              "thread 4713 1073741824 0 -3 5 -3\n"
              "end\n");
}

TEST(LoweringRecord, BrokenRecordsAreRefusedWithTheirLine)
{
    const std::string head = "kelvane lowered 1\npid 4711\nstart 99\nlabel x\n";
    struct Case {
        std::string text;
        std::string why;  // what the reason contains
    };
    const Case cases[] = {
        {"", "cut short"},
        {head + "thread 4711 0 0 0 5 0\nend", "cut short"},
        {head + "thread 4711 0 0 0 5 0\n", "line 6 is neither"},
        {"kelvane lowered 2\npid 1\nstart 1\nlabel x\nthread 1 0 0 0 5 0\nend\n", "line 1"},
        {"kelvane lowered 1\npid 0\nstart 1\nlabel x\nthread 1 0 0 0 5 0\nend\n", "line 2"},
        {"kelvane lowered 1\npid -4\nstart 1\nlabel x\nthread 1 0 0 0 5 0\nend\n", "line 2"},
        {"kelvane lowered 1\npid +4\nstart 1\nlabel x\nthread 1 0 0 0 5 0\nend\n", "line 2"},
        {"kelvane lowered 1\npid 4294967296\nstart 1\nlabel x\nthread 1 0 0 0 5 0\nend\n", "line 2"},
        {"kelvane lowered 1\npid 4\nstart\nlabel x\nthread 1 0 0 0 5 0\nend\n", "line 3"},
        {"kelvane lowered 1\npid 4\nstart 1x\nlabel x\nthread 1 0 0 0 5 0\nend\n", "line 3"},
        {"kelvane lowered 1\npid 4\nstart 1\nthread 1 0 0 0 5 0\nend\n", "line 4"},
        {"kelvane lowered 1\npid 4\n", "cut short after line 2"},
        {"kelvane lowered 1\npid 4\nstart 1\nlabel a\\x4\nthread 1 0 0 0 5 0\nend\n", "escape"},
        {"kelvane lowered 1\npid 4\nstart 1\nlabel a\\y41\nthread 1 0 0 0 5 0\nend\n", "escape"},
        {"kelvane lowered 1\npid 4\nstart 1\nlabel a\\xg1\nthread 1 0 0 0 5 0\nend\n", "escape"},
        {head + "end\n", "no thread"},
        {head + "thread 4711 0 0 0 5\nend\n", "line 5 is not a thread"},
        {head + "thread 4711 0 0 0 5 0 7\nend\n", "line 5 is not a thread"},
        {head + "thread 4711  0 0 5 0 0\nend\n", "line 5 is not a thread"},
        {head + "thread 4711 0 0 0 5 0 \nend\n", "line 5 is not a thread"},
        {head + "thread 4711 0 0 99999999999 5 0\nend\n", "line 5 is not a thread"},
        {head + "threads 4711 0 0 0 5 0\nend\n", "line 5 is not a thread"},
        {head + "thread 4711 0 0 0 5 0\nthread 4711 0 0 0 5 0\nend\n", "lists thread 4711 again"},
        {head + "thread 4711 0 0 0 5 0\nnice 3\nend\n", "line 6 is neither"},
        {head + "thread 4711 0 0 0 5 0\nend\nend\n", "after \"end\""},
        {head + "thread 4711 0 0 0 5 0\r\nend\n", "line 5 is not a thread"},
        {std::string(kMaxLoweringRecordBytes + 1, 'x'), "longer than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 200));
        std::string why;
        EXPECT_FALSE(parseLoweringRecord(c.text, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // The same head with one good thread and a closing end parses, so each failure above comes
    // from what its row changed.
    EXPECT_TRUE(parseLoweringRecord(head + "thread 4711 0 0 0 5 0\nend\n"));
}

// A name is exactly <pid>-<start>.lowered in plain decimal, and start 0 is allowed. A leading
// zero, a sign, a missing or extra part, a temporary or hidden name, another letter case or a path
// prefix are each refused.
TEST(LoweringRecord, FileNamesAreThePidAndTheStartAndNothingElse)
{
    EXPECT_EQ(loweringRecordName({4711, 99}), "4711-99.lowered");
    for (const char* name : {"4711-99.lowered", "1-0.lowered"})
        EXPECT_TRUE(isLoweringRecordName(name)) << name;
    for (const char* name : {"4711-99.lowered.tmp", ".4711-99.lowered", "4711.lowered", "-99.lowered",
                             "04711-99.lowered", "4711-+99.lowered", "4711-99-1.lowered", "a-1.lowered",
                             "4711-99.Lowered", "../4711-99.lowered", "4711-99"})
        EXPECT_FALSE(isLoweringRecordName(name)) << name;
}

// A listed thread still at the lowered values gets its recorded policy back. Its nice comes back
// only where lowering changed it, so 4711's step has none. A listed thread with a different nice
// counts as changed elsewhere and is left alone; a missing one counts as gone. A new thread at the
// lowered policy takes the main thread's values and is flagged as born while lowered; one at
// another policy is not counted.
TEST(LoweringRecord, OnlyWhatStillHoldsKelvanesValuesIsGivenBack)
{
    const LoweringRecord record = sampleRecord();
    const std::vector<ThreadState> now = {
        {4711, kIdle, 0},   // as Kelvane left it
        {4712, kIdle, 10},  // reniced by an administrator meanwhile
        // 4713 has ended
        {4714, kIdle, 0},   // born while lowered: inherited SCHED_IDLE
        {4715, kOther, 2},  // born while lowered, but set by the process itself: not ours
    };
    const RestorePlan plan = planRestore(record, now);
    const std::vector<RestoreStep> expected = {
        {4711, kOther, 0, std::nullopt, false},
        {4714, kOther, 0, std::nullopt, true},
    };
    EXPECT_EQ(plan.steps, expected);
    EXPECT_EQ(plan.changedElsewhere, 1u);
    EXPECT_EQ(plan.gone, 1u);
}

// 4711 moved from idle to batch, so it is left alone and counted. 4712 and 4713 still hold idle
// with an unchanged nice, so each gets its recorded policy back, reset-on-fork flag included, and
// no nice.
TEST(LoweringRecord, APolicyChangedMeanwhileIsLeftAlone)
{
    const LoweringRecord record = sampleRecord();
    const std::vector<ThreadState> now = {{4711, kBatch, 0}, {4712, kIdle, 5}, {4713, kIdle, -3}};
    const RestorePlan plan = planRestore(record, now);
    const std::vector<RestoreStep> expected = {
        {4712, kBatch, 0, std::nullopt, false},
        {4713, kOther | kResetOnFork, 0, std::nullopt, false},
    };
    EXPECT_EQ(plan.steps, expected);
    EXPECT_EQ(plan.changedElsewhere, 1u);
    EXPECT_EQ(plan.gone, 0u);
}

// The main thread is the one whose id is the pid, 100, not the first listed. 102, new at nice 19,
// takes 100's batch and nice 4; 103, at nice 12, gets only the policy.
TEST(LoweringRecord, ANiceThatKelvaneSetIsGivenBackAndNewThreadsFollowTheMainThread)
{
    // A record where the main thread is not listed first, and lowering also set the nice value.
    const LoweringRecord record{{100, 1}, "", {{101, kOther, 0, 7, kIdle, 19}, {100, kBatch, 0, 4, kIdle, 19}}};
    const std::vector<ThreadState> now = {{100, kIdle, 19}, {101, kIdle, 19}, {102, kIdle, 19}, {103, kIdle, 12}};
    const std::vector<RestoreStep> expected = {
        {100, kBatch, 0, 4, false},
        {101, kOther, 0, 7, false},
        {102, kBatch, 0, 4, true},
        {103, kBatch, 0, std::nullopt, true},  // its nice was changed: only the policy
    };
    EXPECT_EQ(planRestore(record, now).steps, expected);
}

TEST(LoweringRecord, AProcessWithNoThreadsLeftHasAllGone)
{
    // With no threads now, nothing is planned and all three listed threads count as gone.
    const RestorePlan plan = planRestore(sampleRecord(), {});
    EXPECT_TRUE(plan.steps.empty());
    EXPECT_EQ(plan.gone, 3u);
}

// One result object is reused, and each row sets every field the line uses. One thread is singular
// and other counts plural, and a zero count leaves its clause out. Only SetAside and Failed are
// failures; their lines name the record path, SetAside's in place of the process.
TEST(LoweringRecord, EachOutcomeHasItsLine)
{
    platform::RestoreResult result;
    result.identity = {4711, 99};
    result.label = "batch";
    result.recordPath = "/run/kelvane/4711-99.lowered";
    struct Case {
        Outcome outcome;
        std::size_t restored, born, changed, gone;
        std::string problem;
        std::string line;
        bool failed;
    };
    const Case cases[] = {
        {Outcome::Restored, 8, 4, 0, 0, "", "process 4711 (rule batch): gave back 8 threads (4 born while lowered, "
                                            "given the main thread's)", false},
        {Outcome::Restored, 1, 0, 1, 2, "", "process 4711 (rule batch): gave back 1 thread; left alone 1 thread "
                                            "changed by someone else; 2 threads have ended", false},
        {Outcome::ProcessEnded, 0, 0, 0, 0, "", "process 4711 (rule batch): has ended; record dropped", false},
        {Outcome::PidReused, 0, 0, 0, 0, "",
         "process 4711 (rule batch): the pid now names another process, left untouched; record dropped", false},
        {Outcome::SetAside, 0, 0, 0, 0, "a symbolic link",
         "/run/kelvane/4711-99.lowered: set aside, not read: a symbolic link", true},
        {Outcome::Failed, 0, 0, 0, 0, "thread 4712: Operation not permitted",
         "process 4711 (rule batch): could not give back (/run/kelvane/4711-99.lowered): thread 4712: Operation "
         "not permitted", true},
    };
    for (const Case& c : cases) {
        result.outcome = c.outcome;
        result.restored = c.restored;
        result.bornWhileLowered = c.born;
        result.changedElsewhere = c.changed;
        result.gone = c.gone;
        result.problem = c.problem;
        EXPECT_EQ(describeRestore(result), c.line);
        EXPECT_EQ(restoreFailed(result), c.failed) << c.line;
    }
}

}  // namespace
}  // namespace kelvane
