// The real program in hostile surroundings: standard streams closed at start, a reader gone
// from standard output, a window system that can't start, no /proc. Each run still ends on
// its own with a clear report, and a kill that falls due is still started and logged where a
// log is possible.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "fault_support.h"

namespace kelvane {
namespace {

using test::ChildProcess;
using test::Launched;
using test::ProgramFolder;
using test::ProgramResult;
using test::TempDir;

// A watched burner, and a program folder whose settings kill it at the first hit through a
// recording kill command, logging to `log` (empty: standard output).
struct WatchedBurner {
    ChildProcess burner{{KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-around"}};
    ProgramFolder folder{KELVANE_PROGRAM};
    std::string record = folder.dir.file("record");

    explicit WatchedBurner(const std::string& log, int cycles = 200)
    {
        folder.writeSettings("[Config]\npskill=" + test::recordingKillCommand(folder.dir, record)
                             + "\ncheck=kv-around\nanzahl=1\nAbtastrate=50\nZyklen="
                             + std::to_string(cycles) + "\nProtokoll=" + log + "\n");
    }
    bool ready() { return burner.awaitName("kv-around"); }
    // How many starts the kill command recorded, waiting for at least `expected` of them.
    std::size_t starts(std::size_t expected = 1) const { return test::awaitStarts(record, expected).size(); }
};

TEST(Surroundings, ClosedStandardStreamsAreReplacedAndTheKillIsStillLogged)
{
    TempDir dir;
    WatchedBurner watch(dir.file("k.log"));
    ASSERT_TRUE(watch.ready());
    Launched run({"/bin/sh", "-c", "exec \"$0\" <&- >&- 2>&-", watch.folder.program()},
                 dir.file("out"), dir.file("err"));
    const ProgramResult result = run.wait(std::chrono::seconds(60));
    EXPECT_EQ(result.exitCode, 0) << "ended on its own";
    EXPECT_EQ(watch.starts(), 1u);
    EXPECT_NE(TempDir::read(dir.file("k.log")).find("% kv-around\r\n"), std::string::npos);
}

TEST(Surroundings, ReaderGoneFromStandardOutputIsAReportedLogFailureNotADeath)
{
    WatchedBurner watch("", 20);
    ASSERT_TRUE(watch.ready());
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);  // the reader is gone before the first line
    const std::string err = watch.folder.dir.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, watch.folder.dir.path().c_str());
    std::string program = watch.folder.program();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    int status = 0;
    ASSERT_TRUE(test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::seconds(60)));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the failed write was reported, so the run ends with 1";
    EXPECT_GE(watch.starts(), 1u) << "the kill fell due and was started";
    EXPECT_NE(TempDir::read(err).find("Broken pipe"), std::string::npos) << TempDir::read(err);
}

TEST(Surroundings, WindowSystemThatCannotStartIsReportedAndTheWatchRunsWithoutAWindow)
{
    struct Case {
        const char* why;
        std::vector<std::string> env;
    };
    TempDir runtime;
    const Case cases[] = {
        {"a platform that does not exist", {"QT_QPA_PLATFORM=kv-nosuch"}},
        {"an unreachable Wayland display",
         {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=kv-nowhere", "XDG_RUNTIME_DIR=" + runtime.path().string()}},
        {"a Wayland session without any display",
         {"WAYLAND_DISPLAY=kv-nowhere", "XDG_RUNTIME_DIR=" + runtime.path().string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        WatchedBurner watch(dir.file("k.log"));
        ASSERT_TRUE(watch.ready());
        if (!std::filesystem::exists(watch.folder.dir.file("kelvane-qt.so")))
            GTEST_SKIP() << "built without the window module";
        const ProgramResult result = watch.folder.run(c.env, std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.err.find("Kelvane: the window system platform can't start ("),
                  std::string::npos) << result.err;
        EXPECT_NE(result.err.find("running without a window."), std::string::npos);
        EXPECT_EQ(watch.starts(), 1u);
        EXPECT_NE(TempDir::read(dir.file("k.log")).find("% kv-around\r\n"), std::string::npos);
    }
}

TEST(Surroundings, NoProcIsAClearErrorInsteadOfAWatchOverNothing)
{
    if (!test::runningAsRoot())
        GTEST_SKIP() << "needs root for a mount namespace";
    ProgramFolder folder(KELVANE_PROGRAM);
    folder.writeSettings("[Config]\nZyklen=1\n");
    Launched run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                  "mount -t tmpfs none /proc || exit 97; exec \"$0\"", folder.program()},
                 folder.dir.file("out"), folder.dir.file("err"),
                 // A sanitized build's leak check needs /proc itself; its warnings are dropped.
                 {"ASAN_OPTIONS=detect_leaks=0"});
    ProgramResult result = run.wait(std::chrono::seconds(30));
    result.err = std::regex_replace(result.err, std::regex("^==[0-9]+==.*\n", std::regex::multiline), "");
    if (result.exitCode == 97)
        GTEST_SKIP() << "this system does not let a namespace mount over /proc: " << result.err;
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "Kelvane: cannot read '/proc/self/exe': No such file or directory; /proc must be "
              "mounted and readable to find the program's settings file and to watch its "
              "processes.\n");
    EXPECT_FALSE(std::filesystem::exists(folder.defaultLog()));
}

}  // namespace
}  // namespace kelvane
