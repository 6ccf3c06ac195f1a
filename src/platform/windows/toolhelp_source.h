// The kernel32 side of the Windows process source, apart so that tests reach it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform.h"

namespace kelvane::platform {

// A FILETIME's two 32-bit halves as one count of 100-ns units.
constexpr std::uint64_t joinFileTime(std::uint32_t high, std::uint32_t low)
{
    return (std::uint64_t{high} << 32) | low;
}

// True when `other`, read between the caller's own readings `before` and `after`, lies between
// them in both user and kernel time: a reading that can't be told from the caller's own.
constexpr bool readsAsOwn(const CpuTimes& before, const CpuTimes& other, const CpuTimes& after)
{
    return before.user100ns <= other.user100ns && other.user100ns <= after.user100ns
        && before.kernel100ns <= other.kernel100ns && other.kernel100ns <= after.kernel100ns;
}

struct ProcessTimes {
    std::uint64_t creation100ns = 0;  // FILETIME of the start; with the pid, the identity
    std::uint64_t exit100ns = 0;      // 0 while the process runs
    CpuTimes cpu;
};

// Every entry of one Toolhelp snapshot walk, the first included; empty when no snapshot can be
// taken. The process source lists all of them but the first.
std::vector<ProcessEntry> walkSnapshot();

// Opens `pid` for a limited query, reads its times and closes it again. Empty when the process
// can't be opened (gone, or access refused) or the query fails.
std::optional<ProcessTimes> queryProcessTimes(std::uint32_t pid);

// The facts `needs` asks for about `pid`, read through one handle; empty unless the process
// it opens started at `creation100ns` (the listed one).
ProcessFacts readProcessFacts(std::uint32_t pid, std::uint64_t creation100ns, const FactNeeds& needs);

// Whether the process listed as `pid` and `name` is one the system protects: pid 0 and 4, the
// system's own processes (isSystemProcess() decides from what can be read), and a protected
// process. Where the system can't say whether a process is protected (Windows before 8.1,
// Wine), only the first two count.
bool readSystemProcess(std::uint32_t pid, std::string_view name);

// The process's protection level is set (a protected or protected-light process); empty when
// the system can't say.
std::optional<bool> isProtectedProcess(void* process);

}  // namespace kelvane::platform
