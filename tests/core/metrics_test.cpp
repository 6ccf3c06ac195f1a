// The metrics file: its text, the counters it keeps across a restart, and what each event
// does to them. A clock the test sets stands in for the system's.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "outputs/metrics.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

using outputs::Metrics;
using outputs::MetricsState;
using test::TempDir;

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

struct Watch {
    TempDir dir;
    double now = 1000;
    std::unique_ptr<Metrics> metrics = make();

    std::unique_ptr<Metrics> make()
    {
        return std::make_unique<Metrics>(dir.path().string(), [this] { return now; });
    }
    std::string file() const { return TempDir::read(dir.file("kelvane.prom")); }

    // A run of `passes` passes over `processes` processes, with a kill (started or not) at
    // the end when asked.
    void run(int passes, std::size_t processes, const char* killProblem = nullptr)
    {
        metrics->runStarted(RunStarted{500, 10, 3, processes, "a b", "k"});
        for (int pass = 1; pass <= passes; ++pass) {
            now += 0.5;
            metrics->passDone(PassDone{pass, 0, 0, 10 - pass});
        }
        if (killProblem != nullptr) {
            platform::KillTarget target;
            target.pid = 42;
            target.loadText = "95";
            metrics->killStarted(KillStarted{target, "a", "k", killProblem, 3});
        }
        metrics->runEnded(RunEnded{passes, 0, killProblem != nullptr ? 1 : 0});
    }
};

TEST(Metrics, FileShowsEveryMetricWithItsHelpAndType)
{
    MetricsState state;
    state.runs = 3;
    state.passes = 40;
    state.kills = {{"check", 2}};
    state.killFailures = 1;
    state.errors = 4;
    state.lastKillSeconds = 1700000000.25;
    state.lastTickSeconds = 1700000001.5;
    state.processes = 212;
    state.intervalMs = 1000;
    const std::string text = Metrics::text(state, "1.2.3");
    for (const char* line :
         {"kelvane_build_info{version=\"1.2.3\"} 1\n", "kelvane_up 1\n",
          "kelvane_last_tick_timestamp_seconds 1700000001.500\n", "kelvane_runs_total 3\n",
          "kelvane_passes_total 40\n", "kelvane_kills_total{watch=\"check\"} 2\n",
          "kelvane_kill_failures_total 1\n", "kelvane_errors_total 4\n",
          "kelvane_processes_watched 212\n", "kelvane_interval_seconds 1.000\n",
          "kelvane_limit_ratio 0.8\n", "kelvane_last_kill_timestamp_seconds 1700000000.250\n",
          "# TYPE kelvane_kills_total counter\n", "# TYPE kelvane_processes_watched gauge\n",
          "# HELP kelvane_runs_total "})
        EXPECT_TRUE(has(text, line)) << line << "\n" << text;
}

TEST(Metrics, LabelValuesAreEscaped)
{
    MetricsState state;
    state.kills = {{"a\"b\\c\nd", 1}};
    EXPECT_TRUE(has(Metrics::text(state, "x"), "kelvane_kills_total{watch=\"a\\\"b\\\\c\\nd\"} 1\n"));
}

TEST(Metrics, CountersStartAtZeroAndGoOnAcrossARestart)
{
    Watch watch;
    watch.run(4, 100, "");
    EXPECT_TRUE(has(watch.file(), "kelvane_runs_total 1\n")) << watch.file();
    EXPECT_TRUE(has(watch.file(), "kelvane_passes_total 4\n"));
    EXPECT_TRUE(has(watch.file(), "kelvane_kills_total{watch=\"check\"} 1\n"));
    EXPECT_TRUE(has(watch.file(), "kelvane_last_kill_timestamp_seconds 1002.000\n"));
    EXPECT_TRUE(has(watch.file(), "kelvane_up 1\n"));
    watch.metrics.reset();
    EXPECT_TRUE(has(watch.file(), "kelvane_up 0\n")) << "the last write at the end says it is down";

    // A new process over the same folder.
    watch.metrics = watch.make();
    watch.run(2, 120, "cannot start kill command 'k': No such file or directory");
    EXPECT_TRUE(has(watch.file(), "kelvane_runs_total 2\n")) << watch.file();
    EXPECT_TRUE(has(watch.file(), "kelvane_passes_total 6\n"));
    EXPECT_TRUE(has(watch.file(), "kelvane_kills_total{watch=\"check\"} 1\n"));
    EXPECT_TRUE(has(watch.file(), "kelvane_kill_failures_total 1\n"));
    EXPECT_TRUE(has(watch.file(), "kelvane_processes_watched 120\n"));
    EXPECT_TRUE(has(watch.file(), "kelvane_last_kill_timestamp_seconds 1002.000\n"));
    // Written whole under its own name: no temporary file is left.
    EXPECT_FALSE(std::filesystem::exists(watch.dir.file("kelvane.prom.tmp")));
}

// A kill judged by a watch rule is counted under the rule's label, one by "check" under that.
TEST(Metrics, KillsAreCountedByTheRuleThatJudged)
{
    Watch watch;
    watch.metrics->runStarted(RunStarted{1000, 12, 7, 50, "", "k"});
    for (const char* rule : {"render farm", "", "render farm"}) {
        platform::KillTarget target;
        target.pid = 7;
        target.rule = rule;
        watch.metrics->killStarted(KillStarted{target, "a", "k", "", 7});
    }
    watch.metrics->runEnded(RunEnded{});
    EXPECT_TRUE(has(watch.file(), "kelvane_kills_total{watch=\"render farm\"} 2\n")) << watch.file();
    EXPECT_TRUE(has(watch.file(), "kelvane_kills_total{watch=\"check\"} 1\n")) << watch.file();
}

// A fresh folder has all counters at 0 and a kills line to alert on.
TEST(Metrics, FreshFolderShowsZeroes)
{
    Watch watch;
    watch.metrics->runStarted(RunStarted{1000, 12, 7, 50, "", ""});
    EXPECT_TRUE(has(watch.file(), "kelvane_kills_total{watch=\"check\"} 0\n")) << watch.file();
    EXPECT_TRUE(has(watch.file(), "kelvane_runs_total 1\n"));
    EXPECT_TRUE(has(watch.file(), "kelvane_last_kill_timestamp_seconds 0.000\n"));
}

// Between runs the file is written at most every ten seconds of passes or waits, not at
// each tick.
TEST(Metrics, WhileRunningTheFileIsRewrittenEveryTenSeconds)
{
    Watch watch;
    watch.metrics->runStarted(RunStarted{1000, 100, 7, 50, "", ""});
    watch.now += 5;
    watch.metrics->passDone(PassDone{1, 0, 0, 99});
    EXPECT_TRUE(has(watch.file(), "kelvane_passes_total 0\n"));
    watch.now += 5;
    watch.metrics->stillWaiting(StillWaiting{});
    EXPECT_TRUE(has(watch.file(), "kelvane_passes_total 1\n")) << watch.file();
}

TEST(Metrics, StateTextReadsBackAndBadLinesAreSkipped)
{
    MetricsState state;
    state.runs = 7;
    state.passes = 70;
    state.kills = {{"check", 3}, {"rule one", 1}};
    state.killFailures = 2;
    state.errors = 1;
    state.lastKillSeconds = 12.5;
    const MetricsState back = Metrics::parseState(Metrics::stateText(state) + "runs\ngarbage 9\n");
    EXPECT_EQ(back.runs, 7u);
    EXPECT_EQ(back.passes, 70u);
    EXPECT_EQ(back.kills, state.kills);
    EXPECT_EQ(back.killFailures, 2u);
    EXPECT_EQ(back.errors, 1u);
    EXPECT_DOUBLE_EQ(back.lastKillSeconds, 12.5);
}

// A folder that isn't there: one error report, and no more tries.
TEST(Metrics, MissingFolderIsReportedOnce)
{
    TempDir dir;
    testing::internal::CaptureStderr();
    {
        Metrics metrics(dir.file("missing"), [] { return 1.0; });
        metrics.runStarted(RunStarted{1000, 12, 7, 50, "", ""});
        metrics.runEnded(RunEnded{});
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "Kelvane: metrics: cannot write '" + dir.file("missing") + "/.kelvane.state.tmp': "))
        << err;
    EXPECT_EQ(err.find("Kelvane", 1), std::string::npos) << err;
}

}  // namespace
}  // namespace kelvane
