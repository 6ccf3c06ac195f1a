// A CPU burner of known load, for trying Kelvane safely and for the benchmark.
//   kelvane-burn [--percent P] [--threads N] [--seconds S] [--name NAME] [--own-group]
//                [--burst B --every E]
// Each of N threads holds P per cent of one processor (default 100) with a fine duty cycle
// (it tracks its own CPU time against the wall clock every 100 microseconds), for S seconds
// (default 60), under the process name NAME (default kelvane-burn). With --burst and --every
// it works in bursts: it sleeps E-B seconds, then is busy for B seconds, again and again. With --own-group it leaves the caller's session for a
// scheduling group of its own with a raised weight (root only), so that other work on a busy
// machine does not hold it below its load.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

long long nowNs(clockid_t clock)
{
    timespec time{};
    clock_gettime(clock, &time);
    return time.tv_sec * 1'000'000'000LL + time.tv_nsec;
}

void burn(double percent, long long untilNs)
{
    const long long startWall = nowNs(CLOCK_MONOTONIC);
    const long long startCpu = nowNs(CLOCK_THREAD_CPUTIME_ID);
    constexpr long long kSliceNs = 100'000;
    for (;;) {
        const long long wall = nowNs(CLOCK_MONOTONIC);
        if (wall >= untilNs)
            return;
        const long long owed = static_cast<long long>((wall - startWall) * percent / 100.0);
        if (nowNs(CLOCK_THREAD_CPUTIME_ID) - startCpu < owed) {
            const long long sliceEnd = wall + kSliceNs;
            while (nowNs(CLOCK_MONOTONIC) < sliceEnd) {
            }
        } else {
            const timespec pause{0, kSliceNs};
            nanosleep(&pause, nullptr);
        }
    }
}

// A new session is a new scheduling group; raising its weight needs root. Failures leave the
// burner as it was, which is fine on a quiet machine.
void ownSchedulingGroup()
{
    if (::setsid() < 0)
        return;
    std::ofstream group("/proc/self/autogroup");
    group << -10 << std::flush;
    ::setpriority(PRIO_PROCESS, 0, -10);  // Result ignored: see above
}

// Until untilNs, periods of everyNs that end with a burst of burstNs; the idle part comes
// first, so that a watcher started with the process sees it idle before its first burst.
// everyNs 0 is one long burst.
void burnInBursts(double percent, long long burstNs, long long everyNs, long long untilNs)
{
    if (everyNs <= 0) {
        burn(percent, untilNs);
        return;
    }
    for (long long start = nowNs(CLOCK_MONOTONIC); start < untilNs; start += everyNs) {
        const long long busyFrom = std::min(start + everyNs - burstNs, untilNs);
        const timespec wake{static_cast<time_t>(busyFrom / 1'000'000'000LL),
                            static_cast<long>(busyFrom % 1'000'000'000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) != 0) {
        }
        burn(percent, std::min(start + everyNs, untilNs));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    double percent = 100;
    int threads = 1;
    double seconds = 60;
    std::string name = "kelvane-burn";
    double burstSeconds = 0;
    double everySeconds = 0;
    bool ownGroup = false;
    const char* usage =
        "usage: kelvane-burn [--percent P] [--threads N] [--seconds S] [--name NAME] [--own-group]\n"
        "                    [--burst B --every E]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--own-group") {
            ownGroup = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
        const char* value = argv[++i];
        if (option == "--percent")
            percent = std::atof(value);
        else if (option == "--threads")
            threads = std::atoi(value);
        else if (option == "--seconds")
            seconds = std::atof(value);
        else if (option == "--name")
            name = value;
        else if (option == "--burst")
            burstSeconds = std::atof(value);
        else if (option == "--every")
            everySeconds = std::atof(value);
        else {
            std::fprintf(stderr, "kelvane-burn: unknown option '%s'\n", option.c_str());
            return 2;
        }
    }
    if (percent <= 0 || threads < 1 || (everySeconds > 0) != (burstSeconds > 0)
        || burstSeconds > everySeconds) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    prctl(PR_SET_NAME, name.c_str());
    if (ownGroup)
        ownSchedulingGroup();
    prctl(PR_SET_TIMERSLACK, 1UL);
    const long long until = nowNs(CLOCK_MONOTONIC) + static_cast<long long>(seconds * 1e9);
    const auto burstNs = static_cast<long long>(burstSeconds * 1e9);
    const auto everyNs = static_cast<long long>(everySeconds * 1e9);
    std::vector<std::thread> workers;
    for (int i = 1; i < threads; ++i)
        workers.emplace_back(burnInBursts, percent, burstNs, everyNs, until);
    burnInBursts(percent, burstNs, everyNs, until);
    for (auto& worker : workers)
        worker.join();
    return 0;
}
