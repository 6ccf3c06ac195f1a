// Runs the real kelvane program from a folder of its own, beside a settings file the test
// writes, without a display (alone, or behind a prefix such as setpriv or unshare); captures
// its exit code, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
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

class ProgramFolder;

// A process started with a full argument list (a prefix such as setpriv or unshare, then the
// program) in a session of its own, standard output and error going to files; killed and
// reaped if still running when it goes out of scope.
class Launched {
public:
    // `fd3`, when given, is passed on as the process's descriptor 3.
    Launched(const std::vector<std::string>& args, const std::string& outFile,
             const std::string& errFile, const std::vector<std::string>& extraEnv = {},
             const std::string& workingDir = {}, int fd3 = -1)
        : outFile_(outFile), errFile_(errFile)
    {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.rfind("DISPLAY=", 0) != 0 && text.rfind("WAYLAND_DISPLAY=", 0) != 0)
                env.push_back(text);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<std::string> argv = args;
        std::vector<char*> argp, envp;
        for (auto& arg : argv)
            argp.push_back(arg.data());
        argp.push_back(nullptr);
        for (auto& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!workingDir.empty())
            posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd3 >= 0)
            posix_spawn_file_actions_adddup2(&actions, fd3, 3);
        // A session of its own is a scheduling group of its own: the program under test gets
        // its fair share of the processors even when other work shares the test's group.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        if (::posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    // The program of `folder` behind `prefix`, with the arguments `args`, run in its folder
    // with its output there.
    explicit Launched(const ProgramFolder& folder, const std::vector<std::string>& prefix = {},
                      const std::vector<std::string>& extraEnv = {},
                      const std::vector<std::string>& args = {});
    ~Launched()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;

    pid_t pid() const { return pid_; }
    std::string err() const { return TempDir::read(errFile_); }

    // Waits for the end, killing the process after `timeout` (exit code -1 then).
    ProgramResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        ProgramResult result;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (pid_ > 0 && status != -1 && WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
        pid_ = -1;
        result.out = TempDir::read(outFile_);
        result.err = TempDir::read(errFile_);
        return result;
    }

private:
    static std::vector<std::string> withProgram(std::vector<std::string> prefix,
                                                const std::string& program,
                                                const std::vector<std::string>& args)
    {
        prefix.push_back(program);
        prefix.insert(prefix.end(), args.begin(), args.end());
        return prefix;
    }

    pid_t pid_ = -1;
    std::string outFile_;
    std::string errFile_;
};

class ProgramFolder {
public:
    // Copies the program (a copy, not a link: it looks for its settings beside its real path).
    explicit ProgramFolder(const std::string& builtProgram)
    {
        std::filesystem::copy_file(builtProgram, program());
        // The window module goes along where it was built beside the program.
        const auto module = std::filesystem::path(builtProgram).parent_path() / "kelvane-qt.so";
        if (std::filesystem::exists(module))
            std::filesystem::copy_file(module, dir.path() / "kelvane-qt.so");
    }
    std::string program() const { return dir.file("kelvane"); }
    std::string settings() const { return dir.file("kelvane.ini"); }
    std::string defaultLog() const { return dir.file("kelvane.log"); }
    void writeSettings(const std::string& text) const { dir.write("kelvane.ini", text); }

    // Starts the program in its folder without a display; `extraEnv` entries are "NAME=value".
    pid_t start(const std::vector<std::string>& extraEnv = {});
    // Waits for the started program, killing it after `timeout`.
    ProgramResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ProgramResult run(const std::vector<std::string>& extraEnv = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        start(extraEnv);
        return wait(timeout);
    }
    // Runs the program with the command-line arguments `args`.
    ProgramResult runWith(const std::vector<std::string>& args,
                          const std::vector<std::string>& extraEnv = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        running_ = std::make_unique<Launched>(*this, std::vector<std::string>{}, extraEnv, args);
        return wait(timeout);
    }

    TempDir dir;

private:
    std::unique_ptr<Launched> running_;
};

inline Launched::Launched(const ProgramFolder& folder, const std::vector<std::string>& prefix,
                          const std::vector<std::string>& extraEnv,
                          const std::vector<std::string>& args)
    : Launched(withProgram(prefix, folder.program(), args), folder.dir.file("stdout"),
               folder.dir.file("stderr"), extraEnv, folder.dir.path().string())
{
}

inline pid_t ProgramFolder::start(const std::vector<std::string>& extraEnv)
{
    running_ = std::make_unique<Launched>(*this, std::vector<std::string>{}, extraEnv);
    return running_->pid();
}

inline ProgramResult ProgramFolder::wait(std::chrono::milliseconds timeout)
{
    return running_ ? running_->wait(timeout) : ProgramResult{};
}

}  // namespace kelvane::test
