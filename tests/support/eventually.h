// Waiting for something that real processes or a real service manager bring about: a
// generous deadline on a busy machine, never a measure of speed.
#pragma once

#include <chrono>
#include <thread>

namespace kelvane::test {

// Polls `done` every 20 ms until it holds (true) or `timeout` has passed (false).
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace kelvane::test
