// A real child process for backend tests, ended and reaped when the test ends.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvane::test {

// The thread ids of process `pid`, ascending (none once it has ended).
inline std::vector<pid_t> tasksOf(pid_t pid)
{
    std::vector<pid_t> tids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        tids.push_back(std::stoi(entry.path().filename().string()));
    std::sort(tids.begin(), tids.end());
    return tids;
}

class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to ten seconds until the child carries the kernel name `name` (it names itself
    // only once it runs); true once it does.
    bool awaitName(const std::string& name) const
    {
        const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
        for (int i = 0; i < 1000; ++i) {
            // The whole file less its last line feed: a name may hold line feeds of its own.
            std::ifstream in(comm, std::ios::binary);
            std::string current{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (!current.empty())
                current.pop_back();
            if (current == name.substr(0, 15))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Waits up to ten seconds for it to end; true when it did.
    bool awaitEnd() const
    {
        for (int i = 0; i < 1000; ++i) {
            if (!running())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Kills and reaps it; its pid is free for reuse afterwards.
    void stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace kelvane::test
