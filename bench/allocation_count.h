// Counts every allocation through operator new in the program this is linked into.
#pragma once

#include <cstdint>

namespace kelvane::bench {

// Allocations since the program started.
std::uint64_t allocationCount();

}  // namespace kelvane::bench
