// Profile (INI) files as text: the rules for finding a key's value, integer conversion of a
// value, and a profile reader over text already read. Reading the file is the platform's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The value of `key` in the first section named `section` of a profile file's bytes, with the
// rules of Windows profile files (names match without regard to case; blanks, tabs, vertical
// tabs, form feeds and Ctrl-Z around names and values trimmed; a NUL byte ends a name or
// value; one pair of matching quotes removed; ';' starts a comment only at the start of a
// line; LF, CRLF or CR line ends; UTF-16 with a byte-order mark read as UTF-8, a UTF-8 mark
// skipped; at most 2047 bytes of a value). Empty when the section or key is missing.
std::optional<std::string> readProfileValue(std::string_view fileText, std::string_view section,
                                            std::string_view key);

// One line of a profile file that means something to a reader, as readProfileValue() sees it.
struct ProfileEntry {
    enum class Kind { Section, Key, Other };  // Other: neither a section nor a key (no '=')
    Kind kind = Kind::Other;
    std::size_t lineNumber = 0;  // 1-based; CR LF counts as one line end
    std::string name;            // the section's or key's name, trimmed
    std::string value;           // a key's value as a read gives it (trimmed, unquoted, cut)
};

// Every section line, key line and other non-blank line of a profile file's text in order,
// with the same rules as readProfileValue(); blank lines and comments are left out.
std::vector<ProfileEntry> profileEntries(std::string_view fileText);

// Longest value a profile read gives; longer values are cut.
constexpr std::size_t kMaxProfileValue = 2047;

// An integer setting's text to its value: optional leading blanks, then a decimal number with
// one optional sign, or a hexadecimal one after "$", "x", "X" or "0x" (at most eight digits,
// read as signed 32-bit). Empty for anything else, which gives the key's default.
std::optional<std::int32_t> parseProfileInteger(std::string_view text);

// A profile file's whole text, answering each key with readProfileValue(). The Linux reader
// fills it from the settings file; tests and the fuzzer from a string.
class TextProfile final : public platform::ProfileReader {
public:
    explicit TextProfile(std::string text) : text_(std::move(text)) {}
    std::optional<std::string> readText(std::string_view section, std::string_view key) override;

private:
    std::string text_;
};

}  // namespace kelvane
