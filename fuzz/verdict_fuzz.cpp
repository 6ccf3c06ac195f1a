// Fuzzes the reading back of over-limit lines and the name matching of the verdict pass with
// any line and any watched-names text (process names are chosen by whoever starts a process).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Input layout: the list line, then a NUL, then the watched-names text.
    const auto split = input.find('\0');
    const std::string_view line = input.substr(0, split);
    const std::string_view watchNames =
        split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

    const kelvane::OverLimitLine parsed = kelvane::parseOverLimitLine(line);
    // Invariants the kill depends on: after a colon the exact name is the tail of the line
    // (without one blank), else it is the trimmed line; the trimmed name lies inside it; and
    // trimming leaves nothing of code 32 or less at either end.
    if (line.find(':') != std::string_view::npos) {
        if (parsed.exactName.size() > line.size()
            || line.substr(line.size() - parsed.exactName.size()) != parsed.exactName)
            std::abort();
    } else if (parsed.exactName != parsed.name || !parsed.loadText.empty()) {
        std::abort();
    }
    if (parsed.exactName.find(parsed.name) == std::string::npos)
        std::abort();
    for (const std::string* text : {&parsed.name, &parsed.loadText})
        if (!text->empty()
            && (static_cast<unsigned char>(text->front()) <= 32
                || static_cast<unsigned char>(text->back()) <= 32))
            std::abort();

    const bool watched = kelvane::isWatched(parsed.name, watchNames);
    if (watched && (parsed.name.empty() || watchNames.empty()))
        std::abort();  // an empty name or an empty watch text never matches
    // A name always matches a watch text that holds it unchanged.
    if (!parsed.name.empty()
        && !kelvane::isWatched(parsed.name, std::string(watchNames) + parsed.name))
        std::abort();
    return 0;
}
