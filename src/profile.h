// Profile (INI) files as text: the rules for finding a key's value, integer conversion of a
// value, and a profile reader over text already read. Reading the file is the platform's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.h"

namespace kelvane {

// ASCII letters folded to lower case; every other byte unchanged. The one case rule for
// settings names and watched process names alike, whatever the locale.
constexpr char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are the same text when ASCII letters are folded.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Longest value a profile read gives; longer values are cut.
constexpr std::size_t kMaxProfileValue = 2047;

// One line of a profile file that means something to a reader.
struct ProfileEntry {
    enum class Kind { Section, Key, Other };  // Other: neither a section nor a key (no '=')
    Kind kind = Kind::Other;
    std::size_t lineNumber = 0;  // 1-based, in the decoded text; CR LF counts as one line end
    std::string name;            // the section's or key's name (an Other line's whole text)
    std::string value;           // a key's value as a read gives it (trimmed, unquoted, cut)
    bool cutAtNul = false;       // a NUL byte ended the name or the value early
};

// U+FFFD in UTF-8: what a character that could not be read (half a UTF-16 pair, a byte of no
// character) becomes on its way into the core, instead of '?'.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Whether `text` holds a character that could not be read (U+FFFD): a pattern or value with
// one names something else than what was written, so it is a finding and matches nothing.
bool holdsUnreadableCharacter(std::string_view text);

// The one walk of a profile file's bytes, with the rules of Windows profile files: UTF-16
// with a byte-order mark read as UTF-8 (half a pair as U+FFFD), a UTF-8 mark skipped; LF, CRLF or CR line ends;
// blank lines and lines starting with ';' left out; blanks, tabs, vertical tabs, form feeds
// and Ctrl-Z around names and values trimmed; a NUL byte ends a name or value; one pair of
// matching quotes removed; at most kMaxProfileValue bytes of a value. Every section line,
// key line and other line in order.
std::vector<ProfileEntry> profileEntries(std::string_view fileText);

// The line a read of `key` in `section` takes: in the first section of that name (names match
// without regard to case), the first line whose name is `key`, a key line or a line without
// '='. Null when the section or the key is missing. What the run reads and what the findings
// say both come from here.
const ProfileEntry* takenEntry(std::span<const ProfileEntry> entries, std::string_view section,
                               std::string_view key);

// The value a read gives from the line it took: a key line's value; empty for no line or a
// line without '=' (the key's default applies).
std::optional<std::string> valueOf(const ProfileEntry* taken);

// The value of `key` in `section` of a profile file's bytes: valueOf(takenEntry(...)).
std::optional<std::string> readProfileValue(std::string_view fileText, std::string_view section,
                                            std::string_view key);

// An integer setting's text to its value: optional leading blanks, then a decimal number with
// one optional sign, or a hexadecimal one after "$", "x", "X" or "0x" (at most eight digits,
// read as signed 32-bit). Empty for anything else, which gives the key's default.
std::optional<std::int32_t> parseProfileInteger(std::string_view text);

// A profile file's whole text, walked once, answering each key as readProfileValue() does.
// The Linux reader fills it from the settings file; tests and the fuzzer from a string.
class TextProfile final : public platform::ProfileReader {
public:
    explicit TextProfile(std::string_view text) : entries_(profileEntries(text)) {}
    std::optional<std::string> readText(std::string_view section, std::string_view key) override;
    std::vector<std::string> sectionNames() override;
    const std::vector<ProfileEntry>& entries() const { return entries_; }

private:
    std::vector<ProfileEntry> entries_;
};

}  // namespace kelvane
