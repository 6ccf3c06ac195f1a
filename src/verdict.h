// Reading over-limit lines back and matching names against the watched-names text.
// Counting hits and acting on them is the window unit's verdict pass.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

struct OverLimitLine {
    std::string loadText;  // before the colon less its last character, trimmed: "93"
    std::string name;      // after the first colon, trimmed: used for matching and display
    std::string exactName; // after the first colon less the one blank of the list's format,
                           // byte for byte: what the kill command and the log receive
};

// Trims every character with a code of 32 or less from both ends.
std::string_view trimControls(std::string_view text);

// Splits one list line such as "93 %: calc.exe". A line without a colon has an empty load
// text and the whole line, trimmed, as its name.
OverLimitLine parseOverLimitLine(std::string_view line);

// Whether `name`, with A to Z lower-cased, occurs in `watchNames`, lower-cased the same way.
// An empty name never matches, and nothing matches an empty watch text.
bool isWatched(std::string_view name, std::string_view watchNames);

}  // namespace kelvane
