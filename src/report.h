// Kelvane's own lines on standard error, each after the program's name.
#pragma once

#include <string_view>

#include "platform.h"

namespace kelvane {

// The application title, which also begins each of Kelvane's lines on standard error.
constexpr std::string_view kAppTitle = "Kelvane";

// Writes "Kelvane: " and `text` as one line on standard error with `priority`.
void report(std::string_view text, platform::Priority priority = platform::Priority::Error);

// `text` with every control character written as \xNN and a backslash as \\, so that a
// process name from outside stays one line of plain text wherever it is shown.
std::string escapedText(std::string_view text);

}  // namespace kelvane
