// What the watch rules cost when other users choose the texts: the pattern matcher against
// long texts built to make it work hard, and the building of the table (the rules' facts
// read and matched) with real processes whose command lines are 1 MiB long.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pattern.h"
#include "platform.h"
#include "sampling.h"
#include "watch_rules.h"

extern char** environ;

namespace {

using namespace kelvane;

// A text of 'a' against patterns that make a matcher try many places: stars each followed
// by an 'a' and a 'b' that never comes, and a long run of 'a' after a star.
void BM_PatternStarsOnRunOfA(benchmark::State& state)
{
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(matchesPattern(state.range(1) != 0 ? "*a*a*a*a*a*b*" : "*a*a*a*a*a*b", text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Second argument 1: the pattern ends in a star, so the 'b' is searched for, not just
// compared with the last byte.
BENCHMARK(BM_PatternStarsOnRunOfA)->Args({64 << 10, 0})->Args({64 << 10, 1})->Args({1 << 20, 1});

void BM_PatternLongLiteralAfterStar(benchmark::State& state)
{
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    std::string pattern = "*";
    pattern.append(static_cast<std::size_t>(state.range(1)), 'a');
    pattern += "b*";
    for (auto _ : state)
        benchmark::DoNotOptimize(matchesPattern(pattern, text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PatternLongLiteralAfterStar)
    ->Args({64 << 10, 16})
    ->Args({64 << 10, 100})
    ->Args({64 << 10, 1000})
    ->Args({1 << 20, 100});

// The usual case: a short command line and a rule written for it.
void BM_PatternOnAShortCommandLine(benchmark::State& state)
{
    const std::string text = "python3 /opt/jobs/nightly-report.py --all --since=yesterday";
    for (auto _ : state) {
        benchmark::DoNotOptimize(matchesPattern("*nightly-report.py*", text));
        benchmark::DoNotOptimize(matchesPattern("*/[a-z]*-backup.sh --full", text));
    }
}
BENCHMARK(BM_PatternOnAShortCommandLine);

// 50 processes whose command lines are 1 MiB of 'a' (8 arguments just under the kernel's
// 128 KiB per argument), left waiting: "sh -c 'sleep 600; :' sh ARG...". The table is then
// built over the real process source with one command-line rule, as a run's start does.
class LongCommandLines {
public:
    explicit LongCommandLines(int count)
    {
        const std::string argument((128u << 10) - 1, 'a');
        std::vector<std::string> words = {"/bin/sh", "-c", "sleep 600; :", "sh"};
        for (int i = 0; i < 8; ++i)
            words.push_back(argument);
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        for (int i = 0; i < count; ++i) {
            pid_t pid = 0;
            if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) == 0)
                children_.push_back(pid);
        }
        ::usleep(200'000);  // the shells have started their sleep
    }
    ~LongCommandLines()
    {
        for (const pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    LongCommandLines(const LongCommandLines&) = delete;
    LongCommandLines& operator=(const LongCommandLines&) = delete;

private:
    std::vector<pid_t> children_;
};

void tableBuild(benchmark::State& state, const std::string& pattern)
{
    const LongCommandLines children(50);
    const auto source = platform::makeProcessSource();
    std::vector<WatchRule> rules(1);
    rules[0].label = "long";
    rules[0].commandLine = pattern;
    for (auto _ : state) {
        TCPULOADS table = buildTable(*source);
        assignRules(table, *source, rules, false);
        benchmark::DoNotOptimize(table.data());
    }
}

void BM_TableBuildWith50LongCommandLines(benchmark::State& state)
{
    tableBuild(state, "*--nightly*");
}
BENCHMARK(BM_TableBuildWith50LongCommandLines)->Unit(benchmark::kMillisecond);

void BM_TableBuildWith50LongCommandLinesLongLiteral(benchmark::State& state)
{
    std::string pattern = "*";
    pattern.append(100, 'a');
    tableBuild(state, pattern + "b*");
}
BENCHMARK(BM_TableBuildWith50LongCommandLinesLongLiteral)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
