// A small child process for backend tests:
//   test_child idle [NAME]            sleeps until killed (at most 120 s)
//   test_child burn THREADS [NAME]    keeps THREADS threads busy (at most 120 s)
//   test_child record FILE [ARGS...]  writes its argument count and arguments to FILE
//   test_child stubborn [NAME]        like idle, but ignores SIGTERM
//   test_child threads N MORE         N threads (the main one among them) that sleep; each SIGUSR1
//                                     makes the main thread start MORE more (at most 120 s)
//   test_child busy-threads N MORE NAME  like threads, named NAME, but one of the N keeps one
//                                     processor busy (at most 120 s)
//   test_child reuse-pid KILLER       run as pid 1 of a new PID namespace: a process ends, a new
//                                     one takes its pid, and KILLER is started with the ended
//                                     one's pidfd; prints KILLER's exit code and whether the
//                                     new process survived
//   test_child no-pidfd PROGRAM [ARGS...]  runs PROGRAM where pidfd_open fails with ENOSYS, as
//                                     on a kernel before 5.3 or in a sandbox that refuses it
// With KV_RECORD_FDS=FILE in its environment, whatever its arguments, it writes its open
// descriptors, its KELVANE_ variables and the pid behind a pidfd on descriptor 3 to FILE, and
// ends: a kill command that tells what it was given.
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

void writeWhole(const std::string& file, const std::string& text)
{
    std::ofstream(file + ".tmp", std::ios::binary) << text;
    std::rename((file + ".tmp").c_str(), file.c_str());
}

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "fds 0 1 2 3\nKELVANE_LOAD=93\nKELVANE_PID=4711\nKELVANE_PIDFD=3\npidfd 4711\n"
int recordDescriptors(const std::string& file)
{
    std::string text = "fds";
    DIR* folder = ::opendir("/proc/self/fd");
    std::vector<int> fds;
    while (const dirent* entry = folder ? ::readdir(folder) : nullptr)
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(folder))
            fds.push_back(std::atoi(entry->d_name));
    if (folder)
        ::closedir(folder);
    std::sort(fds.begin(), fds.end());
    for (const int fd : fds) {
        text += ' ';
        text += std::to_string(fd);
    }
    text += "\n";
    std::vector<std::string> variables;
    // The kill contract's variables only: the build's own (KELVANE_WERROR in CI) pass through.
    for (char** entry = environ; *entry != nullptr; ++entry)
        for (const char* name :
             {"KELVANE_PID=", "KELVANE_LOAD=", "KELVANE_PIDFD=", "KELVANE_START_TIME=", "KELVANE_RULE=",
              "KELVANE_KILL_GRACE="})
            if (std::strncmp(*entry, name, std::strlen(name)) == 0)
                variables.push_back(*entry);
    std::sort(variables.begin(), variables.end());
    for (const auto& variable : variables)
        text += variable + "\n";
    const std::string info = readWhole("/proc/self/fdinfo/3");
    if (const auto at = info.find("\nPid:\t"); at != std::string::npos)
        text += "pidfd " + info.substr(at + 6, info.find('\n', at + 6) - at - 6) + "\n";
    writeWhole(file, text);
    return 0;
}

void idleUntil(std::chrono::steady_clock::time_point deadline)
{
    while (std::chrono::steady_clock::now() < deadline)
        ::sleep(1);
}

int reusePid(const char* killer)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const pid_t victim = ::fork();
    if (victim == 0) {
        idleUntil(deadline);
        ::_exit(0);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, victim, 0));
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    std::ofstream("/proc/sys/kernel/ns_last_pid") << victim - 1 << std::flush;
    const pid_t newcomer = ::fork();
    if (newcomer == 0) {
        idleUntil(deadline);
        ::_exit(0);
    }
    if (pidfd < 0 || newcomer != victim) {
        std::printf("no pid reuse (pidfd %d, victim %d, newcomer %d)\n", pidfd, victim, newcomer);
        ::kill(newcomer, SIGKILL);
        return 4;
    }
    // dup2 onto itself would keep the pidfd's close-on-exec flag.
    if (pidfd == 3)
        ::fcntl(pidfd, F_SETFD, 0);
    else
        ::dup2(pidfd, 3);
    const std::string pidVariable = "KELVANE_PID=" + std::to_string(victim);
    char pidfdVariable[] = "KELVANE_PIDFD=3";
    char* envp[] = {const_cast<char*>(pidVariable.c_str()), pidfdVariable, nullptr};
    char name[] = "test_child";
    char* argv[] = {const_cast<char*>(killer), name, nullptr};
    pid_t started = 0;
    int status = 0;
    if (::posix_spawn(&started, killer, nullptr, nullptr, argv, envp) != 0
        || ::waitpid(started, &status, 0) != started) {
        std::printf("cannot start %s\n", killer);
        ::kill(newcomer, SIGKILL);
        return 4;
    }
    const bool survived = ::waitpid(newcomer, nullptr, WNOHANG) == 0;
    std::printf("killer exit %d\nnewcomer %s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                survived ? "survived" : "ended");
    ::kill(newcomer, SIGKILL);
    ::waitpid(newcomer, nullptr, 0);
    return 0;
}

// A seccomp filter that answers pidfd_open with ENOSYS and lets every other call through; it
// stays in force across exec, for the program and its children.
int withoutPidfd(char** command)
{
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
    constexpr unsigned arch = 0;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
        || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("test_child no-pidfd: seccomp");
        return 4;
    }
    if (::syscall(SYS_pidfd_open, ::getpid(), 0) >= 0 || errno != ENOSYS) {
        std::fputs("test_child no-pidfd: pidfd_open still works\n", stderr);
        return 4;
    }
    ::execv(command[0], command);
    std::perror("test_child no-pidfd: exec");
    return 4;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const char* file = std::getenv("KV_RECORD_FDS"))
        return recordDescriptors(file);
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "reuse-pid" && argc >= 3)
        return reusePid(argv[2]);
    if (mode == "no-pidfd" && argc >= 3)
        return withoutPidfd(argv + 2);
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
    if (mode == "idle" || mode == "stubborn") {
        if (mode == "stubborn")
            ::signal(SIGTERM, SIG_IGN);
        if (argc >= 3)
            ::prctl(PR_SET_NAME, argv[2]);
        idleUntil(deadline);
        return 0;
    }
    if ((mode == "threads" && argc >= 4) || (mode == "busy-threads" && argc >= 5)) {
        const bool busy = mode == "busy-threads";
        if (busy) {
            // A scheduling group of its own with a raised weight (root only), as for burn.
            if (::setsid() >= 0)
                std::ofstream("/proc/self/autogroup") << -10 << std::flush;
            ::prctl(PR_SET_NAME, argv[4]);
        }
        // SIGUSR1 blocked in every thread, taken by the main thread alone.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        std::vector<std::thread> sleepers;
        auto start = [&](int count) {
            for (int i = 0; i < count; ++i)
                sleepers.emplace_back([deadline] { idleUntil(deadline); });
        };
        if (busy)
            sleepers.emplace_back([deadline] {
                while (std::chrono::steady_clock::now() < deadline) {
                }
            });
        start(std::atoi(argv[2]) - (busy ? 2 : 1));
        const timespec second{1, 0};
        while (std::chrono::steady_clock::now() < deadline)
            if (::sigtimedwait(&usr1, nullptr, &second) == SIGUSR1)
                start(std::atoi(argv[3]));
        for (auto& sleeper : sleepers)
            sleeper.join();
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
