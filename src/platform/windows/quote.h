// Quoting one argument for a Windows command line; pure text, no OS header, so tests reach it.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::platform {

// `argument` enclosed in double quotes so that the C runtime's command-line parser (and
// CommandLineToArgvW) hands it to the started program as exactly one argument, unchanged:
// a quote inside becomes \", and backslashes are doubled where a quote follows them
// (including the closing one). Sample: a "b" c\ -> "a \"b\" c\\"
inline std::string quoteArgument(std::string_view argument)
{
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            quoted.append(backslashes * 2 + 1, '\\');
        else
            quoted.append(backslashes, '\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

}  // namespace kelvane::platform
