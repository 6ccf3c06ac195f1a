// The watch without a window on Windows: the headless loop, with its errors also in the log.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_process_source.h"
#include "fakes.h"
#include "gui/headless/headless.h"
#include "gui/win32/error_log.h"
#include "report.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

TEST(ErrorLogLine, DateTimeErrorAndTheTextOnOneLine)
{
    struct Case {
        platform::LocalTime time;
        std::string report;
        std::string line;
    };
    const Case cases[] = {
        {{2026, 12, 14, 19, 20, 1}, "Kelvane: cannot start kill command 'k.exe': Access is denied",
         "12/14/26 19:20:01: error: cannot start kill command 'k.exe': Access is denied"},
        {{2026, 12, 14, 0, 0, 0}, "Kelvane: at midnight", "12/14/26: error: at midnight"},  // as a kill line
        {{2026, 12, 14, 8, 0, 0}, "two\r\nlines\tand a tab", "12/14/26 08:00:00: error: two\\x0D\\x0Alines\\x09and a tab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_EQ(gui::errorLogLine(c.time, "12/14/26", c.time.hour == 8 ? "08:00:00" : "19:20:01", c.report),
                  c.line);
    }
}

TEST(WithoutAWindow, AKillCommandThatCantStartIsInTheLogBeforeTheKillLine)
{
    test::TempDir dir;
    test::FakeProcessSource world;
    test::FakeCommandRunner runner;
    runner.failWith = "cannot start kill command 'k.exe': The system cannot find the file specified";
    world.add(20, "hog.exe");
    // Time and CPU time pass after each reading's closing clock read: hog.exe at full load.
    int reads = 0;
    world.onClockRead = [&] {
        if (reads++ % 2 == 1) {
            world.advanceMs(20);
            world.addCpuMs(20, 20);
        }
    };
    const std::string ini = "[Config]\npskill=k.exe\ncheck=hog.exe\nanzahl=1\nAbtastrate=20\nZyklen=100\n";
    TForm1 form(Services{world, runner, [ini] { return std::make_unique<TextProfile>(ini); }, dir.file("Kelvane.log")});
    {
        const gui::ErrorsToLog errors(form);
        EXPECT_EQ(gui::runHeadless(form), 0);
    }
    ASSERT_EQ(runner.started.size(), 1u);
    const std::string log = test::TempDir::read(dir.file("Kelvane.log"));
    const auto error = log.find(": error: " + runner.failWith + "\r\n");
    const auto kill = log.find(" % hog.exe\r\n");
    EXPECT_NE(error, std::string::npos) << log;
    EXPECT_NE(kill, std::string::npos) << log;
    EXPECT_LT(error, kill) << log;

    // Gone with the run: a later error is not written there.
    report("after the run");
    EXPECT_EQ(test::TempDir::read(dir.file("Kelvane.log")), log);
}

}  // namespace
}  // namespace kelvane
