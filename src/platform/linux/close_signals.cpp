// The close-signal flag: set from the signal handler, read from the message loops.
#include "platform.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include <csignal>

namespace kelvane::platform {

namespace {

// Set only by onCloseSignal and never cleared, so once SIGTERM or SIGINT arrives, closeSignalled()
// stays true.
volatile std::sig_atomic_t closeSignal = 0;
// Set by onReloadSignal and cleared only by takeReloadSignal().
volatile std::sig_atomic_t reloadSignal = 0;

extern "C" void onCloseSignal(int)
{
    closeSignal = 1;
}

extern "C" void onReloadSignal(int)
{
    reloadSignal = 1;
}

}  // namespace

// The empty mask blocks no other signals while a handler runs.
void setHandler(int signal, void (*handler)(int))
{
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a sleeping loop wakes up for it
    ::sigaction(signal, &action, nullptr);
}

void installCloseSignals()
{
    setHandler(SIGTERM, onCloseSignal);
    setHandler(SIGINT, onCloseSignal);
}

bool closeSignalled()
{
    return closeSignal != 0;
}

void installReloadSignal()
{
    setHandler(SIGHUP, onReloadSignal);
}

bool takeReloadSignal()
{
    const bool signalled = reloadSignal != 0;
    reloadSignal = 0;
    return signalled;
}

bool reloadSignalled()
{
    return reloadSignal != 0;
}

std::uint64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds scaled to nanoseconds plus the remainder: tv_sec 5 and tv_nsec 250 give
    // 5'000'000'250.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u
           + static_cast<std::uint64_t>(now.tv_nsec);
}

bool sleepUntilNs(std::uint64_t dueNs)
{
    // The inverse split: 5'000'000'250 becomes {5, 250}.
    const timespec until{static_cast<time_t>(dueNs / 1'000'000'000u),
                         static_cast<long>(dueNs % 1'000'000'000u)};
    // clock_nanosleep returns its error number rather than setting errno; any interruption by a
    // handled signal (SIGHUP too) gives EINTR and thus false.
    return ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != EINTR;
}

}  // namespace kelvane::platform
