// The metrics file: its text, the counters it keeps across a restart, and what each event
// does to them. A clock the test sets stands in for the system's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "outputs/metrics.h"
#include "outputs/output_health.h"
#include "report.h"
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
        RunStarted started{500, 10, 3, processes, "a b", "k"};
        started.watched = processes / 10;
        metrics->runStarted(started);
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
    state.watched = 3;
    state.outputErrors = {{"journal", 5}};
    state.intervalMs = 1000;
    const std::string text = Metrics::text(state, "1.2.3");
    for (const char* line :
         {"kelvane_build_info{version=\"1.2.3\"} 1\n", "kelvane_up 1\n",
          "kelvane_last_tick_timestamp_seconds 1700000001.500\n", "kelvane_runs_total 3\n",
          "kelvane_passes_total 40\n", "kelvane_kills_total{watch=\"check\"} 2\n",
          "kelvane_kill_failures_total 1\n", "kelvane_errors_total 4\n",
          "kelvane_processes_watched 3\n", "kelvane_processes_listed 212\n", "kelvane_settings_ok 1\n",
          "kelvane_output_errors_total{output=\"journal\"} 5\n",
          // Every output has its line from the start, so that an alert works at the first failure.
          "kelvane_output_errors_total{output=\"metrics\"} 0\n", "kelvane_output_errors_total{output=\"notify\"} 0\n",
          "kelvane_output_errors_total{output=\"event_log\"} 0\n", "# TYPE kelvane_output_errors_total counter\n",
          "kelvane_interval_seconds 1.000\n",
          "kelvane_limit_ratio 0.8\n", "kelvane_last_kill_timestamp_seconds 1700000000.250\n",
          "# TYPE kelvane_kills_total counter\n", "# TYPE kelvane_processes_watched gauge\n",
          "# HELP kelvane_runs_total "})
        EXPECT_TRUE(has(text, line)) << line << "\n" << text;
}

// A label is written as valid UTF-8 (a collector drops a whole file that is not), each byte
// that is not part of a character as the text \xNN; then escaped for the format.
TEST(Metrics, LabelValuesAreValidUtf8AndEscaped)
{
    struct Case {
        std::string label;
        std::string shown;
    };
    const Case cases[] = {
        {"a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
        {"caf\xE9", "caf\\\\xE9"},                       // Latin-1
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 stays as it is
        {"cut \xE2\x82", "cut \\\\xE2\\\\x82"},
        {"overlong \xC0\xAF", "overlong \\\\xC0\\\\xAF"},
        {"surrogate \xED\xA0\x80", "surrogate \\\\xED\\\\xA0\\\\x80"},
        {"beyond \xF4\x90\x80\x80", "beyond \\\\xF4\\\\x90\\\\x80\\\\x80"},
        {"\xF0\x9F\x94\xA5 hot", "\xF0\x9F\x94\xA5 hot"},
        {" blank first", " blank first"},
    };
    for (const Case& c : cases) {
        MetricsState state;
        state.kills = {{c.label, 1}};
        const std::string text = Metrics::text(state, "x");
        EXPECT_TRUE(has(text, "kelvane_kills_total{watch=\"" + c.shown + "\"} 1\n")) << c.label << "\n" << text;
    }
}

// Two labels that read alike once written are one series, never two lines a collector
// refuses as duplicates.
TEST(Metrics, LabelsThatReadAlikeAreOneSeries)
{
    MetricsState state;
    state.kills = {{"x\\xE9", 2}, {"x\xE9", 3}};
    const std::string text = Metrics::text(state, "x");
    EXPECT_TRUE(has(text, "kelvane_kills_total{watch=\"x\\\\xE9\"} 5\n")) << text;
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
    EXPECT_TRUE(has(watch.file(), "kelvane_processes_listed 120\n"));
    EXPECT_TRUE(has(watch.file(), "kelvane_processes_watched 12\n"));
    EXPECT_TRUE(has(watch.file(), "kelvane_last_kill_timestamp_seconds 1002.000\n"));
    // Written whole under its own name: no temporary file is left.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(watch.dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".kelvane.state", "kelvane.prom"}));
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

// A lowering that did not help is counted by its rule; every rule's series is there at 0 from
// the run's start ("check" has no policy, so no series).
TEST(Metrics, IneffectiveLoweringsAreCountedByRuleFromZero)
{
    Watch watch;
    const RuleWatching rules[] = {{"batch", 2}, {"render farm", 1}, {"", 3}};
    RunStarted started{1000, 12, 7, 50, "x", "k"};
    started.rules = rules;
    watch.metrics->runStarted(started);
    for (const char* line : {"kelvane_ineffective_total{watch=\"batch\"} 0\n",
                             "kelvane_ineffective_total{watch=\"render farm\"} 0\n",
                             "# TYPE kelvane_ineffective_total counter\n"})
        EXPECT_TRUE(has(watch.file(), line)) << line << watch.file();
    EXPECT_FALSE(has(watch.file(), "kelvane_ineffective_total{watch=\"check\"}")) << watch.file();
    PolicyActed acted;
    acted.kind = PolicyActed::Kind::Ineffective;
    acted.rule = "batch";
    acted.pid = 7;
    watch.metrics->policyActed(acted);
    watch.metrics->runEnded(RunEnded{});
    EXPECT_TRUE(has(watch.file(), "kelvane_ineffective_total{watch=\"batch\"} 1\n")) << watch.file();
    EXPECT_TRUE(has(watch.file(), "kelvane_ineffective_total{watch=\"render farm\"} 0\n")) << watch.file();
}

// What became of the kills: both results of every rule (and "check") are there at 0 from the
// start, so that an alert sees the first survivor; each result counts under its rule, and the
// counts go on across a restart.
TEST(Metrics, KillResultsAreCountedByRuleAndResultFromZeroAndAcrossARestart)
{
    Watch watch;
    const RuleWatching rules[] = {{"batch", 2}, {"", 1}};
    RunStarted started{1000, 12, 7, 50, "", "k"};
    started.rules = rules;
    watch.metrics->runStarted(started);
    for (const char* result : {"ended", "survived"})
        for (const char* rule : {"batch", "check"})
            EXPECT_TRUE(has(watch.file(), std::string("kelvane_kill_results_total{watch=\"") + rule + "\",result=\""
                                              + result + "\"} 0\n"))
                << watch.file();
    const platform::ProcessFacts facts;
    const auto tell = [&](const char* rule, KillResult::Kind kind) {
        platform::KillTarget target;
        target.pid = 7;
        target.rule = rule;
        watch.metrics->killResult(KillResult{target, facts, "a", "k", 3, kind, 10'000});
    };
    tell("batch", KillResult::Kind::Survived);
    tell("", KillResult::Kind::Ended);
    tell("", KillResult::Kind::Ended);
    EXPECT_TRUE(has(watch.file(), "kelvane_kill_results_total{watch=\"batch\",result=\"survived\"} 1\n"))
        << "written at once: " << watch.file();
    watch.metrics.reset();
    watch.metrics = watch.make();
    watch.metrics->runStarted(started);
    const std::string file = watch.file();
    EXPECT_TRUE(has(file, "kelvane_kill_results_total{watch=\"batch\",result=\"ended\"} 0\n")) << file;
    EXPECT_TRUE(has(file, "kelvane_kill_results_total{watch=\"batch\",result=\"survived\"} 1\n")) << file;
    EXPECT_TRUE(has(file, "kelvane_kill_results_total{watch=\"check\",result=\"ended\"} 2\n")) << file;
    EXPECT_TRUE(has(file, "kelvane_kill_results_total{watch=\"check\",result=\"survived\"} 0\n")) << file;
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

TEST(Metrics, StateTextReadsBackByteForByteAndBadLinesAreSkipped)
{
    MetricsState state;
    state.runs = 7;
    state.passes = 70;
    // Blanks first and last, a percent sign, a tab, a line end, Latin-1: each reads back as it was.
    state.kills = {{"check", 3}, {"rule one", 1}, {" blank first", 4}, {"last blank ", 5}, {"100%", 6},
                   {"tab\there", 7}, {"two\nlines", 8}, {"caf\xE9", 9}};
    state.killFailures = 2;
    state.errors = 1;
    state.outputErrors = {{"journal", 4}, {"metrics", 2}};
    state.lastKillSeconds = 12.5;
    state.killResults = {{{"rule one", "ended"}, 3}, {{"two\nlines", "survived"}, 2}};
    const auto back = Metrics::parseState(Metrics::stateText(state)
                                          + "runs\ngarbage 9\npasses -1\nwatch_kills 1 %zz\nkill_results 1 maybe check\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->runs, 7u);
    EXPECT_EQ(back->passes, 70u);
    EXPECT_EQ(back->kills, state.kills);
    EXPECT_EQ(back->killFailures, 2u);
    EXPECT_EQ(back->errors, 1u);
    EXPECT_EQ(back->outputErrors, state.outputErrors);
    EXPECT_EQ(back->killResults, state.killResults) << "a result that is neither word is skipped";
    EXPECT_DOUBLE_EQ(back->lastKillSeconds, 12.5);
}

// The state file of earlier versions ("kills N label") is still read.
TEST(Metrics, EarlierStateFileIsStillRead)
{
    const auto back = Metrics::parseState("runs 3\npasses 9\nkills 2 render farm\nkills 1 check\nlast_kill 5.000\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->runs, 3u);
    EXPECT_EQ(back->kills, (std::map<std::string, std::uint64_t>{{"render farm", 2}, {"check", 1}}));
}

// What is not a state file is not taken: counters from it would be made up.
TEST(Metrics, TextThatIsNoStateFileIsRefused)
{
    for (const std::string& text : {std::string("root:x:0:0:root:/root:/bin/bash\n"), std::string("runs 3\0\n", 7),
                                   std::string("\x7f" "ELF\x02\x01")})
        EXPECT_FALSE(Metrics::parseState(text)) << text;
    EXPECT_TRUE(Metrics::parseState(""));
}

// A state file that is not ours to read is set aside with a warning, never read through,
// and the counters start from 0; the next write makes a new one.
TEST(Metrics, UnreadableStateFileIsSetAsideAndCountersStartFromZero)
{
    TempDir dir;
    dir.write(".kelvane.state", "not a state file at all\n");
    testing::internal::CaptureStderr();
    {
        Metrics metrics(dir.path().string(), [] { return 1.0; });
        metrics.runStarted(RunStarted{1000, 12, 7, 50, "", ""});
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string state = dir.path().string() + "/.kelvane.state";  // as Metrics names it
    EXPECT_TRUE(has(err, "Kelvane: metrics: the counters' file '" + state + "' is not read: ")) << err;
    EXPECT_TRUE(has(err, "set aside as '" + state + ".bad'")) << err;
    EXPECT_EQ(TempDir::read(dir.file(".kelvane.state.bad")), "not a state file at all\n");
    EXPECT_TRUE(has(TempDir::read(dir.file("kelvane.prom")), "kelvane_runs_total 1\n"));
}

// kelvane_settings_ok says whether the run's settings were read or the last good ones kept.
TEST(Metrics, SettingsKeptShowAsNotOk)
{
    Watch watch;
    RunStarted started{1000, 12, 7, 50, "", ""};
    started.settingsKept = true;
    watch.metrics->runStarted(started);
    EXPECT_TRUE(has(watch.file(), "kelvane_settings_ok 0\n")) << watch.file();
    started.settingsKept = false;
    watch.metrics->runStarted(started);
    EXPECT_TRUE(has(watch.file(), "kelvane_settings_ok 1\n")) << watch.file();
}

// A folder the file can't be written to is a warning, once per streak, never an error (so a
// repeating watch goes on); the write is tried again when the next is due, and once it works
// a warning says so, the file counts the failures, and the last write says kelvane_up 0.
TEST(Metrics, FailedWritesAreWarningsTriedAgainAndCounted)
{
    struct Case {
        const char* what;
        std::function<void(const std::string&)> spoil;   // makes `folder` unwritable
        std::function<void(const std::string&)> mend;
    };
    namespace fs = std::filesystem;
    const Case cases[] = {
        {"missing folder", [](const std::string&) {}, [](const std::string& folder) { fs::create_directory(folder); }},
        {"a file in place of the folder",
         [](const std::string& folder) { std::ofstream(folder) << "x"; },
         [](const std::string& folder) {
             fs::remove(folder);
             fs::create_directory(folder);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        outputs::resetOutputHealth();
        TempDir dir;
        const std::string folder = dir.file("metrics");
        c.spoil(folder);
        double now = 100;
        const std::size_t errorsBefore = errorReportCount();
        testing::internal::CaptureStderr();
        auto metrics = std::make_unique<Metrics>(folder, [&now] { return now; });
        metrics->runStarted(RunStarted{1000, 12, 7, 50, "", ""});
        for (int pass = 1; pass <= 3; ++pass) {
            now += 10;
            metrics->passDone(PassDone{pass, 0, 0, 12 - pass});
        }
        const std::string failing = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errorReportCount(), errorsBefore) << "a failed write is no error";
        EXPECT_TRUE(has(failing, "Kelvane: metrics: cannot create '" + folder + "/.")) << failing;
        EXPECT_TRUE(has(failing, "; the watch goes on and tries again at the next write\n")) << failing;
        EXPECT_EQ(failing.find("Kelvane", 1), std::string::npos) << "one warning per streak: " << failing;
        EXPECT_EQ(outputs::outputErrorCounts().at("metrics"), 4u) << "each due write was tried";

        c.mend(folder);
        testing::internal::CaptureStderr();
        now += 10;
        metrics->passDone(PassDone{4, 0, 0, 8});
        const std::string text = TempDir::read(folder + "/kelvane.prom");
        EXPECT_TRUE(has(text, "kelvane_passes_total 4\n")) << text;
        EXPECT_TRUE(has(text, "kelvane_output_errors_total{output=\"metrics\"} 4\n")) << text;
        EXPECT_TRUE(has(text, "kelvane_up 1\n")) << text;
        metrics.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kelvane: metrics: written again\n");
        EXPECT_TRUE(has(TempDir::read(folder + "/kelvane.prom"), "kelvane_up 0\n"));
    }
    outputs::resetOutputHealth();
}

// The failures of other outputs are counted in the file too, and go on across a restart.
TEST(Metrics, OtherOutputsFailuresAreCountedAcrossARestart)
{
    outputs::resetOutputHealth();
    testing::internal::CaptureStderr();
    Watch watch;
    outputs::outputFailed(outputs::output_names::kJournal, "journal", "refused");
    outputs::outputFailed(outputs::output_names::kJournal, "journal", "refused");
    watch.run(1, 10);
    watch.metrics.reset();
    outputs::resetOutputHealth();  // a new process
    watch.metrics = watch.make();
    outputs::outputFailed(outputs::output_names::kNotify, "notify", "refused");
    watch.run(1, 10);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(watch.file(), "kelvane_output_errors_total{output=\"journal\"} 2\n")) << watch.file();
    EXPECT_TRUE(has(watch.file(), "kelvane_output_errors_total{output=\"notify\"} 1\n")) << watch.file();
    EXPECT_TRUE(has(watch.file(), "kelvane_output_errors_total{output=\"metrics\"} 0\n")) << watch.file();
    outputs::resetOutputHealth();
}

}  // namespace
}  // namespace kelvane
