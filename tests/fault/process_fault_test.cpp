// Real processes at the edges: thousands of them, a pid handed to a new process during a run,
// and processes hidden from an unprivileged Kelvane by /proc's hidepid.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>

#include "child_process.h"
#include "fault_support.h"
#include "platform.h"
#include "sampling.h"

namespace kelvane {
namespace {

using namespace test;
namespace fs = std::filesystem;

// `count` idle children named `name`, started by a plain helper (a fork of a sanitized test
// process costs far more), up and named when the constructor returns; they end with the
// helper, which the destructor kills. When the helper fails, `pids` stays empty and `error`
// says why.
class IdleChildren {
public:
    IdleChildren(int count, const char* name)
        : helper_({KELVANE_IDLE_CHILDREN, std::to_string(count), name}, dir_.file("out"),
                  dir_.file("err"))
    {
        const auto ready = [&] {
            const std::string out = TempDir::read(dir_.file("out"));
            return out.size() >= 6 && out.compare(out.size() - 6, 6, "ready\n") == 0;
        };
        const auto helperEnded = [&] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(helper_.pid()), &info,
                            WEXITED | WNOHANG | WNOWAIT) == 0
                   && info.si_pid != 0;
        };
        if (!eventually([&] { return ready() || helperEnded(); }, std::chrono::seconds(120)) || !ready()) {
            error = "the helper did not get its children ready: " + helper_.err();
            return;
        }
        std::istringstream lines(TempDir::read(dir_.file("out")));
        for (std::string line; std::getline(lines, line) && line != "ready";)
            pids.push_back(std::stoi(line));
    }
    std::vector<pid_t> pids;
    std::string error;

private:
    TempDir dir_;
    Launched helper_;
};

// Sets the open-file limits for the scope and puts the old ones back after.
class OpenFileLimit {
public:
    OpenFileLimit(rlim_t soft, rlim_t hard)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const rlimit limit{soft, hard};
        applied = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool applied = false;

private:
    rlimit saved_{};
};

// 2,000 idle children and one burner, shared by the tests of many processes (made once: a
// fork each costs time).
class ManyProcesses : public ::testing::Test {
protected:
    static constexpr int kChildren = 2000;
    static constexpr const char* kIdleName = "kv-many-idle";
    static constexpr const char* kBusyName = "kv-many-burn";

    // The children first, while the processors are free for their forks; then the burner, in
    // a scheduling group of its own, so that other work can't hold it below the limit.
    static void SetUpTestSuite()
    {
        children_ = new IdleChildren(kChildren, kIdleName);
        burner_ = new ChildProcess({KELVANE_BURNER, "--own-group", "--seconds", "120", "--threads",
                                    "2", "--name", kBusyName});
        waitForName(burner_->pid(), kBusyName);
    }
    static void TearDownTestSuite()
    {
        delete children_;
        delete burner_;
    }

    // Lists and samples every process through the real source with the given open-file
    // limits. Expected: every child is listed and gets a real reading, none is reported as
    // ended, the idle ones read 0 and the burner among them reads its load.
    void expectEveryProcessSampled(rlim_t soft, rlim_t hard)
    {
        ASSERT_EQ(children_->pids.size(), static_cast<std::size_t>(kChildren)) << children_->error;
        OpenFileLimit limit(soft, hard);
        ASSERT_TRUE(limit.applied);

        const auto source = platform::makeProcessSource();
        TCPULOADS table = buildTable(*source);
        std::map<std::uint32_t, std::size_t> rowOf;
        for (std::size_t i = 0; i < table.size(); ++i)
            rowOf[table[i].PID] = i;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        SamplingScratch scratch;
        samplePass(table, *source, scratch, 400);
        std::vector<std::size_t> everyRow(table.size());
        std::iota(everyRow.begin(), everyRow.end(), std::size_t{0});
        std::vector<std::size_t> ended;
        source->collectEnded(everyRow, ended);

        int missing = 0, unsampled = 0, notIdle = 0, reportedEnded = 0;
        for (const pid_t pid : children_->pids) {
            const auto found = rowOf.find(static_cast<std::uint32_t>(pid));
            if (found == rowOf.end()) {
                ++missing;
                continue;
            }
            const TCPULOAD& row = table[found->second];
            EXPECT_EQ(row.ExeName, kIdleName);
            if (!row.CurValid || !source->cpuTimes(found->second))
                ++unsampled;
            else if (loadPercent(row, 400) != 0)
                ++notIdle;
            reportedEnded += static_cast<int>(std::count(ended.begin(), ended.end(), found->second));
        }
        EXPECT_EQ(missing, 0) << "children not listed";
        EXPECT_EQ(unsampled, 0) << "children without a real reading";
        EXPECT_EQ(notIdle, 0) << "idle children with a load";
        EXPECT_EQ(reportedEnded, 0) << "idle children reported as ended";
        const auto busy = rowOf.find(static_cast<std::uint32_t>(burner_->pid()));
        ASSERT_NE(busy, rowOf.end());
        // Generous: other work on this machine may take most of the processors meanwhile.
        EXPECT_GT(loadPercent(table[busy->second], 400), 0u);
    }

    static ChildProcess* burner_;
    static IdleChildren* children_;
};

ChildProcess* ManyProcesses::burner_ = nullptr;
IdleChildren* ManyProcesses::children_ = nullptr;

// The usual soft limit of 1024 open files, which the source raises to the hard limit.
TEST_F(ManyProcesses, TwoThousandIdleChildrenAreAllSampledWithASoftLimitOf1024)
{
    rlimit current{};
    ::getrlimit(RLIMIT_NOFILE, &current);
    expectEveryProcessSampled(std::min<rlim_t>(1024, current.rlim_max), current.rlim_max);
}

// A hard limit of 1024 as well: more processes than open files, so most rows must do without
// a pidfd, and descriptors must remain for reading /proc.
TEST_F(ManyProcesses, TwoThousandIdleChildrenAreAllSampledWithAHardLimitOf1024)
{
    if (!runningAsRoot())
        GTEST_SKIP() << "only root may raise the hard limit of this test process back afterwards";
    expectEveryProcessSampled(1024, 1024);
}

// Expected: the real program, limited to 1024 open files among 2,000 idle children, still
// starts its kill command for the busy watched process and logs the kill.
TEST_F(ManyProcesses, ProgramLimitedTo1024OpenFilesStillKillsAndLogs)
{
    ASSERT_EQ(children_->pids.size(), static_cast<std::size_t>(kChildren)) << children_->error;
    ProgramFolder folder(KELVANE_PROGRAM);
    const std::string record = folder.dir.file("record");
    folder.writeSettings("[Config]\npskill=" + recordingKillCommand(folder.dir, record)
                         + "\ncheck=" + kBusyName + "\nanzahl=1\nAbtastrate=200\nZyklen=100\n");
    const ProgramResult result =
        Launched(folder, {"/usr/bin/prlimit", "--nofile=1024:1024", "--"}).wait();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(awaitStarts(record, 1), std::vector<std::vector<std::string>>{{kBusyName}});
    EXPECT_EQ(crlfLines(TempDir::read(folder.defaultLog())).size(), 1u);
}

// Whether this system lets us make PID and mount namespaces (root, and no container rule
// against it).
bool namespacesWork()
{
    TempDir dir;
    Launched probe({"/usr/bin/unshare", "--pid", "--fork", "--mount", "--mount-proc", "/bin/true"},
                   dir.file("out"), dir.file("err"));
    return probe.wait(std::chrono::seconds(10)).exitCode == 0;
}

#define SKIP_WITHOUT_NAMESPACES()                                                               \
    if (!runningAsRoot() || !namespacesWork())                                                  \
    GTEST_SKIP() << "needs root and PID/mount namespaces (unshare --pid --fork --mount), "     \
                    "which this system does not allow"

// Expected: a row whose process ended and whose pid went to a new, busy process (forced with
// ns_last_pid in a PID namespace of its own) reads no load through the real source, while the
// new process itself, listed afresh, is busy. Both with a pidfd per row and with an open-file
// limit that leaves no pidfd at all, where each row proves its identity by its start time.
TEST(ProcessFault, PidHandedToANewBusyProcessReadsNoLoadForTheOldRow)
{
    SKIP_WITHOUT_NAMESPACES();
    struct Case {
        std::vector<std::string> prefix;
        bool pidfds;
    };
    const Case cases[] = {
        {{}, true},
        {{"/usr/bin/prlimit", "--nofile=128:128", "--"}, false},  // 128 files are all spare ones
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pidfds ? "with pidfds" : "without pidfds");
        TempDir dir;
        std::vector<std::string> args = {"/usr/bin/unshare", "--pid", "--fork", "--mount", "--mount-proc"};
        args.insert(args.end(), c.prefix.begin(), c.prefix.end());
        args.insert(args.end(), {KELVANE_FAULT_HELPER, "reuse-source"});
        Launched probe(args, dir.file("out"), dir.file("err"));
        const ProgramResult result = probe.wait();
        if (result.exitCode == 3)
            GTEST_SKIP() << "the kernel did not hand the pid out again through ns_last_pid";
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::smatch pidfds;
        ASSERT_TRUE(std::regex_search(result.out, pidfds, std::regex("pidfds=([0-9]+)"))) << result.out;
        EXPECT_EQ(std::stoi(pidfds[1]) > 0, c.pidfds) << result.out;
        EXPECT_NE(result.out.find("pid-reused=1\n"), std::string::npos) << result.out;
        std::smatch load;
        ASSERT_TRUE(std::regex_search(result.out, load, std::regex("new-load=([0-9]+)"))) << result.out;
        // Generous (other work may share the processors), but the new process must be seen busy.
        EXPECT_GT(std::stoi(load[1]), 10) << "the new process must be busy, or the test proves nothing";
        EXPECT_NE(result.out.find("old-row-load=0\n"), std::string::npos) << result.out;
    }
}

// Expected: the real program watching kv-old, whose pid goes to a busy kv-new during the run,
// kills nothing, logs nothing and ends by its cycles with code 0.
TEST(ProcessFault, ProgramCountsNothingForANewProcessUnderTheOldName)
{
    SKIP_WITHOUT_NAMESPACES();
    ProgramFolder folder(KELVANE_PROGRAM);
    const std::string record = folder.dir.file("record");
    folder.writeSettings("[Config]\npskill=" + recordingKillCommand(folder.dir, record)
                         + "\ncheck=kv-old kv-new\nanzahl=1\nAbtastrate=100\nZyklen=15\n");
    Launched probe({"/usr/bin/unshare", "--pid", "--fork", "--mount", "--mount-proc",
                    KELVANE_FAULT_HELPER, "reuse-program", folder.program()},
                   folder.dir.file("stdout"), folder.dir.file("stderr"));
    const ProgramResult result = probe.wait();
    if (result.exitCode == 3)
        GTEST_SKIP() << "the kernel did not hand the pid out again through ns_last_pid";
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(recordedStarts(record).empty());
    EXPECT_EQ(TempDir::read(folder.defaultLog()), "");
}

// Expected: Kelvane run as "nobody" with /proc mounted hidepid=1 or 2 (in namespaces of the
// test's own, so the system's /proc is untouched) raises no error, never judges root's busy
// watched process, and still kills its own user's busy watched process. The control run
// without hidepid shows that root's process would be judged were it visible.
TEST(ProcessFault, ProcessesHiddenByHidepidRaiseNoErrorAndVisibleOnesAreStillJudged)
{
    SKIP_WITHOUT_NAMESPACES();
    struct Case {
        const char* hidepid;
        const char* watched;
        const char* killed;
    };
    const Case cases[] = {
        {"0", "kv-hide-root", "kv-hide-root"},  // control: visible, so judged
        {"1", "kv-hide-root kv-hide-own", "kv-hide-own"},
        {"2", "kv-hide-root kv-hide-own", "kv-hide-own"},
    };
    // In the namespace: /proc afresh, a root burner and a burner of nobody's (three threads
    // each, in scheduling groups of their own with the same raised weight, to stay over the
    // limit on a busy machine), each waited for until it has its name, then Kelvane as nobody
    // in a scheduling group of its own; the script waits for the kill command's record (a few
    // seconds at most) and ends with Kelvane's exit code.
    // Deliberate: /proc is mounted anew inside a new PID namespace, which gives a proc instance
    // of its own on every kernel; a remount of the existing /proc would change it system-wide.
    const std::string script =
        "set -e\n"
        "mount -t proc -o hidepid=\"$1\" proc /proc || exit 97\n"
        "\"$2\" --own-group --seconds 60 --threads 3 --name kv-hide-root & r=$!\n"
        "setpriv --reuid=nobody --regid=nogroup --clear-groups \"$2\" --own-group --seconds 60 --threads 3 --name kv-hide-own & o=$!\n"
        // Each wait gives up after 20 s, saying what it waited for.
        "waitfor() { i=0; until eval \"$2\"; do i=$((i + 1)); [ $i -lt 1000 ] || { echo \"no $1\" >&2; exit 98; }; sleep 0.02; done; }\n"
        "waitfor 'burner names' '[ \"$(cat /proc/$r/comm)\" = kv-hide-root ] && [ \"$(cat /proc/$o/comm)\" = kv-hide-own ]'\n"
        // Nobody may not raise its own scheduling group's weight: root does, once the burner
        // leads a session (and so a group) of its own, so that both burners get the same.
        "waitfor 'own session of the burner of nobody' '[ \"$(cut -d\" \" -f6 /proc/$o/stat)\" = \"$o\" ]'\n"
        "echo -10 > /proc/$o/autogroup || true\n"
        "code=0\n"
        // Kelvane in a session, and so a scheduling group, of its own: not held up by whatever
        // else runs in the test's group. setsid -w waits for it and passes its exit code on.
        "setsid -w setpriv --reuid=nobody --regid=nogroup --clear-groups \"$3\" || code=$?\n"
        // The namespace ends with this script, and with it a kill command still starting.
        "i=0; while [ ! -s \"$4\" ] && [ $i -lt 250 ]; do sleep 0.02; i=$((i + 1)); done\n"
        "exit $code\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("hidepid=") + c.hidepid);
        ProgramFolder folder(KELVANE_PROGRAM);
        const std::string record = folder.dir.file("record");
        folder.writeSettings("[Config]\npskill=" + recordingKillCommand(folder.dir, record)
                             + "\ncheck=" + c.watched + "\nanzahl=1\nAbtastrate=200\nZyklen=100\n");
        SKIP_UNLESS_NOBODY_CAN_REACH(folder.dir);
        giveToNobody(folder.dir.path());
        Launched run({"/usr/bin/unshare", "--pid", "--fork", "--mount", "--propagation", "private",
                      "/bin/sh", "-c", script, "sh", c.hidepid, KELVANE_BURNER, folder.program(), record},
                     folder.dir.file("stdout"), folder.dir.file("stderr"));
        const ProgramResult result = run.wait();
        if (result.exitCode == 97)
            GTEST_SKIP() << "this system does not let a namespace mount /proc with hidepid: " << result.err;
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const auto starts = awaitStarts(record, 1);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0], std::vector<std::string>{c.killed});
        const auto lines = crlfLines(TempDir::read(folder.defaultLog()));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string(" % ") + c.killed), std::string::npos) << lines[0];
    }
}

}  // namespace
}  // namespace kelvane
