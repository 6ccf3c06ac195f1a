// Lowering real processes to SCHED_IDLE and giving them back from the undo record: threads
// born while lowered, a lowering process killed on the spot, an administrator's renice, a
// target that ends, a pid that names another process, and records that must not be followed.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "lowering_record.h"
#include "platform.h"
#include "scheduling.h"
#include "temp_dir.h"

namespace kelvane::platform {
namespace {

using test::ChildProcess;
using test::TempDir;
using Outcome = RestoreResult::Outcome;

using test::allIdle;
using test::awaitThreads;
using test::Sched;
using test::schedulingOf;
using test::setScheduling;

// A child with `threads` sleeping threads that starts `more` on SIGUSR1, each thread given its
// own earlier values: the main thread nice 2, the others nice 3, 4, ... and every other one
// SCHED_BATCH.
struct Sleepers {
    ChildProcess child;
    // Values of every thread keyed by tid, read after setDistinctScheduling so that no two threads
    // share them; later checks compare against this map.
    std::map<pid_t, Sched> before;
    // Passed to lowerProcess and restoreProcess, and loweringRecordName derives the record's file
    // name from it.
    ProcessIdentity identity;

    Sleepers(int threads, int more)
        : child({KELVANE_TEST_HELPER, "threads", std::to_string(threads), std::to_string(more)})
    {
        // A failure is only recorded and construction goes on, so callers check before.size()
        // themselves.
        if (!awaitThreads(child.pid(), static_cast<std::size_t>(threads)))
            ADD_FAILURE() << "the child did not start its threads";
        test::setDistinctScheduling(child.pid());
        before = schedulingOf(child.pid());
        identity = *processIdentity(static_cast<std::uint32_t>(child.pid()));
    }
};

// Four sleeping threads are lowered, then four more are born while lowered, so restoreProcess must
// give back 8 threads: the 4 on record get their own earlier values, and the 4 newcomers get the
// main thread's.
TEST(Priority, ThreadsBornWhileLoweredAreIdleAndAllGetTheirOwnValuesBack)
{
    TempDir temp;
    const std::string dir = temp.file("run");
    Sleepers sleepers(4, 4);
    ASSERT_EQ(sleepers.before.size(), 4u);

    // lowerProcess returns an empty string on success and a message otherwise, as the refusals in
    // later tests show.
    ASSERT_EQ(lowerProcess(sleepers.identity, dir, "hog"), "");
    struct stat info{};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // Masking with 0777 keeps only the permission bits: the folder must be 0700 and the record
    // 0600.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "made private";
    const std::string record = dir + "/" + loweringRecordName(sleepers.identity);
    ASSERT_EQ(::stat(record.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(allIdle(schedulingOf(sleepers.child.pid())));

    ::kill(sleepers.child.pid(), SIGUSR1);
    ASSERT_TRUE(awaitThreads(sleepers.child.pid(), 8));
    const auto during = schedulingOf(sleepers.child.pid());
    // On Linux a new thread takes the scheduling of the thread that creates it, so these come up
    // SCHED_IDLE without being touched.
    EXPECT_TRUE(allIdle(during)) << "the new threads inherited SCHED_IDLE";

    const RestoreResult result = restoreProcess(sleepers.identity, dir, "load went down");
    EXPECT_EQ(result.outcome, Outcome::Restored) << result.problem;
    // 8 is the 4 on record plus the 4 born while lowered; none was changed elsewhere, so
    // changedElsewhere stays 0.
    EXPECT_EQ(result.restored, 8u);
    EXPECT_EQ(result.bornWhileLowered, 4u);
    EXPECT_EQ(result.changedElsewhere, 0u);
    EXPECT_EQ(result.label, "hog");
    EXPECT_EQ(result.reason, "load went down");
    const auto after = schedulingOf(sleepers.child.pid());
    for (const auto& [tid, sched] : after) {
        const auto earlier = sleepers.before.find(tid);
        // A tid missing from before was born while lowered, so its expected value is the main
        // thread's, whose tid equals the pid.
        const Sched expected = earlier != sleepers.before.end() ? earlier->second
                                                                 : sleepers.before.at(sleepers.child.pid());
        EXPECT_EQ(sched, expected) << "thread " << tid;
    }
    EXPECT_FALSE(std::filesystem::exists(record));
    // The successful restore removed the record, so a second restore finds nothing.
    EXPECT_EQ(restoreProcess(sleepers.identity, dir, "again").outcome, Outcome::NoRecord);
}

// A forked process lowers the sleepers and then SIGKILLs itself, so only the record on disk
// remains, and releaseAll must give everything back from it.
TEST(Priority, TheRecordOutlivesTheProcessThatLoweredAndASweepGivesItAllBack)
{
    TempDir temp;
    const std::string dir = temp.file("run");
    Sleepers sleepers(6, 0);
    // The forked copy leaves by SIGKILL or _exit, so it runs no destructor on its copy of
    // sleepers.
    const pid_t lowerer = ::fork();
    if (lowerer == 0) {
        // Killed on the spot once lowered: nothing of it runs after the lowering.
        if (lowerProcess(sleepers.identity, dir, "crash").empty())
            ::kill(::getpid(), SIGKILL);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(lowerer, &status, 0), lowerer);
    // _exit(3) runs only when lowering failed; that is a normal exit, and this check then fails.
    ASSERT_TRUE(WIFSIGNALED(status)) << "lowering failed in the child";
    EXPECT_TRUE(allIdle(schedulingOf(sleepers.child.pid())));

    // releaseAll gives one result per entry it finds in the folder; here there is one record.
    const auto results = releaseAll(dir);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, Outcome::Restored) << results[0].problem;
    EXPECT_EQ(results[0].restored, 6u);
    EXPECT_EQ(schedulingOf(sleepers.child.pid()), sleepers.before);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the record is gone";
}

// While lowered, one thread is reniced to 11 and another is set to SCHED_OTHER; restore must leave
// both as they were set and give back only the two untouched threads.
TEST(Priority, AnAdministratorsChangeDuringTheEpisodeSurvivesTheUndo)
{
    TempDir temp;
    const std::string dir = temp.file("run");
    Sleepers sleepers(4, 0);
    ASSERT_EQ(lowerProcess(sleepers.identity, dir, "hog"), "");
    const std::vector<pid_t> tids = test::tasksOf(sleepers.child.pid());
    const pid_t reniced = tids[1];
    const pid_t rescheduled = tids[2];
    // With PRIO_PROCESS and a tid, Linux changes the nice value of that one thread.
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(reniced), 11), 0);
    const sched_param param{};
    // SCHED_OTHER requires a static priority of 0, which the zeroed sched_param supplies.
    ASSERT_EQ(::sched_setscheduler(rescheduled, SCHED_OTHER, &param), 0);

    const RestoreResult result = restoreProcess(sleepers.identity, dir, "");
    EXPECT_EQ(result.outcome, Outcome::Restored) << result.problem;
    EXPECT_EQ(result.restored, 2u);
    EXPECT_EQ(result.changedElsewhere, 2u);
    const auto after = schedulingOf(sleepers.child.pid());
    // The renice changed only the nice value, so the policy is still SCHED_IDLE.
    EXPECT_EQ(after.at(reniced), (Sched{SCHED_IDLE, 11})) << "left as the administrator set it";
    EXPECT_EQ(after.at(rescheduled), (Sched{SCHED_OTHER, sleepers.before.at(rescheduled).nice}));
    EXPECT_EQ(after.at(tids[0]), sleepers.before.at(tids[0]));
    EXPECT_EQ(after.at(tids[3]), sleepers.before.at(tids[3]));
}

// Once the lowered process has ended, a sweep reports ProcessEnded and deletes the record, and a
// new lowering is refused by name.
TEST(Priority, ARecordOfAnEndedProcessIsDropped)
{
    TempDir temp;
    const std::string dir = temp.file("run");
    Sleepers sleepers(2, 0);
    ASSERT_EQ(lowerProcess(sleepers.identity, dir, "hog"), "");
    sleepers.child.stop();
    const auto results = releaseAll(dir);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, Outcome::ProcessEnded);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    EXPECT_EQ(lowerProcess(sleepers.identity, dir, "hog"), "process " + std::to_string(sleepers.identity.pid)
                                                              + " has ended");
}

// The identity on the record differs from the living process only in its start time, which is how
// a reused pid shows itself.
TEST(Priority, APidThatNamesAnotherProcessIsNotTouched)
{
    TempDir temp;
    const std::string dir = temp.file("run");
    Sleepers sleepers(3, 0);
    // The record of an earlier process with the same pid, saying that all its threads were
    // lowered from SCHED_BATCH; the living one holds SCHED_IDLE on its main thread, as an
    // undo of that record would take it for one to give back.
    setScheduling(sleepers.child.pid(), SCHED_IDLE, 2);
    const auto held = schedulingOf(sleepers.child.pid());
    ProcessIdentity earlier = sleepers.identity;
    // Same pid, one tick earlier start: an identity that no longer matches the living process.
    earlier.startTime -= 1;
    LoweringRecord record{earlier, "old", {}};
    for (const auto& [tid, sched] : held)
        record.threads.push_back({static_cast<std::uint64_t>(tid), SCHED_BATCH, 0, sched.nice, SCHED_IDLE, sched.nice});
    std::filesystem::create_directory(dir);
    // The folder is made 0700 and the file 0600 so the record passes the ownership checks and is
    // judged on its identity, not set aside.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    const std::string file = dir + "/" + loweringRecordName(earlier);
    temp.write("run/" + loweringRecordName(earlier), serialiseLoweringRecord(record));
    ::chmod(file.c_str(), 0600);

    EXPECT_EQ(lowerProcess(earlier, dir, "x"), "pid " + std::to_string(earlier.pid) + " now names another process");
    const auto results = releaseAll(dir);
    ASSERT_EQ(results.size(), 1u);
    // A PidReused record is deleted without touching the living process, which keeps its values,
    // including the SCHED_IDLE main thread.
    EXPECT_EQ(results[0].outcome, Outcome::PidReused);
    EXPECT_EQ(schedulingOf(sleepers.child.pid()), held);
    EXPECT_TRUE(sleepers.child.running());
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A second lowering is refused, so the record still holds the values from before the first one,
// and restore brings back before rather than SCHED_IDLE.
TEST(Priority, ALoweredProcessIsNotLoweredTwice)
{
    TempDir temp;
    const std::string dir = temp.file("run");
    Sleepers sleepers(2, 0);
    ASSERT_EQ(lowerProcess(sleepers.identity, dir, "hog"), "");
    const std::string second = lowerProcess(sleepers.identity, dir, "hog");
    EXPECT_NE(second.find("is lowered already"), std::string::npos) << second;
    EXPECT_EQ(restoreProcess(sleepers.identity, dir, "").outcome, Outcome::Restored);
    EXPECT_EQ(schedulingOf(sleepers.child.pid()), sleepers.before) << "the record kept the first values";
}

// What does not look like a record of ours is never read or followed, and stays where it is.
TEST(Priority, StrangeFilesAreSetAsideNotFollowed)
{
    TempDir temp;
    const std::string dir = temp.file("run");
    Sleepers sleepers(2, 0);
    ASSERT_EQ(lowerProcess(sleepers.identity, dir, "hog"), "");
    const std::string real = dir + "/" + loweringRecordName(sleepers.identity);
    const std::string text = TempDir::read(real);
    // A link to the real record under another record's name, a broken one, a foreign name,
    // a record others may write, and a record left half-written by a crash.
    const std::string linked = dir + "/1-1.lowered";
    std::filesystem::create_symlink(real, linked);
    temp.write("run/2-2.lowered", "kelvane lowered 1\npid 2\n");
    temp.write("run/notes.txt", "x");
    temp.write("run/3-3.lowered", text);
    ::chmod(temp.file("run/3-3.lowered").c_str(), 0666);
    temp.write("run/.4-4.lowered.tmp", "kelvane");

    const auto results = releaseAll(dir);
    std::map<std::string, RestoreResult> byName;
    for (const auto& result : results)
        byName[std::filesystem::path(result.recordPath).filename().string()] = result;
    // Five names: the four strange files and the real record. The half-written .tmp file gets no
    // result; it is only removed.
    ASSERT_EQ(byName.size(), 5u);
    EXPECT_EQ(byName["1-1.lowered"].outcome, Outcome::SetAside);
    EXPECT_EQ(byName["1-1.lowered"].problem, "a symbolic link");
    EXPECT_EQ(byName["2-2.lowered"].outcome, Outcome::SetAside);
    EXPECT_NE(byName["2-2.lowered"].problem.find("not a record"), std::string::npos);
    EXPECT_EQ(byName["notes.txt"].problem, "not a record's name");
    EXPECT_NE(byName["3-3.lowered"].problem.find("not ours alone"), std::string::npos);
    // The link points at this same record, yet it is restored once, under its own name.
    EXPECT_EQ(byName[loweringRecordName(sleepers.identity)].outcome, Outcome::Restored);
    EXPECT_EQ(schedulingOf(sleepers.child.pid()), sleepers.before);
    for (const char* left : {"1-1.lowered", "2-2.lowered", "notes.txt", "3-3.lowered"})
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir + "/" + left))) << left;
    EXPECT_FALSE(std::filesystem::exists(dir + "/.4-4.lowered.tmp")) << "a record never put in place";
}

// A record folder that others may write makes lowerProcess refuse and leave the process as it was;
// a sweep reports the folder itself as SetAside, and a missing folder yields no results.
TEST(Priority, AFolderOthersMayWriteIsRefused)
{
    TempDir temp;
    const std::string dir = temp.file("run");
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0777);
    Sleepers sleepers(1, 0);
    const std::string refused = lowerProcess(sleepers.identity, dir, "hog");
    // The mode appears as three octal digits without a leading zero.
    EXPECT_EQ(refused, "the record folder " + dir + " is not ours alone (owner uid " + std::to_string(::geteuid()) + ", mode 777)");
    EXPECT_EQ(schedulingOf(sleepers.child.pid()), sleepers.before);
    const auto results = releaseAll(dir);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, Outcome::SetAside);
    EXPECT_EQ(results[0].recordPath, dir);
    EXPECT_TRUE(releaseAll(temp.file("missing")).empty());
}

}  // namespace
}  // namespace kelvane::platform
