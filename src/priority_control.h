// Lowering a process's priority and giving it back: what the policy's "lower" step asks of the
// system. The backend records what it changes before it changes it, so that the undo survives
// anything; the core only says when.
#pragma once

#include <string>
#include <string_view>

#include "policy.h"

namespace kelvane {

class PriorityControl {
public:
    virtual ~PriorityControl() = default;
    // Drops the process `key` names (every thread of it) to the lowest priority; empty when
    // done, else why not, in one line.
    virtual std::string lower(const ProcessKey& key, std::string_view rule) = 0;
    // Gives back what lower() set and still holds (`reason`: "recovered", "exit", "gone" ...);
    // what became of it, in one line.
    virtual std::string restore(const ProcessKey& key, std::string_view reason) = 0;
};

}  // namespace kelvane
