// The real program end to end, without a display: start-up, cycles, and kills of real
// processes through a real kill command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "child_process.h"
#include "eventually.h"
#include "command_line.h"
#include "program_run.h"

namespace kelvane {
namespace {

using test::ChildProcess;
using test::ProgramFolder;
using test::TempDir;

// A kill command that records each argument list (arguments NUL-ended, one list per line)
// and then ends the process through the shipped wrapper.
std::string recordingKiller(const ProgramFolder& folder)
{
    const std::string path = folder.dir.write(
        "record-and-kill",
        "#!/bin/sh\n"
        "{ printf '%s\\0' \"$@\"; printf '\\n'; } >> '" + folder.dir.file("started") + "'\n"
        "exec '" KELVANE_KILL_WRAPPER "' \"$1\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

std::string started(const ProgramFolder& folder)
{
    return TempDir::read(folder.dir.file("started"));
}

// The kill command's record once it has one whole line: the command is detached and may
// still be starting when the program has ended.
std::string awaitStarted(const ProgramFolder& folder)
{
    test::eventually([&] { return !started(folder).empty() && started(folder).back() == '\n'; });
    return started(folder);
}

// Waits up to twenty seconds for `child` to end; true when it did.
bool ended(ChildProcess& child)
{
    return test::eventually([&] { return !child.running(); });
}

TEST(Program, RunWithoutSettingsEndsByItsCyclesAndLeavesAnEmptyLog)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    const auto result = folder.run();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "Kelvane: settings file '" + folder.settings()
                              + "' was not found; every key takes its default\n");
    EXPECT_TRUE(std::filesystem::exists(folder.defaultLog()));
    EXPECT_EQ(std::filesystem::file_size(folder.defaultLog()), 0u);
}

TEST(Program, DisplayThatCannotBeReachedRunsWithoutAWindow)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    folder.writeSettings("[Config]\n");
    const auto result = folder.run({"DISPLAY=:97"});  // no X server listens there
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "Kelvane: cannot open display ':97'; running without a window.\n");
}

TEST(Program, ZeroIntervalWithoutADisplayEndsAtOnceWithCodeTwo)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    folder.writeSettings("[Config]\nAbtastrate=-1\n");
    const auto result = folder.run();
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("\"Abtastrate\") is 0 ms"), std::string::npos) << result.err;
}

TEST(Program, LogThatCannotBeCreatedIsReportedAndTheRunStillEndsWithCodeOne)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    const std::string bad = folder.dir.file("no/such/dir/k.log");
    folder.writeSettings("[Config]\nProtokoll=" + bad + "\nZyklen=1\n");
    const auto result = folder.run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Kelvane: cannot create log file '" + bad + "': No such file or directory.\n");
}

TEST(Program, BusyWatchedProcessIsKilledOnceAndTheKillIsLogged)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-e2e-burn"});
    ASSERT_TRUE(burner.awaitName("kv-e2e-burn"));
    folder.writeSettings("[Config]\npskill=" + recordingKiller(folder)
                         + "\ncheck=kv-e2e-burn\nanzahl=3\nAbtastrate=100\nZyklen=300\n");
    const auto began = std::chrono::steady_clock::now();
    const auto result = folder.run();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(25))
        << "ends at the kill, before its 300 cycles of 100 ms";
    EXPECT_EQ(awaitStarted(folder), std::string("kv-e2e-burn") + '\0' + "\n");
    EXPECT_TRUE(ended(burner));
    const std::string log = TempDir::read(folder.defaultLog());
    EXPECT_TRUE(std::regex_match(log, std::regex(".+: [0-9]+ % kv-e2e-burn\r\n"))) << log;
}

// The kill command here records its pid and then keeps running for two minutes; the run must
// end at the kill all the same, leaving the command running.
TEST(Program, KillCommandThatKeepsRunningHoldsUpNeitherThePassNorTheEnd)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-e2e-slow"});
    ASSERT_TRUE(burner.awaitName("kv-e2e-slow"));
    const std::string pidFile = folder.dir.file("command-pid");
    const std::string command = folder.dir.write(
        "record-and-stay", "#!/bin/sh\necho $$ > '" + pidFile + ".new'\nmv '" + pidFile + ".new' '"
                               + pidFile + "'\nexec sleep 120\n");
    std::filesystem::permissions(command, std::filesystem::perms::owner_all);
    folder.writeSettings("[Config]\npskill=" + command
                         + "\ncheck=kv-e2e-slow\nanzahl=1\nAbtastrate=100\nZyklen=300\n");
    const auto result = folder.run();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(pidFile); })) << "the command started";
    const std::string commandPid = TempDir::read(pidFile).substr(0, TempDir::read(pidFile).find('\n'));
    const std::string stat = TempDir::read("/proc/" + commandPid + "/stat");
    ASSERT_NE(stat.rfind(") "), std::string::npos) << "the command still runs after the program has ended";
    EXPECT_NE(stat[stat.rfind(") ") + 2], 'Z') << "the command still runs after the program has ended";
    ::kill(std::stoi(commandPid), SIGKILL);  // reparented to init, which reaps it
    EXPECT_NE(TempDir::read(folder.defaultLog()).find("% kv-e2e-slow\r\n"), std::string::npos);
}

TEST(Program, IdleWatchedProcessIsLeftAloneAndTheRunEndsByItsCycles)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    ChildProcess idle({KELVANE_TEST_HELPER, "idle", "kv-e2e-idle"});
    ASSERT_TRUE(idle.awaitName("kv-e2e-idle"));
    folder.writeSettings("[Config]\npskill=" + recordingKiller(folder)
                         + "\ncheck=kv-e2e-idle\nanzahl=1\nZyklen=5\n");
    const auto result = folder.run();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(started(folder), "");
    EXPECT_TRUE(idle.running());
    EXPECT_EQ(TempDir::read(folder.defaultLog()), "");
}

TEST(Program, HostileNameReachesTheKillCommandAsOneUnchangedArgument)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    const std::string name = "a $(touch x);\"";  // 14 bytes: fits the kernel's 15
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", name});
    ASSERT_TRUE(burner.awaitName(name));
    folder.writeSettings("[Config]\npskill=" + recordingKiller(folder)
                         + "\ncheck=" + name + "\nanzahl=2\nAbtastrate=100\nZyklen=300\n");
    const auto result = folder.run();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(awaitStarted(folder), name + '\0' + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder.dir.file("x")));
    EXPECT_TRUE(ended(burner));
}

TEST(Program, DryRunWithoutKillCommandLogsWhatItWouldKillToStandardOutput)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-e2e-dry"});
    ASSERT_TRUE(burner.awaitName("kv-e2e-dry"));
    folder.writeSettings("[Config]\npskill=\nProtokoll=\ncheck=kv-e2e-dry\nanzahl=1\nAbtastrate=100\nZyklen=300\n");
    const auto result = folder.run();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex(".+: [0-9]+ % kv-e2e-dry\n"))) << result.out;
    EXPECT_TRUE(burner.running());
    EXPECT_FALSE(std::filesystem::exists(folder.defaultLog()));
}

TEST(Program, TerminationSignalEndsTheRunLikeAClose)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        ProgramFolder folder(KELVANE_PROGRAM);
        folder.writeSettings("[Config]\nAbtastrate=3000\nZyklen=1000\n");
        const pid_t pid = folder.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid, signal);
        const auto began = std::chrono::steady_clock::now();
        const auto result = folder.wait();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    }
}

TEST(Program, GermanLocaleGivesTheGermanDateInTheLogLine)
{
    locale_t german = ::newlocale(LC_TIME_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    if (german == static_cast<locale_t>(nullptr))
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (Debian: locales-all)";
    ::freelocale(german);
    ProgramFolder folder(KELVANE_PROGRAM);
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "calc.exe"});
    ASSERT_TRUE(burner.awaitName("calc.exe"));
    folder.writeSettings("[Config]\ncheck=calc.exe\nanzahl=1\nAbtastrate=100\nZyklen=300\n");
    const auto result = folder.run({"LC_ALL=de_DE.UTF-8"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string log = TempDir::read(folder.defaultLog());
    EXPECT_TRUE(std::regex_match(
        log, std::regex("[0-3][0-9]\\.[01][0-9]\\.20[0-9][0-9]( [0-2][0-9]:[0-5][0-9]:[0-5][0-9])?: [0-9]+ % calc\\.exe\r\n")))
        << log;
}

TEST(Program, LocaleThatIsNotInstalledFallsBackToTheCLocale)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-e2e-c"});
    ASSERT_TRUE(burner.awaitName("kv-e2e-c"));
    folder.writeSettings("[Config]\ncheck=kv-e2e-c\nanzahl=1\nAbtastrate=100\nZyklen=300\n");
    const auto result = folder.run({"LC_ALL=xx_NOWHERE.UTF-8"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string log = TempDir::read(folder.defaultLog());
    EXPECT_TRUE(std::regex_match(
        log, std::regex("[01][0-9]/[0-3][0-9]/[0-9][0-9]( [0-2][0-9]:[0-5][0-9]:[0-5][0-9])?: [0-9]+ % kv-e2e-c\r\n")))
        << log;
}

std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// Every command line that asks for no watch answers and ends, and a watched burner that a run
// would kill survives all of them.
TEST(Program, CommandLinesThatAreNoRunStartNothing)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "300", "--name", "kv-e2e-args"});
    ASSERT_TRUE(burner.awaitName("kv-e2e-args"));
    folder.writeSettings("[Config]\npskill=" + recordingKiller(folder)
                         + "\ncheck=kv-e2e-args\nanzahl=1\nAbtastrate=100\nZyklen=300\n");
    const std::string typo = folder.dir.write("typo.ini", "[Config]\nchek=kv-e2e-args\n");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;  // the first line of standard output
        std::string err;  // the first line of standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: kelvane [--settings FILE] [--verbose] [--repeat] [--metrics-dir DIR]", ""},
        {{"-h"}, 0, "Usage: kelvane [--settings FILE] [--verbose] [--repeat] [--metrics-dir DIR]", ""},
        {{"--version"}, 0, "Kelvane 1.0.0", ""},
        {{"-V"}, 0, "Kelvane 1.0.0", ""},
        {{"-v", "--help"}, 0, "Usage: kelvane [--settings FILE] [--verbose] [--repeat] [--metrics-dir DIR]", ""},
        {{"--check"}, 0, "Settings file: " + folder.settings(), ""},
        {{"--check", "-c", typo}, kExitConfig, "Settings file: " + typo, ""},
        {{"--check", "-c", typo, "-c", folder.dir.path().string()}, kExitNoInput, "",
         "Kelvane: cannot read settings file '" + folder.dir.path().string() + "': it is not a regular file; nothing is watched"},
        {{"--check", "--settings=" + folder.dir.file("none.ini")}, kExitNoInput, "",
         "Kelvane: cannot read settings file '" + folder.dir.file("none.ini")
             + "': No such file or directory; nothing is watched"},
        {{"--settings=" + folder.dir.file("none.ini")}, kExitNoInput, "",
         "Kelvane: cannot read settings file '" + folder.dir.file("none.ini")
             + "': No such file or directory; nothing is watched"},
        {{"--dry-run"}, 64, "", "kelvane: unknown option '--dry-run' (see kelvane --help)"},
        {{"bogus"}, 64, "", "kelvane: unexpected argument 'bogus' (see kelvane --help)"},
        {{"-platform", "xcb"}, 64, "", "kelvane: unknown option '-p' in '-platform' (see kelvane --help)"},
        {{"-platform", "bogus"}, 64, "", "kelvane: unknown option '-p' in '-platform' (see kelvane --help)"},
        {{"-c"}, 64, "", "kelvane: option '-c' needs a file name (see kelvane --help)"},
        {{"--help", "bogus"}, 64, "", "kelvane: unexpected argument 'bogus' (see kelvane --help)"},
        {{"-v", "--check=1"}, 64, "", "kelvane: option '--check' takes no value (see kelvane --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto result = folder.runWith(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(firstLine(result.out), c.out);
        EXPECT_EQ(firstLine(result.err), c.err);
        if (c.exitCode == kExitUsage) {
            EXPECT_EQ(result.err, c.err + "\n") << "one line";
            EXPECT_EQ(result.out, "");
        }
    }
    EXPECT_EQ(started(folder), "");
    EXPECT_TRUE(burner.running());
    EXPECT_FALSE(std::filesystem::exists(folder.defaultLog())) << "no run made its log";
}

// Expected: an answer lost to a full disk or a reader that went away is a one-line error and
// exit code 74, never an abort with a core.
TEST(Program, AnswerThatCantBeWrittenEndsWithSeventyFourAndOneLine)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::close(pipeFds[0]);  // the reader is gone before a byte is written
    struct Output {
        std::string path;
        std::string reason;
    };
    const Output outputs[] = {
        {"/dev/full", "No space left on device"},
        {"/proc/self/fd/" + std::to_string(pipeFds[1]), "Broken pipe"},
    };
    for (const Output& output : outputs) {
        for (const std::string option : {"--help", "--version", "--check"}) {
            SCOPED_TRACE(option + " > " + output.path);
            // Spawned here: the harness would read its output file back, and /dev/full never ends.
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, output.path.c_str(), O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, folder.dir.file("err").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::string program = folder.program();
            std::string argument = option;
            char* argv[] = {program.data(), argument.data(), nullptr};
            pid_t pid = -1;
            ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
            posix_spawn_file_actions_destroy(&actions);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), kExitIoError);
            EXPECT_EQ(TempDir::read(folder.dir.file("err")),
                      "Kelvane: cannot write to standard output: " + output.reason + "\n");
        }
    }
    ::close(pipeFds[1]);
}

TEST(Program, CheckPrintsTheSixValuesWhereEachCameFromAndTheFindings)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    folder.writeSettings("[Config]\npskill=/bin/true\nAbtastrate=200ms\nchek=hog\n[Watch:job]\ncmdline=*job.py*\n");
    const auto result = folder.runWith({"--check"});
    EXPECT_EQ(result.exitCode, kExitConfig) << "a typing error and a rejected value are errors";
    const std::string at = "settings file '" + folder.settings() + "', ";
    EXPECT_EQ(result.out, "Settings file: " + folder.settings() + "\n"
                          "pskill=/bin/true (from the file)\n"
                          "check= (default: the key is missing)\n"
                          "Protokoll=" + folder.defaultLog() + " (default: the key is missing)\n"
                          "Abtastrate=50 (default: '200ms' is not a whole number)\n"
                          "Zyklen=10 (default: the key is missing)\n"
                          "anzahl=5 (default: the key is missing)\n"
                          "perprocess=0 (default: the key is missing)\n"
                          "1 watch rule:\n"
                          "[Watch:job] cmdline=*job.py* (hits counted per process)\n"
                          "2 findings:\n"
                          "error: " + at + "line 3: 'Abtastrate=200ms' is not a whole number; the default 50 is used\n"
                          "error: " + at + "line 4: unknown key 'chek' is passed over; did you mean 'check'?\n")
        << "no 'nothing is watched': the rule watches";
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(std::filesystem::exists(folder.defaultLog())) << "a check creates no log";
}

// Where standard error is the journal's stream (a service's check before it starts), a check
// that fails also puts each finding there at its priority, so that the journal's errors and
// warnings say why the start failed; a check that passes, or one whose standard error is not
// the journal's, writes nothing there. The report on standard output is the same in each case.
TEST(Program, AFailingCheckUnderTheJournalGivesItsFindingsTheirPriorities)
{
    struct Case {
        const char* what;
        std::string settings;
        bool journal;  // whether JOURNAL_STREAM names standard error
        int exitCode;
        std::string err;  // with AT for "settings file '...', "
    };
    const Case cases[] = {
        {"failing, under the journal", "[Config]\nchek=hog\nAbtastrate=0\n", true, kExitConfig,
         "<3>Kelvane: AT line 2: unknown key 'chek' is passed over; did you mean 'check'?\n"
         "<3>Kelvane: 'Abtastrate' is 0 ms, which stops sampling: a run without a window ends at once with exit "
         "code 2\n"
         "<4>Kelvane: nothing is watched: 'check' is empty\n"},
        {"failing, elsewhere", "[Config]\nchek=hog\nAbtastrate=0\n", false, kExitConfig, ""},
        {"passing with a warning, under the journal", "[Config]\nAbtastrate=100\n", true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramFolder folder(KELVANE_PROGRAM);
        folder.writeSettings(c.settings);
        const std::string stream = folder.dir.write("stderr", "");
        struct stat info{};
        ASSERT_EQ(::stat(stream.c_str(), &info), 0);
        const std::string named = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + (c.journal ? 0 : 1));
        const auto result = folder.runWith({"--check"}, {"JOURNAL_STREAM=" + named});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        std::string err = c.err;
        const std::string at = "settings file '" + folder.settings() + "', ";
        for (std::size_t place; (place = err.find("AT ")) != std::string::npos;)
            err.replace(place, 3, at);
        EXPECT_EQ(result.err, err);
        EXPECT_NE(result.out.find("warning: nothing is watched: 'check' is empty\n"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find('<'), std::string::npos) << "the report stays plain: " << result.out;
    }
}

// The settings file the Debian package ships passes the check its service runs before each
// start (exit code 0, warnings alone), and counts each process's hits on its own.
TEST(Program, ThePackagesSettingsPassTheCheck)
{
    std::string shipped = TempDir::read(KELVANE_PACKAGE_SETTINGS);
    ASSERT_NE(shipped.find("\nperprocess=1\n"), std::string::npos) << shipped;
    ASSERT_EQ(shipped.find("\nperprocess=0\n"), std::string::npos) << shipped;
    // The kill helper where the package puts it, or the one built here when none is installed.
    const std::string installedKill = "/usr/lib/kelvane/kelvane-kill";
    if (!std::filesystem::exists(installedKill)) {
        const auto at = shipped.find("\npskill=" + installedKill + "\n");
        ASSERT_NE(at, std::string::npos) << shipped;
        shipped.replace(at + 8, installedKill.size(), KELVANE_KILL_WRAPPER);
    }
    ProgramFolder folder(KELVANE_PROGRAM);
    const std::string settings = folder.dir.write("package.ini", shipped);
    const auto result = folder.runWith({"--check", "-c", settings});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("\nperprocess=1 (from the file)\n"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("\n1 finding:\nwarning: nothing is watched: 'check' is empty\n")) << result.out;
    EXPECT_EQ(result.err, "");
}

// --check --metrics-dir judges the folder as a run would write to it: one that is not there,
// is not a folder or can't be written to is an error (78), as an unwritable log is.
TEST(Program, CheckJudgesTheMetricsFolder)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    folder.writeSettings("[Config]\npskill=/bin/true\ncheck=hog\n");
    const std::string good = folder.dir.file("good");
    std::filesystem::create_directory(good);
    const std::string readOnly = folder.dir.file("read-only");
    std::filesystem::create_directory(readOnly);
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const std::string missing = folder.dir.file("missing");
    const std::string file = folder.dir.write("a-file", "");
    struct Case {
        std::string dir;
        int exitCode;
        std::string problem;  // empty: no finding about it
    };
    std::vector<Case> cases = {
        {good, 0, ""},
        {missing, kExitConfig, "No such file or directory"},
        {file, kExitConfig, "it is not a folder"},
    };
    if (::geteuid() != 0)  // root may write anywhere
        cases.push_back({readOnly, kExitConfig, "Permission denied"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        const auto result = folder.runWith({"--check", "--metrics-dir", c.dir});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        const std::string finding = "error: the metrics folder '" + c.dir + "' can't take the metrics file: ";
        if (c.problem.empty())
            EXPECT_EQ(result.out.find("metrics folder"), std::string::npos) << result.out;
        else
            EXPECT_NE(result.out.find(finding + c.problem + " (a run warns at each failed write and goes on)\n"),
                      std::string::npos)
                << result.out;
        EXPECT_TRUE(std::filesystem::is_empty(good)) << "a check writes nothing there";
    }
}

// An output that fails never ends a repeating watch: a metrics folder that is not there is
// one warning, the runs go on, and once the folder is made the file is written, a warning
// says so and the file counts the failed writes.
TEST(Program, RepeatingWatchGoesOnPastAMetricsFolderThatIsNotThere)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    folder.writeSettings("[Config]\npskill=/bin/true\ncheck=kv-no-such-process\nAbtastrate=20\nZyklen=2\n");
    const std::string metrics = folder.dir.file("metrics");
    test::Launched run(folder, {}, {}, {"--repeat", "--metrics-dir", metrics});
    const std::string failed = "Kelvane: metrics: cannot create '" + metrics + "/.";
    ASSERT_TRUE(test::eventually([&] { return run.err().find(failed) != std::string::npos; })) << run.err();
    // Runs of two ticks each go by; a watch that ended at the failure would never see the
    // folder made.
    std::filesystem::create_directory(metrics);
    const std::string prom = metrics + "/kelvane.prom";
    ASSERT_TRUE(test::eventually([&] { return run.err().find("Kelvane: metrics: written again") != std::string::npos; }))
        << run.err();
    // The failures show once a later write is made.
    std::string text;
    ASSERT_TRUE(test::eventually([&] {
        text = TempDir::read(prom);
        return text.find("kelvane_output_errors_total{output=\"metrics\"} 0\n") == std::string::npos
               && text.find("kelvane_output_errors_total{output=\"metrics\"} ") != std::string::npos;
    })) << text;
    ::kill(run.pid(), SIGTERM);
    const auto result = run.wait(std::chrono::seconds(20));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::size_t warnings = 0;
    for (auto at = result.err.find(failed); at != std::string::npos; at = result.err.find(failed, at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << "one warning for the streak: " << result.err;
    EXPECT_EQ(result.err.find("error"), std::string::npos) << result.err;
    EXPECT_NE(TempDir::read(prom).find("kelvane_up 0\n"), std::string::npos) << "the end is written";
}

// --settings reads another file, and the default log is beside it (a check says so too).
// --verbose shows each pass and the summary on standard error.
TEST(Program, SettingsOptionReadsThatFileAndVerboseTellsEachPass)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-e2e-opt"});
    ASSERT_TRUE(burner.awaitName("kv-e2e-opt"));
    TempDir elsewhere;
    const std::string settings = elsewhere.write(
        "watch.ini", "[Config]\npskill=" + recordingKiller(folder)
                         + "\ncheck=kv-e2e-opt\nanzahl=2\nAbtastrate=100\nZyklen=300\n");
    const std::string besideSettings = elsewhere.file("watch.log");
    const auto check = folder.runWith({"--check", "-c", settings});
    EXPECT_NE(check.out.find("\nProtokoll=" + besideSettings + " (default: the key is missing)\n"),
              std::string::npos) << check.out;
    const auto result = folder.runWith({"-v", "--settings", settings});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(ended(burner));  // the kill command records its arguments before it kills
    EXPECT_EQ(started(folder), std::string("kv-e2e-opt") + '\0' + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder.defaultLog())) << "a log beside the program";
    const std::string log = TempDir::read(besideSettings);
    EXPECT_TRUE(std::regex_match(log, std::regex(".+: [0-9]+ % kv-e2e-opt\r\n"))) << log;
    EXPECT_TRUE(std::regex_search(
        result.err, std::regex("Kelvane: pass [0-9]+: [0-9]+ %: kv-e2e-opt, watched, hit 2 of 2, [0-9]+ cycles left\n")))
        << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex("\nKelvane: [0-9]+ passes, 2 hits, 1 kill\n")))
        << result.err;
}

TEST(Program, VerboseRunThatKillsNothingSaysWhy)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    folder.writeSettings("[Config]\ncheck=kv-nothing-here\nZyklen=3\nAbtastrate=100\n");
    const auto result = folder.runWith({"--verbose"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex("^Kelvane: pass 1: ")));
    EXPECT_NE(result.err.find("Kelvane: pass 3: "), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with("Kelvane: 3 passes, 0 hits, 0 kills\n")) << result.err;
}

// Without a window: 0 unless an error was reported during the run; findings are no errors.
TEST(Program, ExitStatusWithoutAWindow)
{
    struct Case {
        const char* why;
        std::string settings;
        int exitCode;
    };
    const Case cases[] = {
        {"a clean run", "[Config]\nZyklen=2\n", 0},
        {"findings only", "[Config]\nZyklen=2\nchek=x\nanzahl=3 ; three\n", 0},
        {"log file that can't be created", "[Config]\nZyklen=2\nProtokoll=/nonexistent/dir/k.log\n", 1},
        {"interval 0", "[Config]\nAbtastrate=0\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ProgramFolder folder(KELVANE_PROGRAM);
        folder.writeSettings(c.settings);
        const auto result = folder.run();
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    }
}

TEST(Program, KillCommandThatCannotStartIsReportedAndGivesCodeOne)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-e2e-nocmd"});
    ASSERT_TRUE(burner.awaitName("kv-e2e-nocmd"));
    folder.writeSettings("[Config]\npskill=/nonexistent/kill\ncheck=kv-e2e-nocmd\nanzahl=1\n"
                         "Abtastrate=100\nZyklen=300\n");
    const auto result = folder.run();
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("Kelvane: cannot start kill command '/nonexistent/kill': "), std::string::npos)
        << result.err;
    EXPECT_TRUE(burner.running());
}

// Under systemd, standard output and error are one stream that JOURNAL_STREAM names by its
// device and inode; each line then carries its priority as the journal reads it. (The journal's
// socket is one that takes nothing here, so the findings and errors stay lines.)
TEST(Program, JournalStreamGivesEachLineItsPriority)
{
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-e2e-jrnl"});
    ASSERT_TRUE(burner.awaitName("kv-e2e-jrnl"));
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "journal" : "elsewhere");
        ProgramFolder folder(KELVANE_PROGRAM);
        // A dry run to standard output would not report an error; a kill command that can't
        // start does, and the kill is still logged.
        folder.writeSettings("[Config]\npskill=/nonexistent/kill\nProtokoll=\nchek=1\ncheck=kv-e2e-jrnl\n"
                             "anzahl=1\nAbtastrate=100\nZyklen=300\n");
        const std::string stream = folder.dir.write("stdout", "");
        struct stat info{};
        ASSERT_EQ(::stat(stream.c_str(), &info), 0);
        const std::string named = journal ? std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)
                                          : std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
        // Standard error joins standard output, as in a service.
        std::vector<std::string> env = {"JOURNAL_STREAM=" + named};
        if (journal)
            env.push_back("KELVANE_JOURNAL_SOCKET=" + folder.dir.file("no-journal"));
        test::Launched run(folder, {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"}, env);
        const auto result = run.wait();
        EXPECT_EQ(result.exitCode, 1) << result.out;
        const std::string warning = journal ? "<4>" : "", error = journal ? "<3>" : "", notice = journal ? "<5>" : "";
        EXPECT_TRUE(std::regex_search(result.out, std::regex("(^|\n)" + warning + "Kelvane: settings file '[^']+', line 4: unknown key 'chek'")))
            << result.out;
        EXPECT_TRUE(std::regex_search(result.out, std::regex("(^|\n)" + error + "Kelvane: cannot start kill command '/nonexistent/kill'")))
            << result.out;
        EXPECT_TRUE(std::regex_search(result.out, std::regex("(^|\n)" + notice + "[^<\n]+: [0-9]+ % kv-e2e-jrnl\n")))
            << result.out;
        if (!journal) {
            EXPECT_EQ(result.out.find('<'), std::string::npos) << result.out;
        }
    }
}

}  // namespace
}  // namespace kelvane
