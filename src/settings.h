// Settings values with their defaults and conversions, the profile-file text rules, the
// settings and log paths, and the log line. File access itself is the platform's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

namespace kelvane {

// The value of `key` in the first section named `section` of a profile file's bytes, with the
// rules of Windows profile files (names match without regard to case; blanks, tabs, vertical
// tabs, form feeds and Ctrl-Z around names and values trimmed; a NUL byte ends a name or
// value; one pair of matching quotes removed; ';' starts a comment only at the start of a
// line; LF, CRLF or CR line ends; UTF-16 with a byte-order mark read as UTF-8, a UTF-8 mark
// skipped; at most 2047 bytes of a value). Empty when the section or key is missing.
std::optional<std::string> readProfileValue(std::string_view fileText, std::string_view section,
                                             std::string_view key);

// Longest value a profile read gives; longer values are cut.
constexpr std::size_t kMaxProfileValue = 2047;

// An integer setting's text to its value: optional leading blanks, then a decimal number with
// one optional sign, or a hexadecimal one after "$", "x", "X" or "0x" (at most eight digits,
// read as signed 32-bit). Empty for anything else, which gives the key's default.
std::optional<std::int32_t> parseProfileInteger(std::string_view text);

struct Settings {
    std::string KillCommand;     // "pskill"
    std::string WatchNames;      // "check"
    std::string LogFileName;     // "Protokoll"
    std::int32_t Abtastrate = 50;  // sampling interval, ms
    std::int32_t Zyklen = 10;      // verdict passes before the program ends
    std::int32_t Anzahl = 5;       // hits at which the kill command runs
};

// Reads the six keys in their order; a missing key gives its default. `defaultLogFile` is the
// program's path with ".log".
Settings readSettings(platform::ProfileReader& reader, const std::string& defaultLogFile);

// `path` with the extension of its file name replaced by `extension` (".ini"), or `extension`
// appended where the name has none. A name begins after the last of `separators`.
std::string replaceExtension(const std::string& path, std::string_view extension,
                             std::string_view separators);

// "%s: %s %% %s": the date, then a blank and the time unless it is exactly 00:00:00; the load
// text; the name, whose control characters and backslashes are escaped (\xNN, \\) so that one
// kill always stays one line. No line end.
std::string logLineText(const platform::LocalTime& time, const std::string& dateText,
                        const std::string& timeText, const std::string& loadText,
                        const std::string& name);

// Makes sure the log file exists (an empty name means standard output: nothing to create).
void ensureLogFile(const std::string& logFileName);

// Appends one kill to the log with the current local date and time: CR LF ended in a file;
// an empty log name writes the line to standard output with a plain line feed.
void appendLogLine(const std::string& logFileName, const std::string& loadText,
                   const std::string& name);

}  // namespace kelvane
