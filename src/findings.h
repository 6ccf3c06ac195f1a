// What a settings file says that a run would quietly pass over or replace by a default, and
// where each of the values of a run comes from. Text in, lines out: reading the file is
// the platform's, printing is the caller's.
//
// An error is what the file asks for and a run will not do: a key it does not know or does
// not read, a value it replaces by the default, a rule that can never match. A warning is a
// matter of taste or of what the program documents (a value held to its range, a ';' in a
// value, no [Config] section at all).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform.h"

namespace kelvane {

struct Settings;
struct WatchRule;

struct Finding {
    enum class Severity { Warning, Error };
    Severity severity = Severity::Warning;
    std::string text;  // one line, no program prefix, no line end; outside text escaped

    bool operator==(const Finding&) const = default;
};

// "error: TEXT" or "warning: TEXT", as --check lists a finding.
std::string describedFinding(const Finding& finding);

// Findings about the settings file `path`, one self-contained line each (no program prefix,
// no line end), file-wide ones first, then in the order of the file. Every key, value, section
// name and path in them is escaped (escapedText, escapedControls for paths). `text` is the file's
// bytes, or empty when it could not be read, for the reason `unread`. No finding: empty.
std::vector<Finding> settingsFindings(const std::string& path,
                                          const std::optional<std::string>& text,
                                          std::error_code unread = {});

// The known key that `name` was most likely meant to be (a typing error, or an English word
// for a German key), when there is one; empty otherwise.
std::optional<std::string_view> likelyKey(std::string_view name);

// The values a run reads through `reader`, one "key=value (where it came from)" line
// each in reading order.
std::vector<std::string> settingsOrigins(platform::ProfileReader& reader,
                                         const std::string& defaultLogFile);

// The settings a run works with as one line, for the journal: each watch rule as --check
// shows it, then every key=value in reading order, "; " between them:
// "rules: [Watch:web] program=/usr/bin/web (hits counted per process); check=a b; anzahl=5; ..."
// ("rules: none" without a rule). Control bytes in values are escaped, backslashes kept.
std::string settingsInForce(const Settings& settings, std::span<const WatchRule> rules);

}  // namespace kelvane
