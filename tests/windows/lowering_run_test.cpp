// The whole program's lowering on Windows: a watch rule with the lower step drops a burning
// process to IDLE_PRIORITY_CLASS, the process stays there when the watch is killed, and
// `Kelvane.exe --release` or the next watch's start gives it back its own earlier class from
// the undo record. Every wait is bounded and polls for the state it waits for.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "lowering_record.h"
#include "platform.h"
#include "temp_dir.h"
#include "windows_test_support.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// KELVANE_RUNTIME_DIR for the processes this test starts, while it lives.
struct RuntimeDir {
    explicit RuntimeDir(const std::string& dir) { ::SetEnvironmentVariableA("KELVANE_RUNTIME_DIR", dir.c_str()); }
    ~RuntimeDir() { ::SetEnvironmentVariableA("KELVANE_RUNTIME_DIR", nullptr); }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;
};

// A child process ended when the test ends, however it ends.
struct Started {
    test::Child child;
    explicit Started(const std::string& commandLine, HANDLE standardError = nullptr)
        : child(test::startChild(commandLine, standardError))
    {
    }
    ~Started()
    {
        if (child.process)
            test::waitForExit(child, 0s);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    DWORD priorityClass() const { return ::GetPriorityClass(child.process.get()); }
};

// Polls `done` until it holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool emptyFolder(const std::string& dir)
{
    return std::filesystem::is_empty(dir);
}

std::string program()
{
    return test::hostPath(KELVANE_PROGRAM);
}

// A burning child with a class of its own, below normal, so that "its earlier class" is seen.
struct Burner : Started {
    Burner() : Started(test::commandLine(test::hostPath(KELVANE_TEST_CHILD), "burn 600000")) {}
};

TEST(LoweringRun, AWatchLowersABurnerItStaysLowWhenKilledAndReleaseGivesItsClassBack)
{
    test::TempDir dir;
    const std::string records = dir.file("run");
    const RuntimeDir runtime(records);
    Burner burner;
    ASSERT_TRUE(burner.child.process);
    ASSERT_TRUE(::SetPriorityClass(burner.child.process.get(), BELOW_NORMAL_PRIORITY_CLASS));
    // limit=1: any measured load of the burner is a breach, however busy the machine is.
    dir.write("Kelvane.ini", "[Config]\r\npskill=\r\nAbtastrate=100\r\nZyklen=20\r\nanzahl=1\r\n\r\n[Watch:burner]\r\n"
                             "cmdline=*burn 600000\r\nlimit=1\r\nsteps=lower\r\n");
    const std::string errors = dir.file("stderr.txt");
    std::optional<Started> watch;
    {
        const platform::UniqueHandle standardError = test::inheritableFile(errors);
        watch.emplace(test::commandLine(program(), "--repeat --no-window -c \"" + dir.file("Kelvane.ini") + "\""),
                      standardError.get());
    }
    ASSERT_TRUE(watch->child.process);
    const std::string unmeasurable = "the CPU load of other processes can't be measured";
    bool skipped = false;
    const bool lowered = eventually([&] {
        if (burner.priorityClass() == IDLE_PRIORITY_CLASS)
            return true;
        skipped = test::TempDir::read(errors).find(unmeasurable) != std::string::npos;
        return skipped || ::WaitForSingleObject(watch->child.process.get(), 0) == WAIT_OBJECT_0;
    });
    if (skipped)
        GTEST_SKIP() << "this system reports Kelvane's own CPU times for every process (Wine): no other "
                        "process is judged, so no watch lowers one; the giving back is tested on its own";
    ASSERT_TRUE(lowered) << "not lowered within a minute; standard error:\n" << test::TempDir::read(errors);
    ASSERT_EQ(burner.priorityClass(), static_cast<DWORD>(IDLE_PRIORITY_CLASS))
        << "the watch ended first; standard error:\n" << test::TempDir::read(errors);

    // Killed, so nothing of it gives the class back: the record does.
    ASSERT_TRUE(::TerminateProcess(watch->child.process.get(), 9));
    ::WaitForSingleObject(watch->child.process.get(), INFINITE);
    EXPECT_EQ(burner.priorityClass(), static_cast<DWORD>(IDLE_PRIORITY_CLASS)) << "stays low after the kill";
    ASSERT_FALSE(emptyFolder(records)) << "the undo record is left";

    const auto released = test::runCaptured(test::commandLine(program(), "--release"), dir.file("release.txt"));
    EXPECT_EQ(released.code, 0) << released.output;
    EXPECT_EQ(burner.priorityClass(), static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS)) << released.output;
    EXPECT_TRUE(emptyFolder(records)) << released.output;
}

// The record a killed watch leaves, written by the same lowering the watch uses; then each way
// of giving it back.
TEST(LoweringRun, ARecordLeftBehindIsGivenBackByReleaseAndByTheNextWatchStart)
{
    struct Case {
        const char* what;
        bool release;  // else a new watch, --repeat, whose settings have no rule
    };
    for (const Case c : {Case{"--release", true}, Case{"a new watch's start", false}}) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string records = dir.file("run");
        const RuntimeDir runtime(records);
        Burner burner;
        ASSERT_TRUE(burner.child.process);
        ASSERT_TRUE(::SetPriorityClass(burner.child.process.get(), BELOW_NORMAL_PRIORITY_CLASS));
        const auto identity = platform::processIdentity(burner.child.pid);
        ASSERT_TRUE(identity);
        ASSERT_EQ(platform::lowerProcess(*identity, records, "burner"), "");
        ASSERT_EQ(burner.priorityClass(), static_cast<DWORD>(IDLE_PRIORITY_CLASS));
        const std::string record = records + "\\" + loweringRecordName(*identity);
        ASSERT_TRUE(std::filesystem::exists(record));

        if (c.release) {
            const auto released =
                test::runCaptured(test::commandLine(program(), "--release"), dir.file("release.txt"));
            EXPECT_EQ(released.code, 0) << released.output;
            EXPECT_NE(released.output.find("process " + std::to_string(burner.child.pid) + " (rule burner): gave back"),
                      std::string::npos)
                << released.output;
        } else {
            dir.write("Kelvane.ini", "[Config]\r\npskill=\r\nAbtastrate=100\r\nZyklen=20\r\n");
            const std::string errors = dir.file("stderr.txt");
            std::optional<Started> watch;
            {
                const platform::UniqueHandle standardError = test::inheritableFile(errors);
                watch.emplace(
                    test::commandLine(program(), "--repeat --no-window -c \"" + dir.file("Kelvane.ini") + "\""),
                    standardError.get());
            }
            ASSERT_TRUE(watch->child.process);
            EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(record); }))
                << "the start did not sweep the record; standard error:\n" << test::TempDir::read(errors);
        }
        EXPECT_EQ(burner.priorityClass(), static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
        EXPECT_FALSE(std::filesystem::exists(record));
    }
}

}  // namespace
}  // namespace kelvane
