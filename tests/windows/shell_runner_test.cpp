// The shell runner: quoting one argument, real starts through ShellExecuteW of a helper that
// records the arguments it got, and the check of a kill command.
#include <gtest/gtest.h>

#include "platform.h"
#include "quote.h"
#include "shell_runner.h"
#include "toolhelp_source.h"
#include "temp_dir.h"
#include "windows_test_support.h"

namespace kelvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(ShellRunner, OneArgumentIsQuotedForTheCommandLineParser)
{
    struct Case {
        const char* argument;
        const char* quoted;
        const char* why;
    };
    const Case cases[] = {
        {"calc.exe", "\"calc.exe\"", "always in quotes"},
        {"my app.exe", "\"my app.exe\"", "blanks stay inside"},
        {"", "\"\"", "empty is still one argument"},
        {"a\"b", "\"a\\\"b\"", "a quote is escaped"},
        {"a\\b", "\"a\\b\"", "a lone backslash stays"},
        {"a\\\\b", "\"a\\\\b\"", "backslashes before a letter stay"},
        {"a\\\"b", "\"a\\\\\\\"b\"", "backslashes before a quote are doubled"},
        {"dir\\", "\"dir\\\\\"", "a trailing backslash is doubled before the closing quote"},
        {"x\\\\", "\"x\\\\\\\\\"", "trailing backslashes, two"},
        {"tab\there", "\"tab\there\"", "tabs stay inside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(quoteArgument(c.argument), c.quoted);
    }
}

// Starts the recorder through the runner with `argument`; the lines it recorded.
std::string recordedArguments(CommandRunner& runner, const test::TempDir& dir, const std::string& argument,
                              int number, const KillTarget& target = {})
{
    const std::string record = dir.file("record-" + std::to_string(number) + ".txt");
    ::SetEnvironmentVariableA("KELVANE_RECORD", record.c_str());
    const std::string problem = runner.start(test::hostPath(KELVANE_TEST_CHILD), argument, target);
    ::SetEnvironmentVariableA("KELVANE_RECORD", nullptr);
    EXPECT_EQ(problem, "");
    if (!test::waitForFile(record, 30s))
        return "(nothing recorded)";
    return test::TempDir::read(record);
}

TEST(ShellRunner, StartedProgramGetsTheNameAsExactlyOneArgument)
{
    test::TempDir dir;
    const auto runner = makeCommandRunner();
    const char* names[] = {"calc.exe", "my busy app.exe", "quote\"inside.exe", "ends with\\"};
    int number = 0;
    for (const std::string name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(recordedArguments(*runner, dir, name, number++), name + "\n");
    }
}

TEST(ShellRunner, StartedProgramLearnsTheJudgedProcessThroughItsEnvironmentAndOursStaysAsItWas)
{
    test::TempDir dir;
    const auto runner = makeCommandRunner();
    // A real process, so that its start time can be read and handed on.
    auto judged = test::startChild(test::commandLine(test::hostPath(KELVANE_TEST_CHILD), "sleep 60000"));
    ASSERT_NE(judged.pid, 0u);
    const auto times = queryProcessTimes(judged.pid);
    ASSERT_TRUE(times.has_value());
    ::SetEnvironmentVariableA("KELVANE_LOAD", "left over");
    EXPECT_EQ(recordedArguments(*runner, dir, "calc.exe", 0,
                                {judged.pid, "93", -1, times->creation100ns, "nightly job"}),
              "calc.exe\nKELVANE_PID=" + std::to_string(judged.pid) + "\nKELVANE_LOAD=93\nKELVANE_START_TIME="
                  + std::to_string(times->creation100ns) + "\nKELVANE_RULE=nightly job\n");
    // The start time is the listed one, never read again at the start: none known, none told.
    // Judged by check: the rule is set, and empty.
    EXPECT_EQ(recordedArguments(*runner, dir, "calc.exe", 2, {judged.pid, "93", -1, std::nullopt, ""}),
              "calc.exe\nKELVANE_PID=" + std::to_string(judged.pid) + "\nKELVANE_LOAD=93\nKELVANE_RULE=\n");
    // A rule's own grace time goes to the kill command as seconds with the milliseconds.
    KillTarget graced{judged.pid, "93", -1, std::nullopt, "nightly job"};
    graced.graceMs = 2'500;
    EXPECT_EQ(recordedArguments(*runner, dir, "calc.exe", 3, graced),
              "calc.exe\nKELVANE_PID=" + std::to_string(judged.pid)
                  + "\nKELVANE_LOAD=93\nKELVANE_RULE=nightly job\nKELVANE_KILL_GRACE=2.500\n");
    test::waitForExit(judged, 0s);
    EXPECT_EQ(recordedArguments(*runner, dir, "calc.exe", 1), "calc.exe\n") << "no target, no variables";
    char value[32] = {};
    EXPECT_GT(::GetEnvironmentVariableA("KELVANE_LOAD", value, sizeof value), 0u);
    EXPECT_STREQ(value, "left over");
    EXPECT_EQ(::GetEnvironmentVariableA("KELVANE_PID", value, sizeof value), 0u);
    ::SetEnvironmentVariableA("KELVANE_LOAD", nullptr);
}

TEST(ShellRunner, OwnerWindowIsPassedAlong)
{
    // The runner takes the main window as owner; with one set, a start still goes through.
    test::TempDir dir;
    const HWND owner = ::CreateWindowExA(0, "STATIC", "owner", 0, 0, 0, 10, 10, nullptr, nullptr,
                                         ::GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(owner, nullptr);
    ShellRunner runner;
    runner.setOwnerWindow(owner);
    EXPECT_EQ(recordedArguments(runner, dir, "owned.exe", 0), "owned.exe\n");
    ::DestroyWindow(owner);
}

TEST(ShellRunner, ProgramThatDoesNotExistGivesOneLineNamingIt)
{
    test::TempDir dir;
    const std::string missing = dir.file("no-such-killer.exe");
    const auto runner = makeCommandRunner();
    const std::string problem = runner->start(missing, "calc.exe");
    const std::string prefix = "cannot start kill command '" + missing + "': ";
    EXPECT_EQ(problem.rfind(prefix, 0), 0u) << problem;
    EXPECT_GT(problem.size(), prefix.size()) << "the reason is given";
    EXPECT_EQ(problem.find_first_of("\r\n"), std::string::npos) << problem;
}

TEST(ShellRunner, ABareNameBesideTheProgramStartsFromThereWithEveryTextExactly)
{
    // The test program's folder holds the recorder, as Kelvane.exe's holds kelvane-kill.exe;
    // the current folder is elsewhere, as for the installer's task.
    test::TempDir dir;
    const std::string record = dir.file("record.txt");
    wchar_t previous[MAX_PATH];
    ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryW(dir.path().wstring().c_str()));
    ::SetEnvironmentVariableA("KELVANE_RECORD", record.c_str());
    KillTarget target;
    target.pid = 4711;
    target.loadText = "93";
    target.rule = "中文 Łukasz";
    const auto runner = makeCommandRunner();
    const std::string problem = runner->start("windows_test_child", "Жук café 中.exe", target);
    ::SetEnvironmentVariableA("KELVANE_RECORD", nullptr);
    ::SetCurrentDirectoryW(previous);
    ASSERT_EQ(problem, "");
    ASSERT_TRUE(test::waitForFile(record, 30s));
    EXPECT_EQ(test::TempDir::read(record), "Жук café 中.exe\nKELVANE_PID=4711\nKELVANE_LOAD=93\nKELVANE_RULE=中文 Łukasz\n");
}

TEST(CommandCheck, ABareNameBesideTheProgramRunsAndAFolderThatIsGoneIsNamed)
{
    EXPECT_EQ(checkCommand("windows_test_child").outcome, CommandCheck::Outcome::Runs);
    EXPECT_EQ(checkCommand("windows_test_child.exe").outcome, CommandCheck::Outcome::Runs);
    // After an upgrade into another folder, settings that still name the old one.
    test::TempDir dir;
    const std::string gone = dir.file("Kelvane-1.0") + "\\kelvane-kill.exe";
    const CommandCheck check = checkCommand(gone);
    EXPECT_EQ(check.outcome, CommandCheck::Outcome::Fails);
    EXPECT_EQ(check.reason, "its folder '" + dir.file("Kelvane-1.0") + "\\' does not exist");
    EXPECT_EQ(checkCommand("no-such-command-kv24").outcome, CommandCheck::Outcome::Fails);
}

}  // namespace
}  // namespace kelvane::platform
