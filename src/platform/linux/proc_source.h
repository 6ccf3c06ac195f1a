// The /proc side of the Linux process source, apart so that tests and the fuzzer reach it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace kelvane::platform {

struct StatFields {
    std::uint32_t pid = 0;
    std::string comm;               // the kernel's process name, at most 15 bytes, any bytes
    std::uint64_t startTicks = 0;   // field 22: start time after boot, clock ticks
};

// Parses one /proc/PID/stat line. The name runs from the first '(' to the last ')', so it may
// hold blanks, ')' and digits. Empty when the line is cut short or malformed.
std::optional<StatFields> parseStatLine(std::string_view line);

// The most of a command line read: a longer one (the kernel allows a few MiB of arguments)
// is read to here and cut, so that its owner can't make the table's building read and match
// more; rules match its start, and a kill's journal entry shows that start.
constexpr std::size_t kCommandLineCap = 64u << 10;

// /proc/PID/cmdline's arguments (each ended by a NUL) joined by single blanks.
std::string joinCommandLine(std::string_view raw);
// The systemd unit a /proc/PID/cgroup text puts the process in: the last component of its
// unified (or systemd) hierarchy path that ends in .service, .scope, .socket, .mount or
// .swap. Empty when there is none (a process in the root group, a container's).
std::optional<std::string> unitOfCgroup(std::string_view cgroupText);
// Whether that unit is one a user's own service manager runs: it lies below a user@UID.service
// (and is not that service itself).
bool unitUnderUserManager(std::string_view cgroupText);
// The real uid from a /proc/PID/status text.
std::optional<std::uint32_t> realUidOfStatus(std::string_view statusText);
// The name of `uid` in the user database, looked up once per run.
std::optional<std::string> userNameOf(std::uint32_t uid);
// The facts `needs` asks for about `pid`, read from `procRoot` now; no identity check.
ProcessFacts readProcessFacts(const std::string& procRoot, std::uint32_t pid, const FactNeeds& needs);

// The process source over the process filesystem mounted at `procRoot`; makeProcessSource()
// passes "/proc". It lists the folders whose names are all digits, ascending by pid, and
// passes over a pid folder that vanishes or has no readable stat line of that pid.
std::unique_ptr<ProcessSource> makeProcSource(std::string procRoot);

}  // namespace kelvane::platform
