// A CPU burner of known load, for trying Kelvane safely and for the benchmark.
//   kelvane-burn [--percent P] [--threads N] [--seconds S] [--name NAME]
// Each of N threads holds P per cent of one processor (default 100) with a fine duty cycle
// (it tracks its own CPU time against the wall clock every 100 microseconds), for S seconds
// (default 60), under the process name NAME (default kelvane-burn).
#include <sys/prctl.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv)
{
    double percent = 100;
    int threads = 1;
    double seconds = 60;
    std::string name = "kelvane-burn";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--percent")
            percent = std::atof(argv[i + 1]);
        else if (option == "--threads")
            threads = std::atoi(argv[i + 1]);
        else if (option == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (option == "--name")
            name = argv[i + 1];
        else {
            std::fprintf(stderr, "kelvane-burn: unknown option '%s'\n", argv[i]);
            return 2;
        }
    }
    if ((argc - 1) % 2 != 0 || percent <= 0 || threads < 1) {
        std::fprintf(stderr, "usage: kelvane-burn [--percent P] [--threads N] [--seconds S] [--name NAME]\n");
        return 2;
    }
    prctl(PR_SET_NAME, name.c_str());
    prctl(PR_SET_TIMERSLACK, 1UL);
    const long long until = nowNs(CLOCK_MONOTONIC) + static_cast<long long>(seconds * 1e9);
    std::vector<std::thread> workers;
    for (int i = 1; i < threads; ++i)
        workers.emplace_back(burn, percent, until);
    burn(percent, until);
    for (auto& worker : workers)
        worker.join();
    return 0;
}
