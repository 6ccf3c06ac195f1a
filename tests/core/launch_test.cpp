// The kill command launcher on a fake runner.
#include <gtest/gtest.h>

#include "fakes.h"
#include "launch.h"

namespace kelvane {
namespace {

// An empty command hands nothing to the runner, even though a name is given.
TEST(Launch, EmptyCommandStartsNothing)
{
    test::FakeCommandRunner runner;
    ShellRun(runner, "", "calc.exe");
    EXPECT_TRUE(runner.started.empty());
}

// A 405-character command, and a name with quotes and $(x), reach the runner unchanged: neither is
// cut, quoted nor split.
TEST(Launch, CommandAndNamePassWholeWhateverTheirLength)
{
    test::FakeCommandRunner runner;
    const std::string command = "/opt/" + std::string(400, 'k');
    const std::string name = std::string(300, 'n') + " \"q\" $(x)";
    ShellRun(runner, command, name);
    ASSERT_EQ(runner.started.size(), 1u);
    EXPECT_EQ(runner.started[0].first, command);
    EXPECT_EQ(runner.started[0].second, name);
}

// The runner's failure text goes to standard error after "Kelvane: ", ended by one newline.
TEST(Launch, CommandThatCannotStartIsReportedOnStandardErrorInOneLine)
{
    test::FakeCommandRunner runner;
    runner.failWith = "cannot start kill command '/nope': No such file or directory";
    ::testing::internal::CaptureStderr();
    ShellRun(runner, "/nope", "x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Kelvane: cannot start kill command '/nope': No such file or directory\n");
}

}  // namespace
}  // namespace kelvane
