// Micro benchmarks of the core arithmetic and of one whole tick over an in-memory process
// world, so that the core's own share of a tick can be told from the system calls' share.
// The last group times the bare readings the Linux backend could choose between.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "main.h"
#include "profile.h"
#include "proc_source.h"
#include "sampling.h"
#include "verdict.h"

namespace {

using namespace kelvane;

// Processes in plain arrays: every query is an index, so a tick costs only the core's work.
class ArraySource final : public platform::ProcessSource {
public:
    explicit ArraySource(std::size_t count) : cpu100ns_(count, 0)
    {
        for (std::size_t i = 0; i < count; ++i)
            names_.push_back("worker-" + std::to_string(i));
    }
    // Every process gains `cpuMs` per `elapsedMs`; process 0 runs at `busyPercent`.
    void advance(std::uint32_t elapsedMs, std::uint64_t cpuMs, std::uint64_t busyPercent)
    {
        clock100ns_ += std::uint64_t{elapsedMs} * 10000u;
        for (auto& total : cpu100ns_)
            total += cpuMs * 10000u;
        if (!cpu100ns_.empty())
            cpu100ns_[0] += busyPercent * elapsedMs * 100u;
    }
    std::vector<platform::ProcessEntry> listProcesses() override
    {
        std::vector<platform::ProcessEntry> entries;
        for (std::size_t i = 0; i < names_.size(); ++i)
            entries.push_back({static_cast<std::uint32_t>(i + 1), names_[i]});
        return entries;
    }
    std::optional<platform::CpuTimes> cpuTimes(std::size_t index) override
    {
        return platform::CpuTimes{cpu100ns_[index], 0};
    }
    void collectEnded(std::span<const std::size_t>, std::vector<std::size_t>&) override {}
    std::uint64_t clock100ns() override { return clock100ns_; }

private:
    std::vector<std::string> names_;
    std::vector<std::uint64_t> cpu100ns_;
    std::uint64_t clock100ns_ = 10'000'000;
};

void BM_CalcLoad(benchmark::State& state)
{
    std::uint64_t clock = 10'000'000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CalcLoad(clock + 9000, clock, clock + 500000u, clock, 50));
        ++clock;
    }
}
BENCHMARK(BM_CalcLoad);

void BM_OverLimitLine(benchmark::State& state)
{
    const std::string name = "kelvane-burn85";
    for (auto _ : state)
        benchmark::DoNotOptimize(overLimitLine(93, name));
}
BENCHMARK(BM_OverLimitLine);

void BM_ParseOverLimitLine(benchmark::State& state)
{
    const std::string line = "93 %: kelvane-burn85";
    for (auto _ : state)
        benchmark::DoNotOptimize(parseOverLimitLine(line));
}
BENCHMARK(BM_ParseOverLimitLine);

void BM_IsWatched(benchmark::State& state)
{
    const std::string watched = "firefox.exe chrome.exe Code.exe kelvane-burn85 thunderbird";
    for (auto _ : state)
        benchmark::DoNotOptimize(isWatched("KELVANE-BURN85", watched));
}
BENCHMARK(BM_IsWatched);

void BM_ParseStatLine(benchmark::State& state)
{
    const std::string line =
        "1234 (kelvane-burn) S 1200 1234 1234 34816 1300 4194304 153 0 0 0 41 7 0 0 20 0 1 0 "
        "5321 8523776 845 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::parseStatLine(line));
}
BENCHMARK(BM_ParseStatLine);

// The sampling pass alone, per row (items per second = rows per second).
void BM_SamplePass(benchmark::State& state)
{
    const auto rows = static_cast<std::size_t>(state.range(0));
    ArraySource source(rows);
    TCPULOADS table = buildTable(source);
    SamplingScratch scratch;
    for (auto _ : state) {
        source.advance(50, 0, 85);
        samplePass(table, source, scratch, 50);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_SamplePass)->Arg(100)->Arg(1000);

// A whole tick of the real form (sampling, over-limit and verdict pass) with one row over the
// limit, on the null toolkit: the core's cost per row without any system call.
void BM_Tick(benchmark::State& state)
{
    const auto rows = static_cast<std::size_t>(state.range(0));
    ArraySource source(rows);
    bench::NoRunner runner;
    TForm1 form(bench::watchServices(source, runner, 50));
    form.create();
    for (auto _ : state) {
        source.advance(50, 0, 85);
        form.timerFired();
    }
    if (form.ListBox1.Items().size() != 1)
        state.SkipWithError("expected exactly one line over the limit");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_Tick)->Arg(100)->Arg(1000);

// The same tick with a policy on every row: one rule matching every name, judged over time with
// a ladder, so that each row is looked at by the policy pass too (the rows stay under the limit
// but one, which breaches and takes its steps, none of them a kill within the benchmark).
void BM_TickWithLadder(benchmark::State& state)
{
    const auto rows = static_cast<std::size_t>(state.range(0));
    ArraySource source(rows);
    bench::NoRunner runner;
    Services services = bench::watchServices(source, runner, 50);
    services.openSettings = [] {
        return std::make_unique<TextProfile>(
            "[Config]\npskill=\nProtokoll=\nAbtastrate=50\nZyklen=2147483647\nanzahl=2147483647\n"
            "[Watch:all]\nname=*\nfor=30s\nsteps=notify, kill@24h\n");
    };
    TForm1 form(services);
    form.create();
    for (auto _ : state) {
        source.advance(50, 0, 85);
        form.timerFired();
    }
    if (form.WatchRules.size() != 1 || form.CPULoads.empty() || form.CPULoads[0].Rule != 0)
        state.SkipWithError("expected every row under the one rule");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_TickWithLadder)->Arg(100)->Arg(1000);

// The readings a Linux backend can take per row, on this process: the floor is one system
// call on a CPU-time clock.
void BM_ReadCpuClockOfProcess(benchmark::State& state)
{
    clockid_t clock{};
    clock_getcpuclockid(getpid(), &clock);
    timespec time{};
    for (auto _ : state) {
        clock_gettime(clock, &time);
        benchmark::DoNotOptimize(time);
    }
}
BENCHMARK(BM_ReadCpuClockOfProcess);

void BM_ReadBootClock(benchmark::State& state)
{
    timespec time{};
    for (auto _ : state) {
        clock_gettime(CLOCK_BOOTTIME, &time);
        benchmark::DoNotOptimize(time);
    }
}
BENCHMARK(BM_ReadBootClock);

void BM_PreadKeptOpenStat(benchmark::State& state)
{
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    char buffer[1024];
    for (auto _ : state)
        benchmark::DoNotOptimize(pread(fd, buffer, sizeof buffer, 0));
    close(fd);
}
BENCHMARK(BM_PreadKeptOpenStat);

void BM_OpenReadCloseStat(benchmark::State& state)
{
    char buffer[1024];
    for (auto _ : state) {
        const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer));
        close(fd);
    }
}
BENCHMARK(BM_OpenReadCloseStat);

}  // namespace

BENCHMARK_MAIN();
