// The settings keys, once: name, section, kind, default, range and the words people write for
// them. Reading the file, the findings, --check and the documents' test are walks over this.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane {

// The values a run reads, named after what they mean; the key each comes from is in the table.
struct Settings {
    std::string killCommand;
    std::string watchNames;
    std::string logFile;
    std::int32_t intervalMs = 50;  // sampling interval
    std::int32_t cycles = 10;      // verdict passes before the program ends
    std::int32_t hitLimit = 5;     // hits at which the kill command runs
    std::int32_t perProcessHits = 0;  // not 0: a "check" process is judged by its own hits
};

struct SettingKey {
    enum class Kind { Text, Integer };

    std::string_view name;     // as the documents spell it; matched without regard to case
    std::string_view section;  // the section name a read asks under (all mean [Config])
    Kind kind;
    std::string Settings::*text = nullptr;      // where a text key's value goes
    std::int32_t Settings::*integer = nullptr;  // where an integer key's value goes
    // The default: an integer's number, a text's words ("empty"; the log file's is the
    // program's path with ".log", given at run time).
    std::int32_t integerDefault = 0;
    bool defaultIsProgramLog = false;
    // An integer outside this range is held to it (the interval's slider); no range: any.
    bool held = false;
    std::int32_t heldMin = 0;
    std::int32_t heldMax = 0;
    // Words an administrator may write for this key (English for a German one).
    std::span<const std::string_view> otherWords = {};
};

// Every key in reading order.
std::span<const SettingKey> settingKeys();

// The key named `name` (without regard to case), or null.
const SettingKey* findSettingKey(std::string_view name);

// The section every key lives in, as findings name it.
constexpr std::string_view kSettingsSection = "Config";

// A key's default as text: "empty", a number, or "the program's path with .log".
std::string defaultText(const SettingKey& key);

// Sets the value a key reads when its raw text is `raw` (empty optional: the key is missing);
// `defaultLogFile` is the program's path with ".log". An integer is stored as read: holding
// it to its range is the slider's.
void applySetting(const SettingKey& key, const std::optional<std::string>& raw,
                  const std::string& defaultLogFile, Settings& settings);

}  // namespace kelvane
