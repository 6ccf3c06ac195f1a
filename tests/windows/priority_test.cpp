// Lowering a real Windows process to IDLE_PRIORITY_CLASS and giving it back from its record:
// its own earlier class, a class someone set meanwhile, an ended process, a pid that names
// another process.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "lowering_record.h"
#include "platform.h"
#include "temp_dir.h"
#include "windows_test_support.h"

namespace kelvane::platform {
namespace {

using Outcome = RestoreResult::Outcome;

// A sleeping test child that is started when the Sleeper is made. On destruction it is terminated
// and waited for, up to 10 s, so it is gone before the next step.
struct Sleeper {
    test::Child child = test::startChild(test::commandLine(KELVANE_TEST_CHILD, "sleep 60000"));
    ~Sleeper()
    {
        // A failed start leaves no handle, so there is nothing to end.
        if (child.process) {
            ::TerminateProcess(child.process.get(), 1);
            ::WaitForSingleObject(child.process.get(), 10000);
        }
    }
    // GetPriorityClass gives 0 on failure, which never equals a real class.
    DWORD priorityClass() const { return ::GetPriorityClass(child.process.get()); }
};

TEST(WindowsPriority, LoweredToIdleAndGivenBackItsOwnClass)
{
    test::TempDir temp;
    const std::string dir = temp.file("run");
    Sleeper sleeper;
    ASSERT_TRUE(sleeper.child.process);
    // The child starts at below normal, so a restore to "its own class" differs from the default
    // NORMAL class.
    ASSERT_TRUE(::SetPriorityClass(sleeper.child.process.get(), BELOW_NORMAL_PRIORITY_CLASS));
    const auto identity = processIdentity(sleeper.child.pid);
    ASSERT_TRUE(identity);

    // An empty string is success; anything else is the problem text.
    ASSERT_EQ(lowerProcess(*identity, dir, "hog"), "");
    EXPECT_EQ(sleeper.priorityClass(), static_cast<DWORD>(IDLE_PRIORITY_CLASS));
    const std::string record = dir + "\\" + loweringRecordName(*identity);
    EXPECT_TRUE(std::filesystem::exists(record));
    // A second lowering of the same identity is refused with a message while the record stays.
    EXPECT_NE(lowerProcess(*identity, dir, "hog").find("is lowered already"), std::string::npos);

    // This gives back every record in dir, one result per record.
    const auto results = releaseAll(dir);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, Outcome::Restored) << results[0].problem;
    EXPECT_EQ(results[0].restored, 1u);
    EXPECT_EQ(sleeper.priorityClass(), static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(WindowsPriority, AClassSetMeanwhileIsLeftAlone)
{
    test::TempDir temp;
    const std::string dir = temp.file("run");
    Sleeper sleeper;
    const auto identity = processIdentity(sleeper.child.pid);
    ASSERT_TRUE(identity);
    ASSERT_EQ(lowerProcess(*identity, dir, "hog"), "");
    // The class changes after the lowering, so restoring must not overwrite it: the count goes to
    // changedElsewhere instead of restored.
    ASSERT_TRUE(::SetPriorityClass(sleeper.child.process.get(), ABOVE_NORMAL_PRIORITY_CLASS));
    const RestoreResult result = restoreProcess(*identity, dir, "");
    EXPECT_EQ(result.outcome, Outcome::Restored) << result.problem;
    EXPECT_EQ(result.restored, 0u);
    EXPECT_EQ(result.changedElsewhere, 1u);
    EXPECT_EQ(sleeper.priorityClass(), static_cast<DWORD>(ABOVE_NORMAL_PRIORITY_CLASS));
}

TEST(WindowsPriority, EndedProcessesAndOtherProcessesAreNotTouched)
{
    test::TempDir temp;
    const std::string dir = temp.file("run");
    // The identity and the record are taken while gone runs; leaving the block ends the process,
    // leaving a record of an ended process.
    ProcessIdentity ended;
    {
        Sleeper gone;
        ended = *processIdentity(gone.child.pid);
        ASSERT_EQ(lowerProcess(ended, dir, "gone"), "");
    }
    // A record of an earlier process with the pid of a living one.
    Sleeper sleeper;
    // The class is set to IDLE so that a wrongful give-back to HIGH_PRIORITY_CLASS from the
    // hand-made record would show.
    ASSERT_TRUE(::SetPriorityClass(sleeper.child.process.get(), IDLE_PRIORITY_CLASS));
    ProcessIdentity earlier = *processIdentity(sleeper.child.pid);
    // Same pid but an earlier start time, so the record names a process that the living one merely
    // reuses the pid of.
    earlier.startTime -= 1;
    const LoweringRecord record{earlier, "old", {{0, static_cast<int>(HIGH_PRIORITY_CLASS), 0, 0,
                                                  static_cast<int>(IDLE_PRIORITY_CLASS), 0}}};
    temp.write("run\\" + loweringRecordName(earlier), serialiseLoweringRecord(record));

    const auto results = releaseAll(dir);
    // There are two records and they come back in no fixed order, so each result is matched by its
    // identity.
    ASSERT_EQ(results.size(), 2u);
    for (const RestoreResult& result : results)
        EXPECT_EQ(result.outcome, result.identity == ended ? Outcome::ProcessEnded : Outcome::PidReused)
            << result.recordPath;
    EXPECT_EQ(sleeper.priorityClass(), static_cast<DWORD>(IDLE_PRIORITY_CLASS));
    // Both records are removed, although neither gave anything back.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A killed process held by a handle that waits: whether it has ended is known without waiting,
// and a pid whose start time is not the judged process's is held as ended (it is gone).
TEST(WindowsWatchedKill, TellsWithoutWaitingWhetherItsProcessHasEnded)
{
    Sleeper sleeper;
    ASSERT_TRUE(sleeper.child.process);
    const auto identity = processIdentity(sleeper.child.pid);
    ASSERT_TRUE(identity);
    KillTarget target;
    target.pid = identity->pid;
    target.startTime = identity->startTime;
    // The holder is asked repeatedly and never blocks.
    const auto held = watchKill(target);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->ended());
    ASSERT_TRUE(::TerminateProcess(sleeper.child.process.get(), 1));
    // Waiting until the process has really ended before asking keeps the check from racing the
    // termination.
    ASSERT_EQ(::WaitForSingleObject(sleeper.child.process.get(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(held->ended());

    Sleeper later;
    ASSERT_TRUE(later.child.process);
    const auto laterIdentity = processIdentity(later.child.pid);
    ASSERT_TRUE(laterIdentity);
    target.pid = laterIdentity->pid;
    // One unit off the real start time makes the running process count as another one.
    target.startTime = laterIdentity->startTime + 1;
    const auto other = watchKill(target);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->ended()) << "a running process of another start time is not the judged one";
    // A default KillTarget, with no pid, gets no holder at all.
    EXPECT_EQ(watchKill(KillTarget{}), nullptr);
}

}  // namespace
}  // namespace kelvane::platform
