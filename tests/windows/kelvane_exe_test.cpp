// Smoke run of the real Kelvane.exe from a folder of its own, beside a settings file the test
// writes. Needs a display (Xvfb under Wine).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

// Starts `commandLine` with its standard error going to the file `errorFile` (created new).
test::Child startWithStandardError(std::string commandLine, const std::string& errorFile)
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    platform::UniqueHandle error(::CreateFileA(errorFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                               &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                               nullptr));
    test::Child child;
    if (!error)
        return child;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = error.get();
    PROCESS_INFORMATION info{};
    if (::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                         nullptr, nullptr, &startup, &info)) {
        ::CloseHandle(info.hThread);
        child.process = platform::UniqueHandle(info.hProcess);
        child.pid = info.dwProcessId;
    }
    return child;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(KelvaneExe, BusyAtOneMillisecondItNeverKillsASleepingWatchedProcess)
{
    // Where another process's CPU times read as Kelvane's own (Wine), a sleeping process
    // would be listed at Kelvane's load, which at 1 ms per pass is high. The kill command
    // is the test child, which records its start; the first hit would start it.
    test::TempDir dir;
    const std::string program = dir.file("Kelvane.exe");
    std::filesystem::copy_file(test::hostPath(KELVANE_PROGRAM), program);
    const std::string childProgram = dir.file("sleeper.exe");
    std::filesystem::copy_file(test::hostPath(KELVANE_TEST_CHILD), childProgram);
    dir.write("Kelvane.ini", "[Config]\r\npskill=" + childProgram
                                 + "\r\ncheck=sleeper.exe\r\nAbtastrate=1\r\nZyklen=2000000000\r\n"
                                   "anzahl=1\r\n");
    auto sleeper = test::startChild(test::commandLine(childProgram, "sleep 120000"));
    ASSERT_NE(sleeper.pid, 0u);
    const std::string record = dir.file("killed.txt");
    ::SetEnvironmentVariableA("KELVANE_RECORD", record.c_str());  // for the kill command only
    auto run = startWithStandardError(test::commandLine(program), dir.file("stderr.txt"));
    ::SetEnvironmentVariableA("KELVANE_RECORD", nullptr);
    ASSERT_NE(run.pid, 0u) << "cannot start " << program;

    EXPECT_FALSE(test::waitForFile(record, 20s)) << "the kill command started: "
                                                 << test::TempDir::read(record);
    EXPECT_EQ(test::waitForExit(run, 0s), -1) << "Kelvane ended within 20 s";
    EXPECT_EQ(test::TempDir::read(dir.file("Kelvane.log")), "") << "no kill, no line";
    const std::string message = "the CPU load of other processes can't be measured on this system";
    EXPECT_EQ(occurrences(test::TempDir::read(dir.file("stderr.txt")), message),
              test::runningUnderWine() ? 1u : 0u)
        << test::TempDir::read(dir.file("stderr.txt"));
    ::TerminateProcess(sleeper.process.get(), 0);
    test::waitForExit(sleeper, 30s);
}

}  // namespace
}  // namespace kelvane
