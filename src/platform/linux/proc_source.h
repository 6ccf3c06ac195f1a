// The /proc side of the Linux process source, apart so that tests and the fuzzer reach it.
#pragma once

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

// The process source over the process filesystem mounted at `procRoot`; makeProcessSource()
// passes "/proc". It lists the folders whose names are all digits, ascending by pid, and
// passes over a pid folder that vanishes or has no readable stat line of that pid.
std::unique_ptr<ProcessSource> makeProcSource(std::string procRoot);

}  // namespace kelvane::platform
