// The close-request flag: set from the console's handler thread, read from the loop; an event
// wakes the loop's sleep at once.
#include "platform.h"

#include <windows.h>

#include <atomic>

namespace kelvane::platform {

namespace {

std::atomic<bool> closeRequest{false};
HANDLE closeEvent = nullptr;  // manual reset, set with the flag

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        closeRequest = true;
        if (closeEvent != nullptr)
            ::SetEvent(closeEvent);
        return TRUE;
    default:
        return FALSE;  // log-off and shut-down: the system's own handling
    }
}

}  // namespace

void installCloseSignals()
{
    if (closeEvent == nullptr)
        closeEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);  // NULL: sleeps are not cut short
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);  // Result ignored: without a console nothing comes
}

// The service's stop comes from the service manager's thread.
void requestClose()
{
    closeRequest = true;
    if (closeEvent != nullptr)
        ::SetEvent(closeEvent);
}

bool closeSignalled()
{
    return closeRequest;
}

// Windows has no signal that asks a program to read its settings again; each run reads them.
void installReloadSignal() {}

bool takeReloadSignal()
{
    return false;
}

bool reloadSignalled()
{
    return false;
}

std::uint64_t monotonicNs()
{
    // Split so that the product can't overflow.
    LARGE_INTEGER count{};
    LARGE_INTEGER frequency{};
    ::QueryPerformanceCounter(&count);        // Result ignored: cannot fail since XP
    ::QueryPerformanceFrequency(&frequency);  // Result ignored: as above
    const auto ticks = static_cast<std::uint64_t>(count.QuadPart);
    const auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
    return ticks / perSecond * 1'000'000'000u + ticks % perSecond * 1'000'000'000u / perSecond;
}

bool sleepUntilNs(std::uint64_t dueNs)
{
    for (std::uint64_t now = monotonicNs(); now < dueNs; now = monotonicNs()) {
        // Whole milliseconds, rounded up: a wait never ends before the tick is due.
        const std::uint64_t leftMs = (dueNs - now + 999'999u) / 1'000'000u;
        const DWORD waitMs = leftMs > 0x7fffffffu ? 0x7fffffffu : static_cast<DWORD>(leftMs);
        if (closeEvent != nullptr) {
            if (::WaitForSingleObject(closeEvent, waitMs) == WAIT_OBJECT_0)
                return false;
        } else {
            ::Sleep(waitMs);
        }
    }
    return !closeRequest;
}

}  // namespace kelvane::platform
