// Runs the real kelvane program from a folder of its own, beside a settings file the test
// writes, without a display; captures its exit code, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace kelvane::test {

struct ProgramResult {
    int exitCode = -1;  // -1: killed after the timeout, or ended by a signal
    std::string out;
    std::string err;
};

class ProgramFolder {
public:
    // Copies the program (a copy, not a link: it looks for its settings beside its real path).
    explicit ProgramFolder(const std::string& builtProgram)
    {
        std::filesystem::copy_file(builtProgram, program());
    }
    std::string program() const { return dir.file("kelvane"); }
    std::string settings() const { return dir.file("kelvane.ini"); }
    std::string defaultLog() const { return dir.file("kelvane.log"); }
    void writeSettings(const std::string& text) const { dir.write("kelvane.ini", text); }

    // Starts the program without a display; `extraEnv` entries are "NAME=value".
    pid_t start(const std::vector<std::string>& extraEnv = {})
    {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.rfind("DISPLAY=", 0) != 0 && text.rfind("WAYLAND_DISPLAY=", 0) != 0)
                env.push_back(text);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string path = program();
        char* argv[] = {path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());  // runs in its own folder
        if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid_;
    }

    // Waits for the started program, killing it after `timeout`.
    ProgramResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        ProgramResult result;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        if (status != -1 && WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
        result.out = TempDir::read(dir.file("stdout"));
        result.err = TempDir::read(dir.file("stderr"));
        return result;
    }

    ProgramResult run(const std::vector<std::string>& extraEnv = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        start(extraEnv);
        return wait(timeout);
    }

    ~ProgramFolder()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    TempDir dir;

private:
    pid_t pid_ = -1;
};

}  // namespace kelvane::test
