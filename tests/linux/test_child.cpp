// A small child process for backend tests:
//   test_child idle [NAME]            sleeps until killed (at most 120 s)
//   test_child burn THREADS [NAME]    keeps THREADS threads busy (at most 120 s)
//   test_child record FILE [ARGS...]  writes its argument count and arguments to FILE
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "record" && argc >= 3) {
        std::ofstream out(std::string(argv[2]) + ".tmp", std::ios::binary);
        out << (argc - 3) << '\n';
        for (int i = 3; i < argc; ++i)
            out.write(argv[i], static_cast<std::streamsize>(std::strlen(argv[i]) + 1));
        out.close();
        std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    if (mode == "idle") {
        if (argc >= 3)
            ::prctl(PR_SET_NAME, argv[2]);
        while (std::chrono::steady_clock::now() < deadline)
            ::sleep(1);
        return 0;
    }
    if (mode == "burn" && argc >= 3) {
        // A scheduling group of its own with a raised weight (root only), so that other work on
        // a busy machine does not hold the burner below its load.
        if (::setsid() >= 0) {
            std::ofstream("/proc/self/autogroup") << -10 << std::flush;
            ::setpriority(PRIO_PROCESS, 0, -10);  // Result ignored: fine on a quiet machine
        }
        if (argc >= 4)
            ::prctl(PR_SET_NAME, argv[3]);
        const int threads = std::atoi(argv[2]);
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int i = 1; i < threads; ++i)
            workers.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
                }
            });
        while (std::chrono::steady_clock::now() < deadline) {
        }
        stop = true;
        for (auto& worker : workers)
            worker.join();
        return 0;
    }
    return 2;
}
