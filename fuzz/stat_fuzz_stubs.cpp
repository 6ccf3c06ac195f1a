// What the /proc reader's object file asks of the rest of the Linux backend, and the parser
// fuzzed here never reaches.
#include "platform.h"

namespace kelvane::platform {

std::optional<double> cpuWaitingPercent()
{
    return std::nullopt;
}

}  // namespace kelvane::platform
