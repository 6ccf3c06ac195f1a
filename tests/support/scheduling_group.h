// Puts the calling process into a scheduling group of its own with a raised weight, so that
// other work on a busy machine can't hold a test's burner or fork storm back.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace kelvane::test {

// A new session is a new scheduling group (autogroup); raising its weight and the process's
// own priority needs root. Failures leave the process as it was, which is fine on a quiet
// machine.
inline void ownSchedulingGroup()
{
    if (::setsid() < 0)
        return;
    if (FILE* group = std::fopen("/proc/self/autogroup", "w")) {
        std::fputs("-10", group);
        std::fclose(group);  // Result ignored: see above
    }
    ::setpriority(PRIO_PROCESS, 0, -10);  // Result ignored: see above
}

}  // namespace kelvane::test
