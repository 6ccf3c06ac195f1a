// Fuzzes the parser of /proc/PID/stat lines: the name between the parentheses is chosen by
// the process itself, and the rest comes from whatever kernel the program runs on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proc_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto fields = kelvane::platform::parseStatLine(line);
    if (fields) {
        // The name is what lies between the first '(' and the last ')'.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open
            || fields->comm != line.substr(open + 1, close - open - 1))
            std::abort();
    }
    return 0;
}
