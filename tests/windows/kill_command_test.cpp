// The Windows kill command, kelvane-kill.exe, against real processes: copies of the test child
// under names of their own, with and without a window. Windows need a display (Xvfb under Wine).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"
#include "toolhelp_source.h"
#include "windows_test_support.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// The value exitOf gives for a child that was still running when its timeout ran out. Comparing
// against it with a 0 s timeout checks at once that a process was left alone.
constexpr long kStillRunning = -1;

// What one run of the kill command left behind: its exit code and everything it wrote to standard
// error.
struct KillResult {
    // This is overwritten with waitForExit's result, so a kill command still running after 60 s
    // shows up here as kStillRunning.
    long code = -1;
    std::string said;  // its standard error
};

// Each test gets a fresh dir_ that holds the copies of the test child and one standard error file
// per kill run.
class KillCommand : public ::testing::Test {
protected:
    // A copy of the test child named `name`, started with `arguments`.
    test::Child start(const std::string& name, const std::string& arguments)
    {
        // The copy's file name becomes the process's image name, which is the name the kill
        // command matches against.
        const std::string program = dir_.file(name);
        // The copy is made only once per name, so a second start under the same name (hog.exe
        // twice) reuses the existing file; copy_file with default options would fail on an
        // existing target.
        if (!std::filesystem::exists(program))
            std::filesystem::copy_file(test::hostPath(KELVANE_TEST_CHILD), program);
        auto child = test::startChild(test::commandLine(program, arguments));
        // This is EXPECT, not ASSERT, so the child is still returned with pid 0 and the caller's
        // later checks fail with it.
        EXPECT_NE(child.pid, 0u) << "cannot start " << program;
        return child;
    }

    // Runs the kill command with `arguments` and the environment variables `variables` (set for
    // it alone) to its end.
    KillResult kill(const std::string& arguments, const std::vector<std::pair<const char*, std::string>>& variables)
    {
        // runs_ gives each run a file of its own (kill-stderr-0.txt, kill-stderr-1.txt, ...), so
        // an earlier run's text is never read back as this run's.
        const std::string errFile = dir_.file("kill-stderr-" + std::to_string(runs_++) + ".txt");
        test::Child run;
        {
            // This handle lives only for the block; the child keeps its own inherited copy, so the
            // file stays written to until the kill command exits.
            const platform::UniqueHandle standardError = test::inheritableFile(errFile);
            // The variables are set in this process's environment so that the started child
            // inherits them. They are removed right after the start so they don't leak into later
            // children, such as a later kill run that should have no KELVANE_PID.
            for (const auto& [name, value] : variables)
                ::SetEnvironmentVariableA(name, value.c_str());
            run = test::startChild(test::commandLine(test::hostPath(KELVANE_KILL_COMMAND), arguments),
                                   standardError.get());
            for (const auto& [name, value] : variables)
                ::SetEnvironmentVariableA(name, nullptr);
        }
        EXPECT_NE(run.pid, 0u) << "cannot start " << KELVANE_KILL_COMMAND;
        KillResult result;
        // This waits up to 60 s. A kill command still running then is ended, and its code becomes
        // kStillRunning.
        result.code = test::waitForExit(run, 60s);
        // The file is read only after the run has exited, so all of standard error is in it.
        result.said = test::TempDir::read(errFile);
        return result;
    }

    // The exit code of `child` once it has ended, kStillRunning if it is still running after
    // `timeout` (then it is ended).
    static long exitOf(test::Child& child, std::chrono::milliseconds timeout = 20s)
    {
        // Either way the child is no longer running afterwards, so each test calls this last for a
        // child. With 0 s it checks the state at once and ends the child if it is still there.
        return test::waitForExit(child, timeout);
    }

    static std::string startTime(const test::Child& child)
    {
        // This is the creation time in 100 ns units, given as decimal text. If the query fails it
        // is an empty string, and the kill command receives that as KELVANE_START_TIME.
        const auto times = platform::queryProcessTimes(child.pid);
        return times ? std::to_string(times->creation100ns) : "";
    }

    test::TempDir dir_;
    int runs_ = 0;
};

TEST_F(KillCommand, EndsTheJudgedProcessByItsPidGentlyWhereItHasAWindow)
{
    struct Case {
        const char* mode;
        const char* grace;
        long childCode;     // 0: it closed its window itself; 1: terminated
        const char* words;  // what the kill command says after "PID (NAME)"
    };
    // "burn" has no window, so it is terminated at once. "window" closes its window on WM_CLOSE
    // within the 30 s grace and exits with 0. "stubborn" ignores WM_CLOSE, so after 0.5 s it is
    // terminated and exits with 1.
    const Case cases[] = {
        {"burn 60000", "5", 1, " has no window; TerminateProcess; ended"},
        {"window 60000", "30", 0, "; ended after "},
        {"stubborn 60000", "0.5", 1, "; still running after 0.5 s; TerminateProcess; ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Every case uses judged.exe, so the copy made in the first case is reused.
        auto target = start("judged.exe", c.mode);
        // A window is only closed once it is there: wait until the child takes input.
        ::WaitForInputIdle(target.process.get(), 10000);
        // A burning child shows no window, so there is nothing to wait for.
        if (std::string(c.mode).starts_with("burn") == false) {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            const auto hasWindow = [&] {
                // A capture-less lambda is needed to convert to the callback type, so the pid and
                // the result travel through the LPARAM.
                struct Find {
                    DWORD pid;
                    bool found = false;
                } find{target.pid};
                ::EnumWindows([](HWND window, LPARAM data) -> BOOL {
                    auto& find = *reinterpret_cast<Find*>(data);
                    DWORD owner = 0;
                    ::GetWindowThreadProcessId(window, &owner);
                    // Once a window is found, found stays true, and only a visible window of the
                    // child counts.
                    find.found = find.found || (owner == find.pid && ::IsWindowVisible(window));
                    // Returning TRUE goes on through all top-level windows.
                    return TRUE;
                }, reinterpret_cast<LPARAM>(&find));
                return find.found;
            };
            // This polls every 20 ms until the window shows or 20 s have passed.
            while (!hasWindow() && std::chrono::steady_clock::now() < deadline)
                ::Sleep(20);
            ASSERT_TRUE(hasWindow()) << "the child shows no window";
        }
        // Together, the pid and its start time let the kill command tell that the pid still names
        // the process that was judged.
        const KillResult result = kill("judged.exe", {{"KELVANE_PID", std::to_string(target.pid)},
                                                      {"KELVANE_START_TIME", startTime(target)},
                                                      {"KELVANE_KILL_GRACE", c.grace}});
        EXPECT_EQ(result.code, 0) << result.said;
        EXPECT_EQ(exitOf(target, 5s), c.childCode) << result.said;
        // Both window cases begin with the WM_CLOSE line; only the burn case begins straight with
        // the pid. For example: "kelvane-kill: 1234 (judged.exe) has no window; TerminateProcess;
        // ended".
        const std::string prefix = std::string(c.childCode == 0 || std::string(c.mode).starts_with("stubborn")
                                                   ? "kelvane-kill: WM_CLOSE to "
                                                   : "kelvane-kill: ")
                                   + std::to_string(target.pid) + " (judged.exe)" + c.words;
        // A result of rfind(prefix, 0) equal to 0 means the output starts with the prefix.
        EXPECT_EQ(result.said.rfind(prefix, 0), 0u) << result.said;
        // The only newline is the last character, so the whole report is one line.
        EXPECT_EQ(result.said.find('\n'), result.said.size() - 1) << "one line: " << result.said;
    }
}

// A grace time it can't read is the default, with a warning: the process still ends.
TEST_F(KillCommand, UnreadableGraceIsTheDefaultAndTheProcessStillEnds)
{
    // These are a unit suffix, a leading blank, an exponent and a negative number, and none of
    // them is read as a grace time.
    for (const char* grace : {"5s", " 5", "1e1", "-1"}) {
        SCOPED_TRACE(grace);
        // This child has no window, so it is ended at once whatever grace applies, and the test
        // never waits out the default grace.
        auto target = start("judged.exe", "burn 60000");
        const KillResult result = kill("judged.exe", {{"KELVANE_PID", std::to_string(target.pid)},
                                                      {"KELVANE_START_TIME", startTime(target)},
                                                      {"KELVANE_KILL_GRACE", grace}});
        EXPECT_EQ(result.code, 0) << result.said;
        EXPECT_NE(result.said.find("KELVANE_KILL_GRACE is '" + std::string(grace) + "'"), std::string::npos)
            << result.said;
        EXPECT_NE(exitOf(target, 5s), kStillRunning) << result.said;
    }
}

TEST_F(KillCommand, RefusesAPidThatNamesAnotherProcessAndEndsNothing)
{
    auto other = start("other.exe", "sleep 60000");
    const std::string pid = std::to_string(other.pid);
    struct Case {
        const char* what;
        std::string name;
        std::string startTime;
        const char* words;
    };
    // In the second case the given start time is one unit before the real one, so the process now
    // under the pid started later than the judged one. stoull throws if startTime came back empty.
    const Case cases[] = {
        {"another program", "judged.exe", startTime(other), "is 'other.exe', not 'judged.exe'"},
        {"a later start", "other.exe", std::to_string(std::stoull(startTime(other)) - 1), "as the judged process did"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KillResult result = kill(c.name, {{"KELVANE_PID", pid}, {"KELVANE_START_TIME", c.startTime}});
        // Code 3 is a refusal that ends nothing; in contrast, bad usage gives 2 and a kill gives
        // 0.
        EXPECT_EQ(result.code, 3) << result.said;
        EXPECT_NE(result.said.find(c.words), std::string::npos) << result.said;
        EXPECT_NE(result.said.find("nothing ended"), std::string::npos) << result.said;
        // A zero-timeout wait only looks: WAIT_TIMEOUT means the process still runs, and unlike
        // exitOf it does not end it.
        EXPECT_EQ(::WaitForSingleObject(other.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << "the other process was ended";
    }
    // This also ends the other process, so the pid names no process in the run that follows.
    EXPECT_EQ(exitOf(other, 0s), kStillRunning);

    // A pid that names no process at all any more.
    const KillResult ended = kill("other.exe", {{"KELVANE_PID", pid}});
    // With no KELVANE_START_TIME, a pid with no process behind it is still refused with code 3.
    EXPECT_EQ(ended.code, 3) << ended.said;
    EXPECT_NE(ended.said.find("nothing ended"), std::string::npos) << ended.said;
}

TEST_F(KillCommand, BadUsageEndsNothing)
{
    // This child has to outlive every bad call below.
    auto target = start("judged.exe", "sleep 60000");
    const std::string pid = std::to_string(target.pid);
    struct Case {
        const char* arguments;
        std::vector<std::pair<const char*, std::string>> variables;
        const char* words;
    };
    // An unreadable --grace option is a usage error (code 2). An unreadable KELVANE_KILL_GRACE, as
    // in the previous test, falls back to the default and the run goes on.
    const Case cases[] = {
        {"judged.exe", {{"KELVANE_PID", "47x"}}, "KELVANE_PID is '47x'"},
        {"judged.exe", {{"KELVANE_PID", pid}, {"KELVANE_START_TIME", "yesterday"}}, "KELVANE_START_TIME is 'yesterday'"},
        {"--grace 1e3 judged.exe", {}, "--grace '1e3'"},
        {"", {}, "no process name given"},
        {"judged.exe other.exe", {}, "one process name only"},
        {"--force judged.exe", {}, "unknown option '--force'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        const KillResult result = kill(c.arguments, c.variables);
        EXPECT_EQ(result.code, 2) << result.said;
        EXPECT_NE(result.said.find(c.words), std::string::npos) << result.said;
    }
    // None of the refused calls ended the target.
    EXPECT_EQ(exitOf(target, 0s), kStillRunning);
}

TEST_F(KillCommand, ByHandItEndsEveryProcessOfThatNameAndNoOther)
{
    auto first = start("hog.exe", "burn 60000");
    auto second = start("hog.exe", "sleep 60000");
    auto bystander = start("bystander.exe", "sleep 60000");
    // Without KELVANE_PID the processes are chosen by name. "HOG.EXE" matches the hog.exe copies,
    // so names are compared without case, and grace 0 means no waiting.
    const KillResult result = kill("--grace 0 HOG.EXE", {});
    EXPECT_EQ(result.code, 0) << result.said;
    // Exit code 1 is the terminated code, for the windowless sleeper too.
    EXPECT_EQ(exitOf(first, 5s), 1) << result.said;
    EXPECT_EQ(exitOf(second, 5s), 1) << result.said;
    EXPECT_EQ(exitOf(bystander, 0s), kStillRunning);
    EXPECT_NE(result.said.find(std::to_string(first.pid) + " (hog.exe) has no window"), std::string::npos)
        << result.said;

    // Both hogs are gone now, so a second run by name finds nothing.
    const KillResult none = kill("hog.exe", {});
    EXPECT_EQ(none.code, 3) << none.said;
    // The whole of standard error is this one CRLF-ended line.
    EXPECT_EQ(none.said, "kelvane-kill: no process named 'hog.exe'\r\n");
}

}  // namespace
}  // namespace kelvane
