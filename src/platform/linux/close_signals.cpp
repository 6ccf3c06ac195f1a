// The close-signal flag: set from the signal handler, read from the message loops.
#include "platform.h"

#include <signal.h>

#include <csignal>

namespace kelvane::platform {

namespace {

volatile std::sig_atomic_t closeSignal = 0;

extern "C" void onCloseSignal(int)
{
    closeSignal = 1;
}

}  // namespace

void installCloseSignals()
{
    struct sigaction action{};
    action.sa_handler = onCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a sleeping loop wakes up for it
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

bool closeSignalled()
{
    return closeSignal != 0;
}

}  // namespace kelvane::platform
