// Smoke run of the real Kelvane.exe from a folder of its own, beside a settings file the test
// writes. Needs a display (Xvfb under Wine).
#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"
#include "windows_test_support.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

TEST(KelvaneExe, WithThreeCyclesItEndsByItselfWithCodeZeroAndCreatesItsLog)
{
    test::TempDir dir;
    const std::string program = dir.file("Kelvane.exe");
    std::filesystem::copy_file(test::hostPath(KELVANE_PROGRAM), program);
    dir.write("Kelvane.ini", "[Config]\r\nZyklen=3\r\nAbtastrate=50\r\n");
    auto run = test::startChild(test::commandLine(program));
    ASSERT_NE(run.pid, 0u) << "cannot start " << program;
    EXPECT_EQ(test::waitForExit(run, 60s), 0) << "-1: still running after a minute";
    EXPECT_TRUE(std::filesystem::exists(dir.file("Kelvane.log")));
    EXPECT_EQ(test::TempDir::read(dir.file("Kelvane.log")), "") << "no kill, no line";
}

}  // namespace
}  // namespace kelvane
