// A rule's lower step through the whole program, against a real busy process with threads
// born before and after the lowering: Kelvane is then killed on the spot, and what it lowered
// is given back by kelvane --release, or by the next start of a watch before it lowers anew.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "program_run.h"
#include "scheduling.h"

namespace kelvane {
namespace {

using test::ChildProcess;
using test::Launched;
using test::ProgramFolder;
using test::Sched;

constexpr const char* kName = "kv-ladder-24";
constexpr std::size_t kThreads = 4;  // the busy one among them
constexpr int kMore = 3;             // born on SIGUSR1, while lowered

// Lowered at the first sample over 1 % (a busy machine may leave the burner little of its
// processor), and never given back while the watch lives.
std::string settingsWithTheRule()
{
    return std::string("[Config]\nAbtastrate=200\nZyklen=5\nanzahl=1000\n[Watch:ladder]\nname=") + kName
           + "\nlimit=1\nover=1/1\nsteps=lower\nrestore_after=1h\n";
}

// What the watch's next start gives back: the same settings less the rule.
const char* const kSettingsWithoutTheRule = "[Config]\nAbtastrate=200\nZyklen=5\nanzahl=1000\n";

enum class GivenBackBy { Release, NextStart };

class LadderProgram : public ::testing::TestWithParam<GivenBackBy> {};

TEST_P(LadderProgram, WhatAKilledWatchLoweredIsGivenBackToEachThread)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    const std::string dir = folder.dir.file("run");
    const std::vector<std::string> env = {"KELVANE_RUNTIME_DIR=" + dir};
    ChildProcess burner({KELVANE_TEST_HELPER, "busy-threads", std::to_string(kThreads), std::to_string(kMore), kName});
    ASSERT_TRUE(burner.awaitName(kName));
    ASSERT_TRUE(test::awaitThreads(burner.pid(), kThreads));
    test::setDistinctScheduling(burner.pid());
    const std::map<pid_t, Sched> before = test::schedulingOf(burner.pid());
    const Sched mainBefore = before.at(burner.pid());

    folder.writeSettings(settingsWithTheRule());
    {
        Launched watch(folder, {}, env, {"--repeat", "--no-window", "-c", folder.settings()});
        ASSERT_TRUE(test::eventually([&] { return test::allIdle(test::schedulingOf(burner.pid())); }, std::chrono::minutes(1)))
            << "not lowered: " << watch.err();
        ::kill(burner.pid(), SIGUSR1);
        ASSERT_TRUE(test::awaitThreads(burner.pid(), kThreads + kMore));
        EXPECT_TRUE(test::allIdle(test::schedulingOf(burner.pid()))) << "threads born while lowered are idle too";
        ASSERT_EQ(::kill(watch.pid(), SIGKILL), 0);
        EXPECT_EQ(watch.wait().exitCode, -1);
    }
    const auto lowered = test::schedulingOf(burner.pid());
    ASSERT_TRUE(test::allIdle(lowered)) << "a killed watch gives nothing back itself";
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}), 1) << "its undo record stays";

    // Each thread its own earlier values; those born while lowered, the main thread's.
    std::map<pid_t, Sched> expected;
    for (const auto& [tid, sched] : lowered)
        expected[tid] = before.count(tid) != 0 ? before.at(tid) : mainBefore;
    if (GetParam() == GivenBackBy::Release) {
        const auto result = folder.runWith({"--release"}, env);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("process " + std::to_string(burner.pid()) + " (rule ladder): gave back "
                                  + std::to_string(kThreads + kMore) + " threads"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(test::schedulingOf(burner.pid()), expected);
    } else {
        folder.writeSettings(kSettingsWithoutTheRule);
        Launched watch(folder, {}, env, {"--repeat", "--no-window", "--verbose", "-c", folder.settings()});
        // Given back at the start, before the first pass (that would lower anew, had it the rule).
        const std::string givenBack = "process " + std::to_string(burner.pid()) + " (rule ladder): gave back "
                                      + std::to_string(kThreads + kMore) + " threads";
        EXPECT_TRUE(test::eventually([&] { return watch.err().find("pass 1: ") != std::string::npos; }, std::chrono::minutes(1))) << watch.err();
        EXPECT_TRUE(std::filesystem::is_empty(dir));
        EXPECT_EQ(test::schedulingOf(burner.pid()), expected);
        ::kill(watch.pid(), SIGTERM);
        const auto result = watch.wait();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const auto line = result.err.find(givenBack);
        EXPECT_NE(line, std::string::npos) << result.err;
        EXPECT_LT(line, result.err.find("pass 1: ")) << result.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the record is gone";
    EXPECT_TRUE(burner.running());
}

INSTANTIATE_TEST_SUITE_P(By, LadderProgram, ::testing::Values(GivenBackBy::Release, GivenBackBy::NextStart),
                         [](const auto& info) {
                             return std::string(info.param == GivenBackBy::Release ? "Release" : "NextStart");
                         });

}  // namespace
}  // namespace kelvane
