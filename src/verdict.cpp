// Line parsing and name matching of the verdict pass.
#include "verdict.h"

#include <algorithm>

#include "profile.h"

namespace kelvane {

namespace {

bool isControlOrBlank(char c)
{
    // The unsigned cast keeps bytes of 128 and up, such as UTF-8 letters, from reading as negative
    // and being trimmed.
    return static_cast<unsigned char>(c) <= 32;
}

}  // namespace

std::string_view trimControls(std::string_view text)
{
    while (!text.empty() && isControlOrBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isControlOrBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

OverLimitLine parseOverLimitLine(std::string_view line)
{
    // Sample: "93 %: calc.exe"
    OverLimitLine parsed;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        parsed.name = trimControls(line);
        parsed.exactName = parsed.name;
        return parsed;
    }
    // The characters before the colon less the last one (the '%').
    parsed.loadText = trimControls(line.substr(0, colon == 0 ? 0 : colon - 1));
    std::string_view after = line.substr(colon + 1);
    parsed.name = trimControls(after);
    // Only one blank is dropped. "  calc.exe " keeps " calc.exe " as exactName, while name is
    // trimmed to "calc.exe".
    if (!after.empty() && after.front() == ' ')
        after.remove_prefix(1);
    parsed.exactName = after;
    return parsed;
}

bool isWatched(std::string_view name, std::string_view watchNames)
{
    if (name.empty() || watchNames.empty())
        return false;
    // This is a substring search over the whole watch text, so "calc.exe" also matches inside
    // "mycalc.exe" or a longer list.
    const auto match = std::search(watchNames.begin(), watchNames.end(), name.begin(), name.end(),
                                   [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
    return match != watchNames.end();
}

}  // namespace kelvane
