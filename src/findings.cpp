// Settings findings: the file walked with the profile rules a run reads it by, so that every
// line a run passes over without a word is named here, with what the run does instead.
#include "findings.h"

#include <algorithm>

#include "profile.h"
#include "report.h"
#include "setting_keys.h"
#include "watch_rules.h"

namespace kelvane {

namespace {

// ASCII lower case through lowerAscii, so names compare without regard to case while other bytes
// pass through unchanged.
std::string lowered(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lowerAscii);
    return result;
}

// Edits (insert, delete, replace) between `a` and `b`.
std::size_t editDistance(std::string_view a, std::string_view b)
{
    // A single row of b.size()+1 counts: after pass i, row[j] is the edit count from a's first i
    // characters to b's first j, and diagonal keeps the previous pass's row[j-1] before it is
    // overwritten; "sampel" against "sample" gives 2, since a swap counts as two edits.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Text from the file between quotes, its control bytes and backslashes escaped.
std::string quoted(std::string_view text)
{
    // Unlike escapedControls below, escapedText escapes backslashes as well, so this is meant for
    // names and values, not paths.
    return std::string(1, '\'').append(escapedText(text)).append(1, '\'');
}

}  // namespace

std::optional<std::string_view> likelyKey(std::string_view name)
{
    // The name is lowered before the otherWords test, so an otherWords entry matches only when
    // written in lower case; an exact match wins over any near spelling.
    const std::string word = lowered(name);
    for (const SettingKey& key : settingKeys())
        for (const std::string_view other : key.otherWords)
            if (word == other)
                return key.name;
    // A typing error: at most two edits, and fewer than half the name.
    std::optional<std::string_view> best;
    // Starting at 3 allows at most two edits; the strict comparison keeps the first key in
    // settingKeys order on a tie. The half-length test uses the key's own length, so a four-letter
    // key accepts only one edit, since 2*2 < 4 fails.
    std::size_t bestDistance = 3;
    for (const SettingKey& key : settingKeys()) {
        const std::size_t distance = editDistance(word, lowered(key.name));
        if (distance < bestDistance && 2 * distance < key.name.size()) {
            best = key.name;
            bestDistance = distance;
        }
    }
    return best;
}

std::string describedFinding(const Finding& finding)
{
    // Only the prefix is added; file and line, where there are any, are already part of the text.
    return (finding.severity == Finding::Severity::Error ? "error: " : "warning: ") + finding.text;
}

std::vector<Finding> settingsFindings(const std::string& path,
                                      const std::optional<std::string>& text,
                                      std::error_code unread)
{
    // The path may be a Windows one: its backslashes stay single.
    const std::string file = "settings file '" + escapedControls(path) + "'";
    // An unread file yields exactly one finding: a missing file is only a warning, while
    // invalid_argument is taken as "not a regular file" and, like any other read error, is an
    // error.
    if (!text) {
        if (unread == std::errc::no_such_file_or_directory)
            return {{Finding::Severity::Warning, file + " was not found; every key takes its default"}};
        if (unread == std::errc::invalid_argument)
            return {{Finding::Severity::Error, file + " is not a regular file and is not read; every key takes "
                                                      "its default"}};
        return {{Finding::Severity::Error, file + " can't be read (" + unread.message()
                                               + "); every key takes its default"}};
    }

    std::vector<Finding> findings;
    const auto error = [&findings](std::string text) {
        findings.push_back({Finding::Severity::Error, std::move(text)});
    };
    const auto warning = [&findings](std::string text) {
        findings.push_back({Finding::Severity::Warning, std::move(text)});
    };
    const std::vector<ProfileEntry> entries = profileEntries(*text);
    bool configSeen = false;
    bool inConfig = false;
    bool inRule = false;
    // Holds the name of the latest section line, so a key outside [Config] can say where it
    // stands; it stays empty while no section has been seen.
    std::optional<std::string> otherSection;  // empty before any section line
    // The watch rules' own findings, put in the file's order among the others.
    const auto rules = ruleFindings(entries);
    // The merge expects the rule findings in ascending line order; a finding on line n goes out
    // before the entry of line n is handled.
    auto nextRule = rules.begin();
    const auto ruleFinding = [&file](const std::pair<std::size_t, Finding>& rule) {
        return Finding{rule.second.severity, file + ", line " + std::to_string(rule.first) + ": " + rule.second.text};
    };
    for (const ProfileEntry& entry : entries) {
        const std::string at = file + ", line " + std::to_string(entry.lineNumber) + ": ";
        for (; nextRule != rules.end() && nextRule->first <= entry.lineNumber; ++nextRule)
            findings.push_back(ruleFinding(*nextRule));
        // Recomputed only at section lines, so every line under a rule section is skipped until
        // the next section line.
        if (entry.kind == ProfileEntry::Kind::Section)
            inRule = ruleLabel(entry.name).has_value();
        if (inRule)
            continue;  // said above
        if (entry.kind == ProfileEntry::Kind::Section) {
            const bool config = equalsIgnoringCase(entry.name, kSettingsSection);
            // The section line alone changes nothing: its keys are each named below.
            if (config && configSeen)
                warning(at + "a second [Config] section; only the first one is read, so the keys below are not");
            // Only the first [Config] is read; a later one sets configSeen but not inConfig, so
            // its keys fall into the branch below and are reported as being in the second
            // [Config].
            inConfig = config && !configSeen;
            configSeen = configSeen || config;
            otherSection = entry.name;
            continue;
        }
        const SettingKey* key = findSettingKey(entry.name);
        // Outside the read [Config] only known keys with a '=' are reported; other lines there
        // pass in silence.
        if (!inConfig) {
            if (entry.kind != ProfileEntry::Kind::Key || key == nullptr)
                continue;  // other sections may hold anything
            std::string where = "comes before any section and is not read; it belongs in [Config]";
            if (otherSection && equalsIgnoringCase(*otherSection, kSettingsSection))
                where = "is in the second [Config] section and is not read; it belongs in the first";
            else if (otherSection)
                where = "is in section [" + escapedText(*otherSection) + "] and is not read; it belongs in [Config]";
            error(at + "the key " + quoted(entry.name) + " " + where);
            continue;
        }
        // Whether a read takes this line: the same question the run's reader answers.
        const ProfileEntry* taken = key != nullptr ? takenEntry(entries, key->section, key->name) : nullptr;
        // Checked before the no-'=' case, so a later line of a key whose first occurrence has no
        // '=' is named as given again.
        if (taken != nullptr && taken != &entry) {
            error(at + "the key " + quoted(entry.name) + " is given again; only line "
                  + std::to_string(taken->lineNumber) + " is read");
            continue;
        }
        if (entry.kind == ProfileEntry::Kind::Other) {
            if (key != nullptr)
                error(at + quoted(entry.name) + " has no '='; the key takes its default " + defaultText(*key)
                      + ", and later lines of it are not read");
            else
                error(at + quoted(entry.name) + " has no '=' and is passed over");
            continue;
        }
        if (key == nullptr) {
            std::string finding = at + "unknown key " + quoted(entry.name) + " is passed over";
            if (const auto likely = likelyKey(entry.name))
                finding += "; did you mean " + quoted(*likely) + "?";
            error(std::move(finding));
            continue;
        }
        // The value still goes on to the checks below, so such a line can have a second finding.
        if (entry.cutAtNul)
            error(at + "the value of " + quoted(key->name) + " stops at a NUL byte; what follows it is left out");
        if (key->kind == SettingKey::Kind::Text) {
            if (entry.value.find(';') != std::string::npos)
                warning(at + "the value of " + quoted(key->name) + " holds a ';', which is part of the value: "
                             "a comment starts only at the start of a line");
            continue;
        }
        // The assignment shown is the key's proper spelling with the value as written; above
        // heldMax is only a warning, below heldMin an error because sampling stops.
        const auto value = parseProfileInteger(entry.value);
        const std::string assignment = quoted(std::string(key->name) + "=" + entry.value);
        if (!value) {
            error(at + assignment + " is not a whole number; the default " + std::to_string(key->integerDefault)
                  + " is used");
        } else if (key->held && *value > key->heldMax) {
            warning(at + assignment + " is held to " + std::to_string(key->heldMax) + " ms");
        } else if (key->held && *value < key->heldMin) {
            error(at + assignment + " is held to " + std::to_string(key->heldMin) + " ms, which stops sampling");
        }
    }
    for (; nextRule != rules.end(); ++nextRule)
        findings.push_back(ruleFinding(*nextRule));
    // Inserted first, ahead of every line finding.
    if (!configSeen)
        findings.insert(findings.begin(), {Finding::Severity::Warning,
                                           file + " has no [Config] section; every key takes its default"});
    // Text that reaches the limit exactly is treated as cut; the shift shows whole MiB, rounding
    // down any remainder.
    if (text->size() >= platform::kMaxSettingsBytes)
        error(file + " is larger than " + std::to_string(platform::kMaxSettingsBytes >> 20)
              + " MiB; what follows is not read");
    return findings;
}

std::vector<std::string> settingsOrigins(platform::ProfileReader& reader,
                                         const std::string& defaultLogFile)
{
    std::vector<std::string> lines;
    for (const SettingKey& key : settingKeys()) {
        const auto raw = reader.readText(key.section, key.name);
        // A fresh Settings for each key, so the value shown is what applySetting makes of this key
        // alone.
        Settings settings;
        applySetting(key, raw, defaultLogFile, settings);
        const bool integer = key.kind == SettingKey::Kind::Integer;
        const std::string value = integer ? std::to_string(settings.*key.integer) : settings.*key.text;
        std::string origin;
        if (!raw)
            origin = "default: the key is missing";
        else if (integer && !parseProfileInteger(*raw))
            origin = "default: " + quoted(*raw) + " is not a whole number";
        else
            origin = "from the file";
        // The held note is added only when the raw value parsed, since a default is never held.
        if (integer && key.held && raw && parseProfileInteger(*raw)) {
            if (settings.*key.integer > key.heldMax)
                origin += "; held to " + std::to_string(key.heldMax) + " ms";
            else if (settings.*key.integer < key.heldMin)
                origin += "; held to " + std::to_string(key.heldMin) + " ms, which stops sampling";
        }
        // Control bytes escaped, backslashes kept: the text keys hold paths, Windows ones too.
        lines.push_back(std::string(key.name) + "=" + escapedControls(value) + " (" + origin + ")");
    }
    return lines;
}

std::string settingsInForce(const Settings& settings, std::span<const WatchRule> rules)
{
    // One line; with no rules and no settings keys it would be just "rules: none", and each key
    // follows as "; name=value".
    std::string line = "rules:";
    if (rules.empty())
        line += " none";
    for (std::size_t at = 0; at < rules.size(); ++at)
        line.append(at == 0 ? " " : "; ").append(ruleSummary(rules[at], settings.hitLimit));
    for (const SettingKey& key : settingKeys()) {
        const bool integer = key.kind == SettingKey::Kind::Integer;
        line.append("; ").append(key.name).append(1, '=');
        // Text values keep their backslashes, so Windows paths read as written.
        line += integer ? std::to_string(settings.*key.integer) : escapedControls(settings.*key.text);
    }
    return line;
}

}  // namespace kelvane
