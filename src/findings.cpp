// Settings findings: the file walked with the profile rules a run reads it by, so that every
// line a run passes over without a word is named here, with what the run does instead.
#include "findings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

#include "profile.h"
#include "settings.h"

namespace kelvane {

namespace {

constexpr std::string_view kSection = "Config";

struct KnownKey {
    std::string_view name;
    bool integer;
};

// In reading order.
constexpr std::array<KnownKey, 6> kKnownKeys{{
    {"pskill", false},
    {"check", false},
    {"Protokoll", false},
    {"Abtastrate", true},
    {"Zyklen", true},
    {"anzahl", true},
}};

// The sampling interval's range, held by the slider.
constexpr std::int32_t kMaxIntervalMs = 3000;

const KnownKey* knownKey(std::string_view name)
{
    for (const KnownKey& key : kKnownKeys)
        if (equalsIgnoringCase(key.name, name))
            return &key;
    return nullptr;
}

std::int32_t integerDefault(std::string_view key)
{
    const Settings defaults;
    if (equalsIgnoringCase(key, "Abtastrate"))
        return defaults.Abtastrate;
    return equalsIgnoringCase(key, "Zyklen") ? defaults.Zyklen : defaults.Anzahl;
}

std::string lowered(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lowerAscii);
    return result;
}

// Edits (insert, delete, replace) between `a` and `b`.
std::size_t editDistance(std::string_view a, std::string_view b)
{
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

// Words an administrator may write for the German keys.
constexpr std::pair<std::string_view, std::string_view> kEnglishWords[] = {
    {"kill", "pskill"},        {"command", "pskill"},  {"killcommand", "pskill"},
    {"watch", "check"},        {"names", "check"},     {"watchnames", "check"},
    {"log", "Protokoll"},      {"logfile", "Protokoll"}, {"protocol", "Protokoll"},
    {"interval", "Abtastrate"}, {"rate", "Abtastrate"}, {"samplerate", "Abtastrate"},
    {"cycles", "Zyklen"},      {"passes", "Zyklen"},   {"count", "anzahl"},
    {"hits", "anzahl"},        {"limit", "anzahl"},    {"hitlimit", "anzahl"},
};

std::string quoted(std::string_view text)
{
    return std::string(1, '\'').append(text).append(1, '\'');
}

}  // namespace

std::optional<std::string_view> likelyKey(std::string_view name)
{
    const std::string word = lowered(name);
    for (const auto& [english, key] : kEnglishWords)
        if (word == english)
            return key;
    // A typing error: at most two edits, and fewer than half the name.
    std::optional<std::string_view> best;
    std::size_t bestDistance = 3;
    for (const KnownKey& key : kKnownKeys) {
        const std::size_t distance = editDistance(word, lowered(key.name));
        if (distance < bestDistance && 2 * distance < key.name.size()) {
            best = key.name;
            bestDistance = distance;
        }
    }
    return best;
}

std::vector<std::string> settingsFindings(const std::string& path,
                                          const std::optional<std::string>& text,
                                          std::error_code unread)
{
    const std::string file = "settings file " + quoted(path);
    if (!text) {
        if (unread == std::errc::no_such_file_or_directory)
            return {file + " was not found; every key takes its default"};
        if (unread == std::errc::invalid_argument)
            return {file + " is not a regular file and is not read; every key takes its default"};
        return {file + " can't be read (" + unread.message() + "); every key takes its default"};
    }

    std::vector<std::string> findings;
    bool configSeen = false;
    bool inConfig = false;
    std::optional<std::string> otherSection;  // empty before any section line
    std::map<std::string, std::size_t> keyLines;  // lower-case key -> its line in [Config]
    for (const ProfileEntry& entry : profileEntries(*text)) {
        const std::string at = file + ", line " + std::to_string(entry.lineNumber) + ": ";
        if (entry.kind == ProfileEntry::Kind::Section) {
            const bool config = equalsIgnoringCase(entry.name, kSection);
            if (config && configSeen)
                findings.push_back(at + "a second [Config] section; only the first one is read, "
                                        "so the keys below are not");
            inConfig = config && !configSeen;
            configSeen = configSeen || config;
            otherSection = entry.name;
            continue;
        }
        if (!inConfig) {
            if (entry.kind != ProfileEntry::Kind::Key || knownKey(entry.name) == nullptr)
                continue;  // other sections may hold anything
            std::string where = "comes before any section and is not read; it belongs in [Config]";
            if (otherSection && equalsIgnoringCase(*otherSection, kSection))
                where = "is in the second [Config] section and is not read; it belongs in the first";
            else if (otherSection)
                where = "is in section [" + *otherSection + "] and is not read; it belongs in [Config]";
            findings.push_back(at + "the key " + quoted(entry.name) + " " + where);
            continue;
        }
        if (entry.kind == ProfileEntry::Kind::Other) {
            findings.push_back(at + quoted(entry.name) + " has no '=' and is passed over");
            continue;
        }
        const KnownKey* key = knownKey(entry.name);
        if (key == nullptr) {
            std::string finding = at + "unknown key " + quoted(entry.name) + " is passed over";
            if (const auto likely = likelyKey(entry.name))
                finding += "; did you mean " + quoted(*likely) + "?";
            findings.push_back(finding);
            continue;
        }
        const auto [first, isNew] = keyLines.emplace(lowered(entry.name), entry.lineNumber);
        if (!isNew) {
            findings.push_back(at + "the key " + quoted(entry.name) + " is given again; only line "
                               + std::to_string(first->second) + " is read");
            continue;
        }
        if (!key->integer)
            continue;
        const auto value = parseProfileInteger(entry.value);
        const std::string assignment = quoted(std::string(key->name) + "=" + entry.value);
        if (!value) {
            findings.push_back(at + assignment + " is not a whole number; the default "
                               + std::to_string(integerDefault(key->name)) + " is used");
        } else if (key->name == "Abtastrate" && *value > kMaxIntervalMs) {
            findings.push_back(at + assignment + " is held to 3000 ms");
        } else if (key->name == "Abtastrate" && *value < 0) {
            findings.push_back(at + assignment + " is held to 0 ms, which stops sampling");
        }
    }
    if (!configSeen)
        findings.insert(findings.begin(), file + " has no [Config] section; every key takes its default");
    return findings;
}

std::vector<std::string> settingsOrigins(platform::ProfileReader& reader,
                                         const std::string& defaultLogFile)
{
    const Settings settings = readSettings(reader, defaultLogFile);
    const std::string values[] = {
        settings.KillCommand,
        settings.WatchNames,
        settings.LogFileName,
        std::to_string(settings.Abtastrate),
        std::to_string(settings.Zyklen),
        std::to_string(settings.Anzahl),
    };
    std::vector<std::string> lines;
    for (std::size_t index = 0; index < kKnownKeys.size(); ++index) {
        const KnownKey& key = kKnownKeys[index];
        const auto raw = reader.readText(kSection, key.name);
        std::string origin;
        if (!raw)
            origin = "default: the key is missing";
        else if (key.integer && !parseProfileInteger(*raw))
            origin = "default: " + quoted(*raw) + " is not a whole number";
        else
            origin = "from the file";
        if (key.name == "Abtastrate" && raw && parseProfileInteger(*raw)) {
            const std::int32_t rate = settings.Abtastrate;
            if (rate > kMaxIntervalMs)
                origin += "; held to 3000 ms";
            else if (rate < 0)
                origin += "; held to 0 ms, which stops sampling";
        }
        lines.push_back(std::string(key.name) + "=" + values[index] + " (" + origin + ")");
    }
    return lines;
}

}  // namespace kelvane
