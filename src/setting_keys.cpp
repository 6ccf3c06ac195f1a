// The table of settings keys, and the one rule that turns a key's raw text into its value.
#include "setting_keys.h"

#include <algorithm>
#include <array>
#include <optional>

#include "profile.h"

namespace kelvane {

namespace {

// Each list below is the otherWords span of one key in kKeys, matched by position: kill words go
// with "pskill", watch words with "check", and so on down to the per-process words with
// "perprocess".
constexpr std::string_view kKillWords[] = {"kill", "command", "killcommand"};
constexpr std::string_view kWatchWords[] = {"watch", "names", "watchnames"};
constexpr std::string_view kLogWords[] = {"log", "logfile", "protocol"};
constexpr std::string_view kIntervalWords[] = {"interval", "rate", "samplerate"};
constexpr std::string_view kCycleWords[] = {"cycles", "passes"};
constexpr std::string_view kHitWords[] = {"count", "hits", "limit", "hitlimit"};
constexpr std::string_view kPerProcessWords[] = {"hitcount", "perprocesshits", "ownhits"};

// "Zyklen" and "anzahl" are asked for under "config" in lower case; names match without
// regard to case, so all of them live in one section.
const std::array<SettingKey, 7> kKeys{{
    {"pskill", "Config", SettingKey::Kind::Text, &Settings::killCommand, nullptr, 0, false,
     false, 0, 0, kKillWords},
    {"check", "Config", SettingKey::Kind::Text, &Settings::watchNames, nullptr, 0, false,
     false, 0, 0, kWatchWords},
    {"Protokoll", "Config", SettingKey::Kind::Text, &Settings::logFile, nullptr, 0, true,
     false, 0, 0, kLogWords},
    {"Abtastrate", "Config", SettingKey::Kind::Integer, nullptr, &Settings::intervalMs, 50,
     false, true, 0, 3000, kIntervalWords},
    {"Zyklen", "config", SettingKey::Kind::Integer, nullptr, &Settings::cycles, 10, false,
     false, 0, 0, kCycleWords},
    {"anzahl", "config", SettingKey::Kind::Integer, nullptr, &Settings::hitLimit, 5, false,
     false, 0, 0, kHitWords},
    {"perprocess", "Config", SettingKey::Kind::Integer, nullptr, &Settings::perProcessHits, 0,
     false, false, 0, 0, kPerProcessWords},
}};

}  // namespace

// The span covers the static array, so callers walk the keys in table order and may keep pointers
// into it for the whole run.
std::span<const SettingKey> settingKeys()
{
    return kKeys;
}

// This is a linear scan over the seven names only, not over otherWords. The names differ even with
// case ignored, so at most one key can match.
const SettingKey* findSettingKey(std::string_view name)
{
    for (const SettingKey& key : kKeys)
        if (equalsIgnoringCase(key.name, name))
            return &key;
    return nullptr;
}

// An integer key always prints its number, even 0 (for example, "perprocess" gives "0"). A text
// key has only these two answers.
std::string defaultText(const SettingKey& key)
{
    if (key.kind == SettingKey::Kind::Integer)
        return std::to_string(key.integerDefault);
    return key.defaultIsProgramLog ? "the program's path with .log" : "empty";
}

void applySetting(const SettingKey& key, const std::optional<std::string>& raw,
                  const std::string& defaultLogFile, Settings& settings)
{
    // A present value is taken as written, even when it is empty. So an empty "Protokoll" gives an
    // empty logFile, which the log functions treat as standard output, while a missing one gives
    // defaultLogFile.
    if (key.kind == SettingKey::Kind::Text) {
        settings.*key.text = raw ? *raw : key.defaultIsProgramLog ? defaultLogFile : std::string();
        return;
    }
    // A missing key reaches parseProfileInteger as empty text. Any text it doesn't accept gives
    // integerDefault. Nothing is held to the range here: an "Abtastrate" of 5000 is stored as 5000
    // although heldMax is 3000.
    settings.*key.integer = parseProfileInteger(raw.value_or("")).value_or(key.integerDefault);
}

}  // namespace kelvane
