// Starts thousands of idle processes for the fault tests of many processes:
//   fault_idle_children COUNT NAME
// starts COUNT children named NAME, prints their pids and then "ready", one a line, and waits
// to be killed. The children end with it, and it ends with the test that started it, even one
// that aborts. Built without the sanitizers, whose forks cost many times more.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scheduling_group.h"

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const int count = std::atoi(argv[1]);
    const char* const name = argv[2];
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return 1;  // the test ended before the line above
    // The forks run one after another, and each child must run once to name itself: in the
    // test's scheduling group, beside its burner on a busy machine, that took minutes.
    kelvane::test::ownSchedulingGroup();
    int ready[2];
    if (::pipe(ready) != 0)
        return 1;
    const pid_t self = ::getpid();
    for (int i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        if (child < 0) {
            std::fprintf(stderr, "fault_idle_children: fork of child %d: %s\n", i + 1, std::strerror(errno));
            return 1;
        }
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != self)
                ::_exit(0);
            ::prctl(PR_SET_NAME, name);
            ::close(ready[0]);
            (void)!::write(ready[1], "x", 1);
            ::close(ready[1]);
            for (;;)
                ::pause();
        }
        std::printf("%d\n", static_cast<int>(child));
    }
    ::close(ready[1]);
    char byte;
    for (int i = 0; i < count; ++i)  // each child is named once it has written
        if (::read(ready[0], &byte, 1) != 1)
            return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
