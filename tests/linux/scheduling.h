// The scheduling of a real process's threads, read and set from outside: what a lowering
// changes and its undo must give back.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <ostream>
#include <thread>

#include "child_process.h"

namespace kelvane::test {

struct Sched {
    int policy = 0;
    int nice = 0;
    bool operator==(const Sched&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Sched& sched)
{
    return out << "{policy " << sched.policy << ", nice " << sched.nice << "}";
}

// Waits up to ten seconds until `pid` has `count` threads.
inline bool awaitThreads(pid_t pid, std::size_t count)
{
    for (int i = 0; i < 1000; ++i) {
        if (tasksOf(pid).size() == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Each thread's policy and nice value (nice -100: it could not be read).
inline std::map<pid_t, Sched> schedulingOf(pid_t pid)
{
    std::map<pid_t, Sched> result;
    for (const pid_t tid : tasksOf(pid)) {
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        result[tid] = {::sched_getscheduler(tid), errno == 0 ? nice : -100};
    }
    return result;
}

inline void setScheduling(pid_t tid, int policy, int nice)
{
    const sched_param param{};
    ASSERT_EQ(::sched_setscheduler(tid, policy, &param), 0) << tid;
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice), 0) << tid;
}

inline bool allIdle(const std::map<pid_t, Sched>& threads)
{
    return !threads.empty() && std::all_of(threads.begin(), threads.end(), [](const auto& entry) {
        return entry.second.policy == SCHED_IDLE;
    });
}

// Gives each thread of `pid` values of its own, so that an undo that mixes them up shows: the
// main thread nice 2, the others nice 3, 4, ... and every other one SCHED_BATCH.
inline void setDistinctScheduling(pid_t pid)
{
    int nice = 2;
    for (const pid_t tid : tasksOf(pid)) {
        setScheduling(tid, tid != pid && nice % 2 == 0 ? SCHED_BATCH : SCHED_OTHER, nice);
        ++nice;
    }
}

}  // namespace kelvane::test
