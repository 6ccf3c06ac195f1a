// What the service's outputs add to a tick: the real tick over this machine's processes, once
// with no listener and once with the service manager's notifications, the journal's entries and
// the metrics file on (the sockets are bound here and read by a thread, as systemd and journald
// would read them). Run with repetitions; the medians are the figure.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "main.h"
#include "outputs/journal.h"
#include "outputs/metrics.h"
#include "outputs/notify.h"
#include "platform.h"

namespace {

using namespace kelvane;

// A bound datagram socket that a thread empties until it goes.
class Sink {
public:
    explicit Sink(const std::string& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
            std::perror("bind");
        reader_ = std::thread([this] {
            char buffer[65536];
            while (!done_) {
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 50) == 1)
                    (void)!::recv(fd_, buffer, sizeof buffer, 0);
            }
        });
    }
    ~Sink()
    {
        done_ = true;
        reader_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::thread reader_;
};

// `count` idle children, each waiting for a signal; killed and reaped when it goes.
class IdleChildren {
public:
    explicit IdleChildren(long count)
    {
        for (long i = 0; i < count; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::pause();
                ::_exit(0);
            }
            if (child > 0)
                children_.push_back(child);
        }
    }
    ~IdleChildren()
    {
        for (const pid_t child : children_)
            ::kill(child, SIGKILL);
        for (const pid_t child : children_)
            ::waitpid(child, nullptr, 0);
    }

private:
    std::vector<pid_t> children_;
};

void BM_RealTick(benchmark::State& state)
{
    const bool outputsOn = state.range(0) != 0;
    const IdleChildren children(state.range(1));
    const auto folder = std::filesystem::temp_directory_path() / ("kelvane-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        const auto source = platform::makeProcessSource();
        bench::NoRunner runner;
        Sink manager((folder / "notify").string());
        Sink journalSocket((folder / "journal").string());
        outputs::Notify notify((folder / "notify").string(), 30'000'000);
        outputs::Journal journal((folder / "journal").string());
        outputs::Metrics metrics(folder.string());
        Services services = bench::watchServices(*source, runner, 50);
        if (outputsOn)
            services.listeners = {&journal, &metrics, &notify};
        TForm1 form(services);
        form.create();
        for (auto _ : state)
            form.timerFired();
        state.counters["rows"] = static_cast<double>(form.CPULoads.size());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RealTick)
    ->ArgNames({"outputs", "children"})
    ->ArgsProduct({{0, 1}, {0, 1000}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
