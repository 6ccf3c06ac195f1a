// kelvane --release as a person or the service's stop runs it: the records a lowering process
// left behind (written here by hand, its threads set to SCHED_IDLE by hand) are given back by
// a new process, one line each.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "program_run.h"

namespace kelvane {
namespace {

using test::ChildProcess;
using test::ProgramFolder;
using test::TempDir;

// Field 22 of /proc/PID/stat: the start in clock ticks after boot.
std::string startTicks(pid_t pid)
{
    // The command name in field 2 may itself hold spaces or ')', so parsing starts after the last
    // ')': skipping ") " puts the stream at field 3, and the loop's last read, for i = 22, leaves
    // field 22 in `field`.
    const std::string stat = TempDir::read("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        fields >> field;
    return field;
}

// Each thread's policy and nice, "policy/nice".
std::map<pid_t, std::string> schedulingOf(pid_t pid)
{
    // Keyed by thread id, with policy and nice joined in one string, so comparing two such maps
    // checks both values for every thread at once.
    std::map<pid_t, std::string> result;
    for (const pid_t tid : test::tasksOf(pid))
        result[tid] = std::to_string(::sched_getscheduler(tid)) + "/"
                      + std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)));
    return result;
}

// Priority 0 in `param` is the only static priority the non-realtime policies used here accept; an
// ASSERT failure returns from this helper only, and the test goes on.
void setScheduling(pid_t tid, int policy, int nice)
{
    const sched_param param{};
    ASSERT_EQ(::sched_setscheduler(tid, policy, &param), 0);
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice), 0);
}

TEST(ReleaseProgram, GivesBackWhatALoweringProcessLeftAndDropsWhatIsNoLongerThere)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    const std::string dir = folder.dir.file("run");
    std::filesystem::create_directory(dir);
    // The run directory is left open to its owner alone.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);

    ChildProcess child({KELVANE_TEST_HELPER, "threads", "3", "0"});
    // Polls up to 1000 times, 10 ms apart, about ten seconds, until the helper shows its three
    // threads.
    for (int i = 0; i < 1000 && test::tasksOf(child.pid()).size() != 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<pid_t> tids = test::tasksOf(child.pid());
    ASSERT_EQ(tids.size(), 3u);
    // Each thread gets its own policy and nice, so an undo that swaps threads or gives all one
    // value fails the comparison with `before`.
    setScheduling(tids[0], SCHED_OTHER, 1);
    setScheduling(tids[1], SCHED_BATCH, 5);
    setScheduling(tids[2], SCHED_OTHER, 6);
    const auto before = schedulingOf(child.pid());
    const std::string pid = std::to_string(child.pid());
    const std::string start = startTicks(child.pid());
    std::string record = "kelvane lowered 1\npid " + pid + "\nstart " + start + "\nlabel hog\n";
    record += "thread " + std::to_string(tids[0]) + " 0 0 1 5 1\n";
    record += "thread " + std::to_string(tids[1]) + " 3 0 5 5 5\n";
    record += "thread " + std::to_string(tids[2]) + " 0 0 6 5 6\n";
    record += "end\n";
    // The lowering done by hand: every thread goes to SCHED_IDLE but keeps the nice it had, 1, 5
    // or 6.
    for (const pid_t tid : tids)
        setScheduling(tid, SCHED_IDLE, tid == tids[0] ? 1 : tid == tids[1] ? 5 : 6);
    const auto lowered = schedulingOf(child.pid());
    // The file name joins pid and start ticks, the same pair the record's header holds.
    folder.dir.write("run/" + pid + "-" + start + ".lowered", record);
    // The same pid with another start: an earlier process's record, to be dropped untouched;
    // it would set every thread to SCHED_BATCH.
    const std::string earlier = std::to_string(std::stoull(start) - 1);
    folder.dir.write("run/" + pid + "-" + earlier + ".lowered",
                     "kelvane lowered 1\npid " + pid + "\nstart " + earlier + "\nlabel old\nthread "
                         + std::to_string(tids[0]) + " 3 0 1 5 1\nend\n");
    // A process that has ended (no pid can be this high).
    folder.dir.write("run/4194399-7.lowered", "kelvane lowered 1\npid 4194399\nstart 7\nlabel gone\nthread 4194399 0 0 0 5 0\nend\n");
    // Every record, the two written above included, is made readable and writable by its owner
    // only.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const auto result = folder.runWith({"--release"}, {"KELVANE_RUNTIME_DIR=" + dir});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Order is not checked: each line may appear anywhere in the output, and the newline count
    // below rules out any further line.
    const std::vector<std::string> lines = {
        "process 4194399 (rule gone): has ended; record dropped",
        "process " + pid + " (rule old): the pid now names another process, left untouched; record dropped",
        "process " + pid + " (rule hog): gave back 3 threads",
    };
    for (const std::string& line : lines)
        EXPECT_NE(result.out.find(line + "\n"), std::string::npos) << line << "\n" << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 3) << result.out;
    // Every thread must be back at its values from before; on failure the message shows the
    // lowered value of the SCHED_BATCH thread.
    EXPECT_EQ(schedulingOf(child.pid()), before) << "as before lowering; lowered was " << lowered.at(tids[1]);
    // The dropped records are removed as well as the given-back one.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    EXPECT_TRUE(child.running());

    // With the directory now empty, a second run reports nothing to do and still exits 0.
    const auto again = folder.runWith({"--release"}, {"KELVANE_RUNTIME_DIR=" + dir});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, "nothing to give back in " + dir + "\n");
}

TEST(ReleaseProgram, ARecordThatCannotBeHandledEndsWithOne)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    const std::string dir = folder.dir.file("run");
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    // A record with only its first two lines and no "end".
    folder.dir.write("run/12-34.lowered", "kelvane lowered 1\npid 12\n");
    ::chmod((dir + "/12-34.lowered").c_str(), 0600);
    const auto result = folder.runWith({"--release"}, {"KELVANE_RUNTIME_DIR=" + dir});
    EXPECT_EQ(result.exitCode, 1);
    // The broken record makes the run exit 1 with a single line naming the file and where it
    // stopped.
    EXPECT_EQ(result.out, dir + "/12-34.lowered: set aside, not read: not a record: cut short after line 2\n");
    EXPECT_TRUE(std::filesystem::exists(dir + "/12-34.lowered")) << "left for a person to look at";
}

}  // namespace
}  // namespace kelvane
