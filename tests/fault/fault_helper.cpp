// A helper of the fault tests, run as the first process of a PID namespace of its own
// (unshare --pid --fork --mount-proc), where writing ns_last_pid hands a pid out again at once.
// It lists an idle process named kv-old, ends it, and gives its pid to a new busy process
// named kv-new; then
//   fault_helper reuse-source          samples through the real process source and prints
//                                      "pidfds=N" (identity handles its table holds),
//                                      "pid-reused=1", "new-load=N" and "old-row-load=N"
//   fault_helper reuse-program PATH    runs the Kelvane at PATH across the handover and exits
//                                      with its exit code (its output is inherited)
// Exit code 3: the pid could not be handed out again (not deterministic here).
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform.h"
#include "sampling.h"
#include "scheduling_group.h"

extern char** environ;

namespace {

// A child that names itself, says so through `ready`, and then idles or burns until killed.
pid_t startChild(const char* name, bool busy)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(0);  // the parent ended before the line above
        ::prctl(PR_SET_NAME, name);
        if (busy)
            kelvane::test::ownSchedulingGroup();  // other work can't keep it idle
        (void)!::write(ready[1], "x", 1);
        volatile unsigned long spins = 0;  // volatile: the busy loop must not be optimised away
        for (;;) {
            if (busy)
                spins = spins + 1;
            else
                ::pause();
        }
    }
    char byte;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return pid;
}

void stop(pid_t pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The next fork in this namespace gets `pid`.
bool handOutNext(pid_t pid)
{
    std::ofstream out("/proc/sys/kernel/ns_last_pid");
    out << (pid - 1);
    out.close();
    return static_cast<bool>(out);
}

// How many pidfds `pid` holds open: one per process of its table once that is built.
int pidfdsHeldBy(pid_t pid)
{
    int count = 0;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(fd.path(), linkError).string() == "anon_inode:[pidfd]")
            ++count;
    }
    return count;
}

int probeSource()
{
    using namespace kelvane;
    const pid_t old = startChild("kv-old", false);
    const auto source = platform::makeProcessSource();
    TCPULOADS table = buildTable(*source);
    std::printf("pidfds=%d\n", pidfdsHeldBy(::getpid()));
    stop(old);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a later start time, too
    if (!handOutNext(old))
        return 3;
    const pid_t reused = startChild("kv-new", true);
    if (reused != old) {
        stop(reused);
        return 3;
    }
    std::printf("pid-reused=1\n");

    SamplingScratch ended;
    const auto freshSource = platform::makeProcessSource();
    TCPULOADS fresh = buildTable(*freshSource);
    for (int pass = 0; pass < 3; ++pass) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        samplePass(table, *source, ended);
        samplePass(fresh, *freshSource, ended);
    }
    for (const TCPULOAD& row : fresh)
        if (row.PID == static_cast<std::uint32_t>(reused))
            std::printf("new-load=%u\n", loadPercent(row));
    for (const TCPULOAD& row : table)
        if (row.ExeName == "kv-old")
            std::printf("old-row-load=%u\n", loadPercent(row));
    stop(reused);
    return 0;
}

int probeProgram(const char* program)
{
    const pid_t old = startChild("kv-old", false);
    pid_t kelvane = -1;
    char* argv[] = {const_cast<char*>(program), nullptr};
    if (::posix_spawn(&kelvane, program, nullptr, nullptr, argv, environ) != 0)
        return 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // This probe, kv-old and the program itself: three rows.
    while (pidfdsHeldBy(kelvane) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop(old);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (!handOutNext(old))
        return 3;
    const pid_t reused = startChild("kv-new", true);
    if (reused != old) {
        stop(reused);
        stop(kelvane);
        return 3;
    }
    int status = 0;
    ::waitpid(kelvane, &status, 0);
    stop(reused);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "reuse-source")
        return probeSource();
    if (mode == "reuse-program" && argc > 2)
        return probeProgram(argv[2]);
    return 2;
}
