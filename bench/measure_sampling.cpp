// Measures Kelvane's real sampling on this machine and prints the tables of BENCHMARKS.md:
// CPU time and system calls per process per tick next to top's, memory over many ticks, the
// load read for burners of known load, and the real program's start-up without a display.
// The ticks are the real TForm1 tick over the real /proc source on a null toolkit, timed from
// inside; the real program, run beside it, checks that nothing outside the tick adds up.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "allocation_count.h"
#include "bench_support.h"
#include "main.h"
#include "platform.h"
#include "sampling.h"

extern char** environ;

namespace {

using namespace kelvane;

constexpr std::int64_t kMs = 1'000'000;  // nanoseconds

struct Options {
    std::vector<int> children{100, 300, 1000};
    int ticks = 100;            // per cost round, for us and for top alike
    int rounds = 3;             // cost rounds per child count; medians are printed
    int syscallTicks = 20;      // ticks under strace
    int memoryTicks = 10000;
    int accuracyTicks = 400;    // 20 s per burner at 50 ms
    int startupRuns = 20;
    int nice = -20;             // of the sampler and the burners in the accuracy phase
    std::string only;           // one phase: cost, memory, accuracy or startup
};

std::int64_t nowNs(clockid_t clock)
{
    timespec time{};
    ::clock_gettime(clock, &time);
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

void sleepUntil(std::int64_t monotonicNs)
{
    const timespec until{static_cast<time_t>(monotonicNs / 1'000'000'000),
                         static_cast<long>(monotonicNs % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void sleepMs(int ms)
{
    sleepUntil(nowNs(CLOCK_MONOTONIC) + ms * kMs);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::size_t countProcesses()
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            ++count;
    }
    return count;
}

long residentKb()
{
    std::ifstream statm("/proc/self/statm");
    long sizePages = 0;
    long residentPages = 0;
    statm >> sizePages >> residentPages;
    return residentPages * (::sysconf(_SC_PAGESIZE) / 1024);
}

long peakResidentKb()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// ---- Child processes -------------------------------------------------------------------

struct Spawn {
    Spawn(std::vector<std::string> argvIn, std::vector<std::string> envIn = {},
          std::string outIn = "/dev/null", std::string errIn = "/dev/null")
        : argv(std::move(argvIn)), env(std::move(envIn)), out(std::move(outIn)), err(std::move(errIn)) {}
    std::vector<std::string> argv;
    std::vector<std::string> env;  // the whole environment of the child; empty: this one's
    std::string out;
    std::string err;
};

std::vector<std::string> environmentWithout(const std::vector<std::string>& dropped,
                                            const std::vector<std::string>& added = {})
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const bool drop = std::any_of(dropped.begin(), dropped.end(), [&](const std::string& name) {
            return text.rfind(name + "=", 0) == 0;
        });
        if (!drop)
            env.push_back(text);
    }
    env.insert(env.end(), added.begin(), added.end());
    return env;
}

pid_t spawn(const Spawn& what)
{
    std::vector<std::string> argv = what.argv;
    std::vector<std::string> env = what.env.empty() ? environmentWithout({}) : what.env;
    std::vector<char*> argvPointers;
    for (auto& arg : argv)
        argvPointers.push_back(arg.data());
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (auto& entry : env)
        envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, what.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, what.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, argvPointers.data(),
                                     envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    return pid;
}

struct Finished {
    int exitCode = -1;
    double cpuMs = 0;     // user + system
    long peakRssKb = 0;
};

// The peak resident size the kernel has noted for a running process, in KiB; 0 when gone.
long peakResidentKbOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

Finished waitFor(pid_t pid)
{
    // Deliberate: the peak size is read from the process while it runs. The one wait4 gives
    // counts the spawning program's own memory too, which a child shares until its exec.
    Finished finished;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        finished.peakRssKb = std::max(finished.peakRssKb, peakResidentKbOf(pid));
        sleepMs(2);
    }
    finished.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    finished.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
                     + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return finished;
}

Finished run(const Spawn& what)
{
    return waitFor(spawn(what));
}

// Idle processes that only wait; they end with this program at the latest.
class IdleChildren {
public:
    explicit IdleChildren(int count)
    {
        std::fflush(nullptr);
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::prctl(PR_SET_NAME, "kelvane-idle");
                for (;;)
                    ::pause();
            }
            if (pid < 0)
                throw std::runtime_error(std::string("cannot fork an idle child: ") + std::strerror(errno));
            pids_.push_back(pid);
        }
    }
    ~IdleChildren()
    {
        for (const pid_t pid : pids_)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_)
            ::waitpid(pid, nullptr, 0);
    }
    IdleChildren(const IdleChildren&) = delete;
    IdleChildren& operator=(const IdleChildren&) = delete;

private:
    std::vector<pid_t> pids_;
};

struct BurnerPlan {
    std::string name;  // at most 15 characters: the kernel's process name
    double percent;
    int threads;
    double nominal;    // the load it should read: percent times threads
};

class Burner {
public:
    Burner(const BurnerPlan& plan, double seconds)
        : pid_(spawn({{KELVANE_BURN_PATH, "--percent", fixed(plan.percent, 0), "--threads",
                       std::to_string(plan.threads), "--seconds", fixed(seconds, 1), "--name",
                       plan.name}}))
    {
        sleepMs(300);  // named and burning before any table is built
        ::clock_getcpuclockid(pid_, &clock_);
    }
    ~Burner()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Burner(const Burner&) = delete;
    Burner& operator=(const Burner&) = delete;
    pid_t pid() const { return pid_; }
    std::int64_t cpuNs() const { return nowNs(clock_); }

private:
    pid_t pid_;
    clockid_t clock_{};
};

// ---- The watch under test --------------------------------------------------------------

// A real form over the real process source (or one wrapped around it), created (its table
// built) on construction.
struct Watch {
    // `intervalMs` is the form's own interval, which should match the ticks' spacing: samples
    // less than half of it apart measure no load.
    explicit Watch(std::unique_ptr<platform::ProcessSource> processes = platform::makeProcessSource(),
                   int intervalMs = 50)
        : source(std::move(processes)), form(bench::watchServices(*source, runner, intervalMs))
    {
        form.create();
    }
    std::size_t rows() const { return form.CPULoads.size(); }

    std::unique_ptr<platform::ProcessSource> source;
    bench::NoRunner runner;
    TForm1 form;
};

// The real source, noting the moment at which one process's CPU time is read, so that its
// true load between two readings can be worked out in nanoseconds.
class TimedSource final : public platform::ProcessSource {
public:
    explicit TimedSource(std::uint32_t watchedPid) : watchedPid_(watchedPid) {}
    std::vector<platform::ProcessEntry> listProcesses() override
    {
        auto entries = real_->listProcesses();
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].pid == watchedPid_)
                watchedIndex_ = i;
        return entries;
    }
    std::optional<platform::CpuTimes> cpuTimes(std::size_t index) override
    {
        if (index != watchedIndex_)
            return real_->cpuTimes(index);
        const std::int64_t before = nowNs(CLOCK_MONOTONIC);
        auto times = real_->cpuTimes(index);
        readAtNs = (before + nowNs(CLOCK_MONOTONIC)) / 2;
        return times;
    }
    void collectEnded(std::span<const std::size_t> indexes, std::vector<std::size_t>& endedIndexes) override
    {
        real_->collectEnded(indexes, endedIndexes);
    }
    std::uint64_t clock100ns() override { return real_->clock100ns(); }

    std::int64_t readAtNs = 0;  // when the watched process was last read, monotonic

private:
    std::unique_ptr<platform::ProcessSource> real_ = platform::makeProcessSource();
    std::uint32_t watchedPid_;
    std::size_t watchedIndex_ = static_cast<std::size_t>(-1);
};

// Runs `count` passes, one every `intervalNs` (0: back to back); returns the CPU time spent
// in the passes alone. `afterPass(index, passStartNs)` runs after each, outside the timing.
template <typename Pass, typename AfterPass>
std::int64_t timePasses(int count, std::int64_t intervalNs, Pass&& pass, AfterPass&& afterPass)
{
    std::int64_t cpuNs = 0;
    std::int64_t due = nowNs(CLOCK_MONOTONIC) + intervalNs;
    for (int i = 0; i < count; ++i) {
        if (intervalNs > 0)
            sleepUntil(due);
        const std::int64_t startNs = nowNs(CLOCK_MONOTONIC);
        const std::int64_t before = nowNs(CLOCK_PROCESS_CPUTIME_ID);
        pass();
        cpuNs += nowNs(CLOCK_PROCESS_CPUTIME_ID) - before;
        afterPass(i, startNs);
        due = std::max(due + intervalNs, nowNs(CLOCK_MONOTONIC));
    }
    return cpuNs;
}

template <typename AfterTick>
std::int64_t runTicks(Watch& watch, int ticks, std::int64_t intervalNs, AfterTick&& afterTick)
{
    return timePasses(ticks, intervalNs, [&] { watch.form.timerFired(); }, afterTick);
}

std::int64_t runTicks(Watch& watch, int ticks, std::int64_t intervalNs)
{
    return runTicks(watch, ticks, intervalNs, [](int, std::int64_t) {});
}

// The bare readings a backend could take per process, over the same processes as the watch,
// with nothing of Kelvane around them: what a tick cannot get below.
class BareReadings {
public:
    explicit BareReadings(const Watch& watch)
    {
        for (const TCPULOAD& row : watch.form.CPULoads) {
            clockid_t clock{};
            if (::clock_getcpuclockid(static_cast<pid_t>(row.PID), &clock) == 0)
                clocks_.push_back(clock);
            const std::string path = "/proc/" + std::to_string(row.PID) + "/stat";
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                statFiles_.push_back(fd);
        }
    }
    ~BareReadings()
    {
        for (const int fd : statFiles_)
            ::close(fd);
    }
    BareReadings(const BareReadings&) = delete;
    BareReadings& operator=(const BareReadings&) = delete;

    // One CPU-time clock read per process: one system call each, the floor.
    void readClocks()
    {
        timespec time{};
        for (const clockid_t clock : clocks_)
            ::clock_gettime(clock, &time);  // Result ignored: only its cost is wanted
    }
    // One pread of each kept-open /proc/PID/stat.
    void readStatFiles()
    {
        char buffer[512];
        // Only its cost is wanted; the result is looked at only because FORTIFY_SOURCE builds
        // warn about a pread whose result is dropped, even cast to void.
        for (const int fd : statFiles_)
            if (::pread(fd, buffer, sizeof buffer, 0) < 0) {
            }
    }

private:
    std::vector<clockid_t> clocks_;
    std::vector<int> statFiles_;
};

// ---- strace ----------------------------------------------------------------------------

struct SyscallCounts {
    std::uint64_t total = 0;
    std::map<std::string, std::uint64_t> byName;
};

// Reads the summary table of `strace -c`.
SyscallCounts readStraceSummary(const std::string& file)
{
    // Sample: "  98.76    0.123456           6     20000           clock_gettime"
    SyscallCounts counts;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> tokens;
        for (std::string token; fields >> token;)
            tokens.push_back(token);
        if (tokens.size() < 5 || tokens[0].find_first_not_of("0123456789.") != std::string::npos)
            continue;
        const std::uint64_t calls = std::strtoull(tokens[3].c_str(), nullptr, 10);
        if (tokens.back() == "total")
            counts.total = calls;
        else
            counts.byName[tokens.back()] = calls;
    }
    return counts;
}

bool tracedNow()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0)
            return std::atoi(line.c_str() + 10) != 0;
    return false;
}

// Counts the system calls of `ticks` back-to-back ticks, strace attached to this process.
SyscallCounts traceTicks(Watch& watch, int ticks, const std::string& folder)
{
    const std::string file = folder + "/strace-ticks.txt";
    const pid_t tracer = spawn({{"strace", "-c", "-o", file, "-p", std::to_string(::getpid())}});
    const std::int64_t giveUp = nowNs(CLOCK_MONOTONIC) + 10'000 * kMs;
    while (!tracedNow() && nowNs(CLOCK_MONOTONIC) < giveUp)
        sleepMs(10);
    for (int i = 0; i < ticks; ++i)
        watch.form.timerFired();
    ::kill(tracer, SIGINT);
    ::waitpid(tracer, nullptr, 0);
    return readStraceSummary(file);
}

SyscallCounts traceTop(int refreshes, const std::string& folder)
{
    const std::string file = folder + "/strace-top.txt";
    run({{"strace", "-c", "-f", "-o", file, "top", "-b", "-d", "0.05", "-n", std::to_string(refreshes)}});
    return readStraceSummary(file);
}

// Calls per unit in `later` beyond `earlier`, the most frequent first.
std::string topCalls(const SyscallCounts& later, const SyscallCounts& earlier, double units, int shown)
{
    std::vector<std::pair<double, std::string>> perUnit;
    for (const auto& [name, calls] : later.byName) {
        const auto before = earlier.byName.count(name) ? earlier.byName.at(name) : 0;
        if (calls > before)
            perUnit.emplace_back(static_cast<double>(calls - before) / units, name);
    }
    std::sort(perUnit.rbegin(), perUnit.rend());
    std::string text;
    for (int i = 0; i < shown && i < static_cast<int>(perUnit.size()); ++i)
        text += (i ? ", " : "") + perUnit[i].second + " " + fixed(perUnit[i].first, 2);
    return text;
}

// ---- The real program ------------------------------------------------------------------

class ProgramFolder {
public:
    explicit ProgramFolder(const std::string& folder, const std::string& built = KELVANE_PROGRAM_PATH)
        : folder_(folder)
    {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(built, program(), std::filesystem::copy_options::overwrite_existing);
    }
    std::string program() const { return folder_ + "/kelvane"; }
    // Runs the program headless with `cycles` ticks of `intervalMs`.
    Finished runCycles(int cycles, int intervalMs, const std::vector<std::string>& extraEnv = {},
                       const std::string& err = "/dev/null") const
    {
        std::ofstream(folder_ + "/kelvane.ini")
            << "[Config]\npskill=\ncheck=\nProtokoll=" << folder_ << "/kelvane.log\n"
            << "Abtastrate=" << intervalMs << "\nZyklen=" << cycles << "\nanzahl=5\n";
        return run({{program()}, environmentWithout({"DISPLAY", "WAYLAND_DISPLAY"}, extraEnv),
                    "/dev/null", err});
    }

private:
    std::string folder_;
};

// ---- Phases ----------------------------------------------------------------------------

void printMachine()
{
    std::string kernel;
    std::ifstream("/proc/sys/kernel/osrelease") >> kernel;
    std::printf("Machine: %ld processors, Linux %s, %zu processes before the benchmark's own.\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), kernel.c_str(), countProcesses());
#ifdef KELVANE_BENCH_VARIANT
    std::printf("Measuring: %s.\n", KELVANE_BENCH_VARIANT);
#endif
    std::printf("\n");
}

// Runs `measure` until the machine's process count stays within 3 % across it (at most five
// tries, for other work may start and end processes meanwhile); gives its result and the
// mean process count.
template <typename Measure>
auto steadily(Measure&& measure)
{
    for (int attempt = 1;; ++attempt) {
        const auto before = static_cast<double>(countProcesses());
        auto result = measure();
        const auto after = static_cast<double>(countProcesses());
        if (std::abs(after - before) <= 0.03 * before || attempt == 5)
            return std::make_pair(std::move(result), (before + after) / 2);
    }
}

double topCpuMs(int refreshes)
{
    return run({{"top", "-b", "-d", "0.05", "-n", std::to_string(refreshes)}}).cpuMs;
}

void costPhase(const Options& options, const std::string& folder)
{
    std::printf("## Cost per process per tick, CPU µs (50 ms ticks; %d ticks and %d top refreshes per round, median of %d rounds)\n\n",
                options.ticks, options.ticks, options.rounds);
    std::vector<std::string> costLines;
    std::vector<std::string> callLines;
    std::vector<std::string> mostFrequent;
    std::vector<std::string> notes;
    const ProgramFolder program(folder);
    for (const int children : options.children) {
        IdleChildren idle(children);
        sleepMs(200);
        Watch watch;
        const double rows = static_cast<double>(watch.rows());
        runTicks(watch, 5, 0);  // warm-up
        BareReadings bare(watch);
        std::vector<double> ours;
        std::vector<double> clocks;
        std::vector<double> statFiles;
        std::vector<double> top;
        for (int round = 0; round < options.rounds; ++round) {
            const double cpuNs = static_cast<double>(runTicks(watch, options.ticks, 50 * kMs));
            ours.push_back(cpuNs / 1e3 / options.ticks / rows);
            const auto bareUs = [&](auto&& pass) {
                const auto ns = timePasses(options.ticks, 50 * kMs, pass, [](int, std::int64_t) {});
                return static_cast<double>(ns) / 1e3 / options.ticks / rows;
            };
            clocks.push_back(bareUs([&] { bare.readClocks(); }));
            statFiles.push_back(bareUs([&] { bare.readStatFiles(); }));
            // Other work may start and end processes between two runs of top: each run's
            // cost is taken per process first, then one refresh's is told from start-up.
            const auto [topOneMs, processesOne] = steadily([] { return topCpuMs(1); });
            const auto [topManyMs, processesMany] = steadily([&] { return topCpuMs(options.ticks + 1); });
            top.push_back((topManyMs / processesMany - topOneMs / processesOne) * 1e3 / options.ticks);
        }
        // The real program: the same ticks, from its own headless loop; its start-up and first
        // tick are taken out by a one-cycle run.
        const Finished single = steadily([&] { return program.runCycles(1, 50); }).first;
        const auto [many, programProcesses] =
            steadily([&] { return program.runCycles(options.ticks + 1, 50); });
        const double realUs = (many.cpuMs - single.cpuMs) * 1e3 / options.ticks / programProcesses;

        const SyscallCounts ourCalls = traceTicks(watch, options.syscallTicks, folder);
        const auto [topOne, processesOne] = steadily([&] { return traceTop(1, folder); });
        const auto [topMany, processesMany] =
            steadily([&] { return traceTop(options.syscallTicks + 1, folder); });
        const double ourUnits = options.syscallTicks * rows;
        const double ourPer = static_cast<double>(ourCalls.total) / ourUnits;
        const double topPer = (static_cast<double>(topMany.total) / processesMany
                               - static_cast<double>(topOne.total) / processesOne) / options.syscallTicks;

        // Other work on the machine may start or end many processes meanwhile; then rows
        // that ended cost less than live ones and the row says so.
        const double processesAtEnd = static_cast<double>(countProcesses());
        if (std::abs(processesAtEnd - rows) > 0.05 * rows)
            notes.push_back("- " + std::to_string(children) + " idle children: the machine's process count moved from " +
                            fixed(rows, 0) + " to " + fixed(processesAtEnd, 0) + " during the measurement; rerun it.");
        const double oursMedian = median(ours);
        const double topMedian = median(top);
        costLines.push_back("| " + std::to_string(children) + " | " + fixed(rows, 0) + " | " +
                            fixed(oursMedian, 2) + " | " + fixed(realUs, 2) + " | " +
                            fixed(median(clocks), 2) + " | " + fixed(median(statFiles), 2) + " | " +
                            fixed(topMedian, 1) + " | " + fixed(topMedian / oursMedian, 1) + " |");
        callLines.push_back("| " + std::to_string(children) + " | " + fixed(ourPer, 2) + " | " +
                            fixed(topPer, 1) + " | " + std::to_string(peakResidentKb()) + " | " +
                            std::to_string(many.peakRssKb) + " |");
        std::fprintf(stderr, "%s\n%s\n", costLines.back().c_str(), callLines.back().c_str());
        mostFrequent.push_back("- " + std::to_string(children) + " idle children: Kelvane " +
                               topCalls(ourCalls, {}, ourUnits, 4) + "; top " +
                               topCalls(topMany, topOne, options.syscallTicks * processesMany, 6) + ".");
    }
    std::printf("| idle children | processes | Kelvane tick | real program | one CPU-clock read | pread of kept-open stat | top -b refresh | top / Kelvane |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& line : costLines)
        std::printf("%s\n", line.c_str());
    for (const auto& line : notes)
        std::printf("%s\n", line.c_str());
    std::printf("\nSystem calls per process per tick, and peak memory:\n\n");
    std::printf("| idle children | Kelvane system calls | top system calls | measuring tool peak RSS, KiB | real program peak RSS, KiB |\n");
    std::printf("|---:|---:|---:|---:|---:|\n");
    for (const auto& line : callLines)
        std::printf("%s\n", line.c_str());
    std::printf("\nThe most frequent system calls per process per tick:\n");
    for (const auto& line : mostFrequent)
        std::printf("%s\n", line.c_str());
    std::printf("\n");
}

void memoryPhase(const Options& options)
{
    const int children = options.children.back();
    // A burner at a full processor keeps a line in the list even over the few milliseconds
    // between these ticks, so the list's lines are made and dropped all along.
    std::printf("## Memory over %d ticks (%d idle children, a burner at 100 %% listed, 2 ms between ticks)\n\n",
                options.memoryTicks, children);
    IdleChildren idle(children);
    const Burner burner({"kelvane-burn100", 100, 1, 100}, 3600);
    Watch watch(platform::makeProcessSource(), 2);
    std::vector<std::pair<int, long>> resident;
    std::uint64_t allocationsFrom = 0;
    long residentAtSteady = 0;
    std::uint64_t linesListed = 0;
    const int steady = options.memoryTicks / 10;
    runTicks(watch, options.memoryTicks, 2 * kMs, [&](int index, std::int64_t) {
        const int done = index + 1;
        linesListed += watch.form.ListBox1.Items().size();
        if (done == steady) {
            allocationsFrom = bench::allocationCount();
            residentAtSteady = residentKb();
        }
        if (done == 1 || done == 10 || done == 100 || done % steady == 0)
            resident.emplace_back(done, residentKb());
    });
    const double allocationsPerTick =
        static_cast<double>(bench::allocationCount() - allocationsFrom) / (options.memoryTicks - steady);
    std::printf("| after tick | resident, KiB |\n|---:|---:|\n");
    for (const auto& [tick, kb] : resident)
        std::printf("| %d | %ld |\n", tick, kb);
    std::printf("\nRows: %zu; lines listed: %.2f per tick; allocations per tick after tick %d: %s; "
                "growth from tick %d to %d: %ld KiB; peak resident (ru_maxrss): %ld KiB.\n\n",
                watch.rows(), static_cast<double>(linesListed) / options.memoryTicks, steady,
                fixed(allocationsPerTick, 2).c_str(), steady, options.memoryTicks,
                resident.back().second - residentAtSteady, peakResidentKb());
}

// The nice value of this program's scheduling group, which it shares with nothing but its
// own children; false when the kernel groups by session and refuses, or does not group.
bool setGroupNice(int nice)
{
    std::ofstream group("/proc/self/autogroup");
    group << nice << std::flush;
    return static_cast<bool>(group) && ::setpriority(PRIO_PROCESS, 0, nice) == 0;
}

void accuracyPhase(const Options& options)
{
    // Other work on the machine must not change a burner's real load: this program runs in a
    // scheduling group of its own (see main), raised for this phase, and the burners inherit
    // it. Their own mean load, printed last, shows whether they held it.
    const bool raised = setGroupNice(options.nice);
    std::printf("## Accuracy at 50 ms (%d ticks per burner, one burner at a time, no idle children, no top; "
                "sampler and burner at nice %d)\n\n",
                options.accuracyTicks, raised ? options.nice : 0);
    std::printf("| burner | should read | listed in ticks | mean load | mean error | worst error | "
                "ns reading: mean error | worst | over 80 | listing differs | would differ with 100-ns CPU | burner's own mean load |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    const std::vector<BurnerPlan> burners{
        {"kb-85", 85, 1, 85}, {"kb-70", 70, 1, 70}, {"kb-2x100", 100, 2, 200}};
    for (const BurnerPlan& plan : burners) {
        const Burner burner(plan, options.accuracyTicks * 0.05 + 5);
        auto timed = std::make_unique<TimedSource>(static_cast<std::uint32_t>(burner.pid()));
        TimedSource& clock = *timed;
        Watch watch(std::move(timed));
        std::size_t index = watch.rows();
        for (std::size_t i = 0; i < watch.rows(); ++i)
            if (watch.form.CPULoads[i].PID == static_cast<std::uint32_t>(burner.pid()))
                index = i;
        if (index == watch.rows())
            throw std::runtime_error("the burner " + plan.name + " is not in the process table");
        int listed = 0;
        int measured = 0;
        int preciseOver = 0;  // ticks whose nanosecond reading is over the limit
        int differs = 0;      // ticks listed although that reading is not over, or the reverse
        int differsFine = 0;  // the same for a load from the 100-ns CPU totals over the ms ticks
        double loadSum = 0, errorSum = 0, worst = 0, preciseErrorSum = 0, preciseWorst = 0;
        std::int64_t previousReadNs = clock.readAtNs;
        const std::string suffix = ": " + plan.name;
        const std::int64_t burnerStartCpu = burner.cpuNs();
        const std::int64_t burnerStartWall = nowNs(CLOCK_MONOTONIC);
        runTicks(watch, options.accuracyTicks, 50 * kMs, [&](int tick, std::int64_t) {
            const TCPULOAD& row = watch.form.CPULoads[index];
            bool listedNow = false;
            for (const std::string& line : watch.form.ListBox1.Items())
                if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
                    listedNow = true;
            listed += listedNow;
            // The first tick's interval began at the table's building, not at a tick.
            if (tick > 0) {
                const double load = loadPercent(row, watch.form.Timer1.Interval());
                const double precise = static_cast<double>(row.CurTotal100ns - row.PrevTotal100ns) * 100.0
                                       * 100.0 / static_cast<double>(clock.readAtNs - previousReadNs);
                ++measured;
                loadSum += load;
                errorSum += std::abs(load - plan.nominal);
                worst = std::max(worst, std::abs(load - plan.nominal));
                preciseErrorSum += std::abs(precise - plan.nominal);
                preciseWorst = std::max(preciseWorst, std::abs(precise - plan.nominal));
                preciseOver += precise > kOverLimitPercent;
                differs += listedNow != (precise > kOverLimitPercent);
                const std::uint32_t elapsedMs =
                    static_cast<std::uint32_t>(row.CurClock100ns / 10000u - row.PrevClock100ns / 10000u);
                const bool fineListed = elapsedMs > 0
                    && (row.CurTotal100ns - row.PrevTotal100ns) / (100u * elapsedMs) > static_cast<std::uint64_t>(kOverLimitPercent);
                differsFine += fineListed != (precise > kOverLimitPercent);
            }
            previousReadNs = clock.readAtNs;
        });
        const double held = static_cast<double>(burner.cpuNs() - burnerStartCpu) * 100.0
                            / static_cast<double>(nowNs(CLOCK_MONOTONIC) - burnerStartWall);
        std::printf("| %s (%s %% × %d) | %s | %s %% | %s | %s | %s | %s | %s | %s %% | %s %% | %s %% | %s |\n", plan.name.c_str(),
                    fixed(plan.percent, 0).c_str(), plan.threads, fixed(plan.nominal, 0).c_str(),
                    fixed(100.0 * listed / options.accuracyTicks, 1).c_str(),
                    fixed(loadSum / measured, 1).c_str(), fixed(errorSum / measured, 2).c_str(),
                    fixed(worst, 0).c_str(), fixed(preciseErrorSum / measured, 2).c_str(),
                    fixed(preciseWorst, 1).c_str(), fixed(100.0 * preciseOver / measured, 1).c_str(),
                    fixed(100.0 * differs / measured, 1).c_str(), fixed(100.0 * differsFine / measured, 1).c_str(),
                    fixed(held, 1).c_str());
        std::fflush(stdout);
    }
    std::printf("\n");
    if (raised)
        setGroupNice(0);  // Result ignored: this group ends with this program
}

double tscMhz()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("cpu MHz", 0) == 0)
            return std::atof(line.c_str() + line.find(':') + 1);
    return 0;
}

// The dynamic loader's own start-up time from LD_DEBUG=statistics, in ms.
double loaderMs(const std::string& statisticsFile)
{
    // Sample: "     12799:	  total startup time in dynamic loader: 305615 cycles"
    std::ifstream in(statisticsFile);
    std::string line;
    const std::string key = "total startup time in dynamic loader:";
    while (std::getline(in, line)) {
        const auto at = line.find(key);
        if (at != std::string::npos)
            return std::atof(line.c_str() + at + key.size()) / (tscMhz() * 1e3);
    }
    return 0;
}

void startupPhase(const Options& options, const std::string& folder)
{
    std::printf("## Start-up to the first tick without a display (%d runs each; CPU time of the whole run: "
                "start-up, one tick at 50 ms, the end)\n\n",
                options.startupRuns);
    std::printf("| what runs | median CPU ms | fastest | slowest | peak RSS, KiB | dynamic loader, ms |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    const auto report = [&](const std::string& what, const std::vector<Finished>& runs, double loader) {
        std::vector<double> cpu;
        for (const Finished& finished : runs)
            cpu.push_back(finished.cpuMs);
        std::printf("| %s | %s | %s | %s | %ld | %s |\n", what.c_str(), fixed(median(cpu), 2).c_str(),
                    fixed(*std::min_element(cpu.begin(), cpu.end()), 2).c_str(),
                    fixed(*std::max_element(cpu.begin(), cpu.end()), 2).c_str(), runs.back().peakRssKb,
                    fixed(loader, 2).c_str());
        std::fflush(stdout);
        return median(cpu);
    };
    const std::string statistics = folder + "/ld-statistics.txt";
    // One cycle: start-up, the table built, one tick at 50 ms, the end.
    const auto startups = [&](const ProgramFolder& program, const std::string& what) {
        const auto [runs, processes] = steadily([&] {
            std::vector<Finished> batch;
            for (int i = 0; i < options.startupRuns; ++i) {
                batch.push_back(program.runCycles(1, 50));
                if (batch.back().exitCode != 0)
                    throw std::runtime_error(what + " ended with exit code " + std::to_string(batch.back().exitCode));
            }
            return batch;
        });
        program.runCycles(1, 50, {"LD_DEBUG=statistics"}, statistics);
        return std::make_pair(report(what + ", " + fixed(processes, 0) + " processes", runs, loaderMs(statistics)),
                              processes);
    };
    const ProgramFolder program(folder + "/with-qt");
    const ProgramFolder withoutQt(folder + "/without-qt", KELVANE_WITHOUT_QT_PATH);
    startups(program, "kelvane as built");
    const auto [fewMs, fewProcesses] = startups(withoutQt, "kelvane without its Qt side");
    double manyMs = 0;
    double manyProcesses = 0;
    {
        IdleChildren idle(options.children.back());
        sleepMs(200);
        std::tie(manyMs, manyProcesses) = startups(withoutQt, "kelvane without its Qt side");
    }
    const auto probe = [&](const std::string& mode, const std::vector<std::string>& env) {
        std::vector<Finished> probeRuns;
        for (int i = 0; i < options.startupRuns; ++i)
            probeRuns.push_back(run({{KELVANE_QT_PROBE_PATH, mode}, environmentWithout({"DISPLAY", "WAYLAND_DISPLAY"}, env)}));
        run({{KELVANE_QT_PROBE_PATH, mode},
             environmentWithout({"DISPLAY", "WAYLAND_DISPLAY"}, [&] {
                 auto withStatistics = env;
                 withStatistics.push_back("LD_DEBUG=statistics");
                 return withStatistics;
             }()),
             "/dev/null", statistics});
        return std::make_pair(probeRuns, loaderMs(statistics));
    };
    const auto linked = probe("link", {});
    report("Qt Widgets loaded and bound, nothing else (qt_startup_probe link)", linked.first, linked.second);
    const auto offscreen = probe("offscreen", {"QT_QPA_PLATFORM=offscreen"});
    report("Qt offscreen: application object and Kelvane's window shown once (qt_startup_probe offscreen)",
           offscreen.first, offscreen.second);
    std::printf("\nStart-up cost per listed process (table building, first and last sample): %s µs.\n\n",
                fixed((manyMs - fewMs) * 1e3 / (manyProcesses - fewProcesses), 1).c_str());
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--children") {
            options.children.clear();
            std::istringstream list(value);
            for (std::string item; std::getline(list, item, ',');)
                options.children.push_back(std::atoi(item.c_str()));
        } else if (name == "--ticks") {
            options.ticks = std::atoi(value.c_str());
        } else if (name == "--rounds") {
            options.rounds = std::atoi(value.c_str());
        } else if (name == "--memory-ticks") {
            options.memoryTicks = std::atoi(value.c_str());
        } else if (name == "--accuracy-ticks") {
            options.accuracyTicks = std::atoi(value.c_str());
        } else if (name == "--startup-runs") {
            options.startupRuns = std::atoi(value.c_str());
        } else if (name == "--nice") {
            options.nice = std::atoi(value.c_str());
        } else if (name == "--only") {
            options.only = value;
        } else {
            throw std::runtime_error("unknown option '" + name + "'");
        }
    }
    if ((argc - 1) % 2 != 0 || options.children.empty() || options.ticks < 1 || options.rounds < 1
        || options.memoryTicks < 100 || options.accuracyTicks < 2 || options.startupRuns < 1)
        throw std::runtime_error(
            "usage: measure_sampling [--children 100,300,1000] [--ticks 100] [--rounds 3] "
            "[--memory-ticks 10000] [--accuracy-ticks 400] [--startup-runs 20] [--nice -20] "
            "[--only cost|memory|accuracy|startup]");
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    // A session of its own gives this program a scheduling group of its own (with the
    // kernel's automatic grouping by session), whose priority the accuracy phase may raise.
    if (::setsid() < 0) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child > 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        if (child == 0)
            ::setsid();  // Result ignored: a fork is never a group leader
    }
    try {
        const Options options = parseOptions(argc, argv);
        char folderTemplate[] = "/tmp/kelvane-bench-XXXXXX";
        if (::mkdtemp(folderTemplate) == nullptr)
            throw std::runtime_error(std::string("cannot create a folder in /tmp: ") + std::strerror(errno));
        const std::string folder = folderTemplate;
        // Up to a few thousand children, one pidfd each in the source.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);  // Result ignored: the source raises it again itself

        printMachine();
        const auto wanted = [&](const char* phase) { return options.only.empty() || options.only == phase; };
        if (wanted("cost"))
            costPhase(options, folder);
        if (wanted("memory"))
            memoryPhase(options);
        if (wanted("accuracy"))
            accuracyPhase(options);
        if (wanted("startup"))
            startupPhase(options, folder);
        std::filesystem::remove_all(folder);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "measure_sampling: %s\n", error.what());
        return 1;
    }
    return 0;
}
