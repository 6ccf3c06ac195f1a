// The one place where text crosses between the core's UTF-8 and the system's UTF-16: every
// name and path goes to and comes from the wide (W) calls through these. Never the ANSI code
// page, never a best-fit neighbour, never a '?' for a character that has no match.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::platform {

// `text` as UTF-16; empty when it is not valid UTF-8 (a byte sequence that names no
// character is refused rather than replaced).
std::optional<std::wstring> wideFromUtf8(std::string_view text);

// `text` as UTF-16 for showing only (a window, an event, a debugger): a sequence that is not
// UTF-8 shows as U+FFFD. Never for a name the system looks up.
std::wstring wideOrReplaced(std::string_view text);

// `path` as UTF-16 for a W call; throws std::system_error (ERROR_NO_UNICODE_TRANSLATION,
// `step`) when it is not valid UTF-8, so that no other file is ever opened in its place.
std::wstring widePath(std::string_view path, const char* step = "name");

// UTF-16 from the system as UTF-8. Half a surrogate pair, which no character is, becomes
// U+FFFD (the replacement character), never '?': it can't act as a pattern's wildcard.
std::string utf8FromWide(std::wstring_view text);

// `bytes` of a file without a byte-order mark, as UTF-8: unchanged when they are UTF-8
// already, else read in the system's ANSI code page, exactly; empty when they are neither
// (a byte the code page has no character for). Deliberate: ANSI text that happens to be valid
// UTF-8 as well (a rare run such as "Ã©") is taken as UTF-8.
std::optional<std::string> utf8FromAnsiOrUtf8(std::string_view bytes);

}  // namespace kelvane::platform
