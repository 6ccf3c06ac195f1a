// The Windows command runner, with its one extra: the window that owns what the shell shows
// while starting the kill command.
#pragma once

#include <windows.h>

#include <string>

#include "platform.h"

namespace kelvane::platform {

class ShellRunner final : public CommandRunner {
public:
    using CommandRunner::start;
    std::string start(const std::string& program, const std::string& argument,
                      const KillTarget& target) override;
    // The owner of any message the shell shows while starting; NULL (the default) means none.
    void setOwnerWindow(void* window) override { ownerWindow_ = static_cast<HWND>(window); }

private:
    HWND ownerWindow_ = nullptr;
};

}  // namespace kelvane::platform
