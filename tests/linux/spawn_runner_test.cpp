// The Linux kill command runner against real programs: one argument, no shell, no zombies.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "platform.h"
#include "proc_source.h"
#include "temp_dir.h"

namespace kelvane::platform {
namespace {

using test::TempDir;

// Waits up to five seconds for the recording child to have written `file`.
std::string awaitRecord(const std::string& file)
{
    // The 500 polls of 10 ms make the five seconds; on timeout the loop just ends and the file is
    // read anyway.
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return TempDir::read(file);
}

// A script that runs the test helper's "record" mode into `out`.
std::string recorderScript(const TempDir& dir, const std::string& name, const std::string& out)
{
    // Quoting the helper and `out` keeps spaces in temp paths intact, "$@" passes each argument on
    // as one word, and exec replaces the shell, so no shell process stays behind.
    const std::string path = dir.write(
        name, "#!/bin/sh\nexec '" + std::string(KELVANE_TEST_HELPER) + "' record '" + out + "' \"$@\"\n");
    // Without the execute bit the runner could not start the script; owner_all gives read, write
    // and execute.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// Takes PATH when built and puts it back when destroyed, so a test that rewrites PATH leaves later
// tests untouched even after a failed ASSERT; an unset PATH comes back as an empty one.
struct PathGuard {
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }
};

TEST(SpawnRunner, HostileNameArrivesAsOneUnchangedArgumentAndNothingRunsThroughAShell)
{
    TempDir dir;
    const std::string out = dir.file("args");
    const std::string script = recorderScript(dir, "kill-wrapper", out);
    // Spaces, a command substitution, a semicolon, quotes, an option-like "-n", a backslash, a
    // high byte, a newline and a printf directive: a shell or a format call would split, run or
    // rewrite any of them.
    const std::string hostile = "a b $(touch " + dir.file("pwned") + "); \"q\" -n '\\ \xff\n%s";
    const auto runner = makeCommandRunner();
    // start() returns an empty string on success and a message on failure.
    EXPECT_EQ(runner->start(script, hostile), "");
    // The helper writes the count line and then each argument with its terminating NUL, so "1"
    // plus one NUL-ended copy means exactly one argument, byte for byte.
    EXPECT_EQ(awaitRecord(out), "1\n" + hostile + std::string(1, '\0'));
    // The marker file exists only if something ran the command substitution.
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
}

TEST(SpawnRunner, NameWithoutASlashIsLookedUpOnPath)
{
    TempDir dir;
    PathGuard guard;
    const std::string out = dir.file("args");
    recorderScript(dir, "kv-kill", out);
    ::setenv("PATH", (dir.path().string() + ":" + guard.saved).c_str(), 1);
    EXPECT_EQ(makeCommandRunner()->start("kv-kill", "-uroot"), "");
    // The option-like "-uroot" still arrives as the only argument.
    EXPECT_EQ(awaitRecord(out), std::string("1\n-uroot") + '\0');
}

// A unit's stop: the runner runs the service manager's tool to its end, each argument as it is.
TEST(SpawnRunner, RunWaitsForTheProgramAndHandsEveryArgumentOverAsItIs)
{
    TempDir dir;
    PathGuard guard;
    const std::string out = dir.file("args");
    recorderScript(dir, "systemctl", out);
    ::setenv("PATH", (dir.path().string() + ":" + guard.saved).c_str(), 1);
    const std::string unit = "-x $(touch " + dir.file("pwned") + ").service";
    // The unit name starts with "-" and holds a command substitution, so it must pass after "--"
    // untouched.
    EXPECT_EQ(makeCommandRunner()->run({"systemctl", "stop", "--no-block", "--", unit}), "");
    // Waited for: the record is there at once.
    using namespace std::string_literals;
    // The s suffix makes a std::string that keeps the embedded NULs; a plain literal would end at
    // the first one. The record is read without waiting because run() returns only after the
    // program has ended.
    EXPECT_EQ(TempDir::read(out), "4\nstop\0--no-block\0--\0"s + unit + std::string(1, '\0'));
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
}

TEST(SpawnRunner, ARunThatFailsSaysItsStatusAndItsFirstErrorLine)
{
    TempDir dir;
    PathGuard guard;
    const std::string tool = dir.write("systemctl", "#!/bin/sh\necho 'Failed to stop x.service: Unit x.service not "
                                                    "loaded.' >&2\necho more >&2\nexit 5\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    ::setenv("PATH", dir.path().string().c_str(), 1);
    // Status 5 and only the first of the two error lines ("more" is dropped), with the program
    // named by the full path it was found at.
    EXPECT_EQ(makeCommandRunner()->run({"systemctl", "stop", "--", "x.service"}),
              "'" + tool + "' ended with status 5: Failed to stop x.service: Unit x.service not loaded.");
    // A program absent from PATH gives "cannot run" with the system's error text instead of a
    // status.
    EXPECT_EQ(makeCommandRunner()->run({"kv-no-such-tool"}), "cannot run 'kv-no-such-tool': No such file or directory");
    // unitTriggeredBy finds the same failing systemctl here and returns an empty string.
    EXPECT_EQ(unitTriggeredBy("x.service"), "") << "a refusing systemctl tells nothing";
}

TEST(SpawnRunner, WhatStartsAUnitAgainIsWhatSystemctlShows)
{
    TempDir dir;
    PathGuard guard;
    const std::string out = dir.file("args");
    // The fake tool writes its arguments one per line to `out` and prints two unit names.
    const std::string tool = dir.write("systemctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + out
                                                        + "'\necho 'web.socket web.timer'\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    ::setenv("PATH", dir.path().string().c_str(), 1);
    // The tool's output comes back without its trailing newline.
    EXPECT_EQ(unitTriggeredBy("web.service"), "web.socket web.timer");
    // The "--" before the unit name keeps a name beginning with "-" from being read as an option.
    EXPECT_EQ(TempDir::read(out), "show\n-p\nTriggeredBy\n--value\n--\nweb.service\n");
    ::setenv("PATH", "/nonexistent", 1);
    // With no systemctl on PATH the answer is empty and no error is raised.
    EXPECT_EQ(unitTriggeredBy("web.service"), "") << "no systemctl: silent";
}

TEST(SpawnRunner, ChildIsNeverLeftAsAZombieOfOurs)
{
    TempDir dir;
    const std::string out = dir.file("args");
    EXPECT_EQ(makeCommandRunner()->start(recorderScript(dir, "k", out), "x"), "");
    awaitRecord(out);
    // Cleared first so that the ECHILD checked below comes from this waitpid.
    errno = 0;
    // -1 with ECHILD means this process has no child at all, running or waiting to be reaped; 0
    // would mean one still runs.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child of ours remains";
    EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnRunner, CommandsThatCannotStartSayWhatAndWhy)
{
    TempDir dir;
    PathGuard guard;
    ::setenv("PATH", dir.path().c_str(), 1);
    struct Case {
        std::string command;
        std::string expected;
    };
    // An absolute path and a bare name looked up on PATH both fail with the same wording, which
    // names the command as given.
    const Case cases[] = {
        {dir.file("missing"), "cannot start kill command '" + dir.file("missing") + "': No such file or directory"},
        {"no-such-killer", "cannot start kill command 'no-such-killer': No such file or directory"},
    };
    const auto runner = makeCommandRunner();
    for (const Case& c : cases)
        EXPECT_EQ(runner->start(c.command, "x"), c.expected);
}

TEST(SpawnRunner, DocumentIsOpenedWithXdgOpenWithoutTheName)
{
    TempDir dir;
    PathGuard guard;
    const std::string out = dir.file("args");
    recorderScript(dir, "xdg-open", out);
    // Written without the execute bit, so the runner hands it to xdg-open instead of running it.
    const std::string document = dir.write("notes.txt", "a document\n");
    ::setenv("PATH", dir.path().c_str(), 1);
    EXPECT_EQ(makeCommandRunner()->start(document, "calc.exe"), "");
    // xdg-open gets the document as its only argument; "calc.exe" is never passed.
    EXPECT_EQ(awaitRecord(out), "1\n" + document + std::string(1, '\0'));

    ::setenv("PATH", (dir.path() / "empty").c_str(), 1);
    // PATH now points at a folder with no xdg-open, so the message names xdg-open, not the
    // document.
    EXPECT_EQ(makeCommandRunner()->start(document, "calc.exe"),
              "cannot start kill command 'xdg-open': No such file or directory");
}

// Saves the SIGPIPE disposition and the signal mask, and restores both when the test ends.
struct SignalGuard {
    struct sigaction pipe{};
    sigset_t mask{};
    SignalGuard()
    {
        ::sigaction(SIGPIPE, nullptr, &pipe);
        ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    }
    ~SignalGuard()
    {
        ::sigaction(SIGPIPE, &pipe, nullptr);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    }
};

TEST(SpawnRunner, ScriptWithoutAShebangRunsWithShAndEverySignalAsAFreshProcessHasIt)
{
    TempDir dir;
    SignalGuard guard;
    // As the program has them: SIGPIPE ignored (a write to a gone reader is an error, not an
    // end), and a signal blocked for good measure.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    const std::string out = dir.file("record");
    // The script writes to a .tmp file and moves it into place, so awaitRecord never reads half a
    // record. grep reads its own /proc status, which shows the mask and ignored set it inherited
    // through sh from the runner's child.
    const std::string script = dir.write(
        "no-shebang", "printf '%s\\n' \"$1\" > '" + out + ".tmp'\n"
                      "grep -E '^Sig(Ign|Blk):' /proc/self/status >> '" + out + ".tmp'\n"
                      "mv '" + out + ".tmp' '" + out + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The script has no #! line, so exec alone would refuse it; the recorded "kv hog" shows it ran
    // with its first argument.
    EXPECT_EQ(makeCommandRunner()->start(script, "kv hog"), "");
    // All zeros: the child got neither the ignored SIGPIPE and SIGHUP nor the blocked SIGUSR1.
    EXPECT_EQ(awaitRecord(out), "kv hog\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// Restores the working directory on exit, because the test below changes it with current_path.
struct WorkingDirGuard {
    std::filesystem::path saved = std::filesystem::current_path();
    ~WorkingDirGuard() { std::filesystem::current_path(saved); }
};

TEST(SpawnRunner, BareNameRunsTheCommandFromPathNeverAFileInTheCurrentFolder)
{
    TempDir dir;
    PathGuard pathGuard;
    WorkingDirGuard dirGuard;
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::create_directories(dir.path() / "here");
    const std::string out = dir.file("args");
    recorderScript(dir, "bin/kv-kill", out);
    // Named like the command: a plain file once opened it with xdg-open; an executable one
    // would be run by an empty PATH entry.
    dir.write("here/kv-kill", "a plain file\n");
    // If this executable is ever run, it records into local-ran, so the check at the end would
    // catch it.
    const std::string local = recorderScript(dir, "here/kv-local", dir.file("local-ran"));
    std::filesystem::current_path(dir.path() / "here");

    ::setenv("PATH", (dir.path() / "bin").c_str(), 1);
    EXPECT_EQ(makeCommandRunner()->start("kv-kill", "hog"), "");
    EXPECT_EQ(awaitRecord(out), std::string("1\nhog") + '\0');

    ::setenv("PATH", (":.:" + (dir.path() / "bin").string() + ":").c_str(), 1);
    // Not found even so: neither an empty PATH entry nor "." lets the runner find the file in the
    // current folder.
    EXPECT_EQ(makeCommandRunner()->start("kv-local", "hog"),
              "cannot start kill command 'kv-local': No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir.file("local-ran")));
}

// Runs the test helper as the kill command, recording what it was given.
std::string recordedStart(const TempDir& dir, const KillTarget& target)
{
    const std::string out = dir.file("fds");
    // Removes the previous call's record so that awaitRecord waits for this start's record.
    std::filesystem::remove(out);
    ::setenv("KV_RECORD_FDS", out.c_str(), 1);
    // KV_RECORD_FDS is set only around start, so the helper inherits it but later tests do not;
    // with it set, the helper records whatever its arguments are.
    const std::string problem = makeCommandRunner()->start(KELVANE_TEST_HELPER, "kv-name", target);
    ::unsetenv("KV_RECORD_FDS");
    EXPECT_EQ(problem, "");
    return awaitRecord(out);
}

// The kill command learns the unit we run in (so that its own journal entries can name it), and
// never a KELVANE_UNIT that whoever started us left in our environment.
TEST(SpawnRunner, KillCommandLearnsTheUnitWeRunIn)
{
    TempDir dir;
    const std::string out = dir.file("unit");
    // ${KELVANE_UNIT-none} prints "none" only when the variable is unset; an empty value would
    // print empty.
    const std::string script = dir.write("unit.sh", "#!/bin/sh\nprintf '%s|%s\\n' \"${KELVANE_UNIT-none}\" \"$KELVANE_PID\" > "
                                                        + out + ".new && mv " + out + ".new " + out + "\n");
    ::chmod(script.c_str(), 0755);
    // Outside any unit this is empty, and the expectation becomes "none": the stale value must be
    // gone, not passed on.
    const std::string unit = platform::unitOfCgroup(TempDir::read("/proc/self/cgroup")).value_or("");
    ::setenv("KELVANE_UNIT", "stale.service", 1);
    const auto runner = platform::makeCommandRunner();
    // The target fields are pid, load, pidfd, start time and rule; pid 4242 is what reaches
    // KELVANE_PID.
    EXPECT_EQ(runner->start(script, "x", platform::KillTarget{4242, "93", -1, std::nullopt, ""}), "");
    ::unsetenv("KELVANE_UNIT");
    EXPECT_EQ(awaitRecord(out), (unit.empty() ? std::string("none") : unit) + "|4242\n");
}

TEST(SpawnRunner, KillCommandGetsThePidfdAsDescriptorThreeAndNoOtherDescriptorOfOurs)
{
    TempDir dir;
    test::ChildProcess judged({KELVANE_TEST_HELPER, "idle", "kv-judged"});
    ASSERT_TRUE(judged.awaitName("kv-judged"));
    // Held without close-on-exec, like the lock of a cron job's flock: it must not leak.
    const int lock = ::open(dir.write("lock", "").c_str(), O_RDONLY);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, judged.pid(), 0));
    ASSERT_GE(lock, 0);
    ASSERT_GE(pidfd, 0);
    // Left over from whoever started us: replaced.
    ::setenv("KELVANE_PIDFD", "7", 1);
    ::setenv("KELVANE_START_TIME", "1", 1);

    const std::string pid = std::to_string(judged.pid());
    ::setenv("KELVANE_RULE", "stale", 1);
    // Descriptor 3 is the only extra one and carries the judged pid, so the lock without
    // close-on-exec did not leak. The stale PIDFD, START_TIME and RULE values are replaced by the
    // target's.
    EXPECT_EQ(recordedStart(dir, {static_cast<std::uint32_t>(judged.pid()), "93", pidfd, 4242, "nightly job"}),
              "fds 0 1 2 3\nKELVANE_LOAD=93\nKELVANE_PID=" + pid
                  + "\nKELVANE_PIDFD=3\nKELVANE_RULE=nightly job\nKELVANE_START_TIME=4242\npidfd " + pid + "\n");
    // Even the stale KELVANE_ values from our environment are missing, so the runner removes them
    // instead of passing them on.
    EXPECT_EQ(recordedStart(dir, {}), "fds 0 1 2\n") << "no target: nothing on 3, no KELVANE_ variable";
    // Without a pidfd there is neither descriptor 3 nor KELVANE_PIDFD, yet KELVANE_RULE is set
    // even when empty.
    EXPECT_EQ(recordedStart(dir, {static_cast<std::uint32_t>(judged.pid()), "120", -1, 77, ""}),
              "fds 0 1 2\nKELVANE_LOAD=120\nKELVANE_PID=" + pid + "\nKELVANE_RULE=\nKELVANE_START_TIME=77\n")
        << "judged by check: the rule is empty";
    // No start time: KELVANE_START_TIME is left out, and the stale "1" with it.
    EXPECT_EQ(recordedStart(dir, {static_cast<std::uint32_t>(judged.pid()), "120", -1, std::nullopt, ""}),
              "fds 0 1 2\nKELVANE_LOAD=120\nKELVANE_PID=" + pid + "\nKELVANE_RULE=\n");
    // A rule's own grace time replaces one from whoever started us, in seconds with milliseconds.
    ::setenv("KELVANE_KILL_GRACE", "9", 1);
    KillTarget graced{static_cast<std::uint32_t>(judged.pid()), "120", -1, std::nullopt, "batch"};
    // 1050 ms is one second and 50 ms, which the runner writes as "1.050", with three decimals, in
    // place of the stale "9".
    graced.graceMs = 1'050;
    EXPECT_EQ(recordedStart(dir, graced),
              "fds 0 1 2\nKELVANE_KILL_GRACE=1.050\nKELVANE_LOAD=120\nKELVANE_PID=" + pid + "\nKELVANE_RULE=batch\n");
    ::unsetenv("KELVANE_KILL_GRACE");
    ::unsetenv("KELVANE_RULE");
    ::unsetenv("KELVANE_PIDFD");
    ::unsetenv("KELVANE_START_TIME");
    ::close(lock);
    ::close(pidfd);
}

}  // namespace
}  // namespace kelvane::platform
