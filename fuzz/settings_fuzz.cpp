// Fuzzes the profile-file reader, the settings findings and the integer conversion of settings
// values: any file text, any section and key, any value text. None may crash, read out of
// bounds or overflow, and the findings must say what the reader does with every key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "findings.h"
#include "profile.h"
#include "setting_keys.h"

// What the findings ask of the system, fixed here so that the fuzzer reads no user database
// (every other name is a user that exists) and writes nowhere (the report unit, linked for its
// escaping, never reports from here).
namespace kelvane::platform {
const bool kProcessUnits = true;
bool userExists(const std::string& user)
{
    return user.size() % 2 == 0;
}
void writeToStderr(std::string_view, Priority)
{
    std::abort();
}
CommandCheck checkCommand(const std::string& command)
{
    CommandCheck check;
    if (command.size() % 3 == 0)
        check = {CommandCheck::Outcome::Fails, "not found"};
    return check;
}
}  // namespace kelvane::platform

namespace {

// Input layout: section, key and file text separated by the first two NUL bytes, so one input
// drives all three; without NULs the whole input is the file text.
void splitInput(std::string_view input, std::string_view& section, std::string_view& key,
                std::string_view& fileText)
{
    section = "Config";
    key = "anzahl";
    fileText = input;
    const auto first = input.find('\0');
    if (first == std::string_view::npos)
        return;
    const auto second = input.find('\0', first + 1);
    if (second == std::string_view::npos)
        return;
    section = input.substr(0, first);
    key = input.substr(first + 1, second - first - 1);
    fileText = input.substr(second + 1);
}

bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

// The findings and the reader agree: where the findings say no key is read, none is; the line
// a read takes is never called passed over, unread or given again; and a number the read
// can't use is named as such on that line.
void checkFindingsAgreeWithTheReader(std::string_view fileText)
{
    const std::string path = "f";
    std::vector<std::string> findings;
    for (const kelvane::Finding& finding : kelvane::settingsFindings(path, std::string(fileText)))
        findings.push_back(finding.text);
    const auto entries = kelvane::profileEntries(fileText);
    bool nothingRead = false;
    for (const std::string& finding : findings)
        nothingRead = nothingRead || finding == "settings file 'f' has no [Config] section; every key takes its default";
    for (const kelvane::SettingKey& key : kelvane::settingKeys()) {
        const kelvane::ProfileEntry* taken = kelvane::takenEntry(entries, key.section, key.name);
        const auto value = kelvane::valueOf(taken);
        if (value && nothingRead)
            std::abort();
        if (!value)
            continue;
        const std::string at = "settings file 'f', line " + std::to_string(taken->lineNumber) + ": ";
        bool namedAsNoNumber = false;
        for (const std::string& finding : findings) {
            if (finding.rfind(at, 0) != 0)
                continue;
            // Worded from the start and the end: the value itself stands in the middle.
            const std::string_view rest = std::string_view(finding).substr(at.size());
            if (rest.starts_with("the key ") || rest.starts_with("unknown key ")
                || rest.ends_with("has no '=' and is passed over"))
                std::abort();
            namedAsNoNumber = namedAsNoNumber
                              || (rest.starts_with("'") && contains(finding, "' is not a whole number; the default "));
        }
        const bool number = kelvane::parseProfileInteger(*value).has_value();
        if (key.kind == kelvane::SettingKey::Kind::Integer && number == namedAsNoNumber)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view section, key, fileText;
    splitInput(input, section, key, fileText);

    const auto value = kelvane::readProfileValue(fileText, section, key);
    if (value) {
        if (value->size() > kelvane::kMaxProfileValue)
            std::abort();  // a value is never longer than a profile read gives
        (void)kelvane::parseProfileInteger(*value);
    }
    checkFindingsAgreeWithTheReader(fileText);
    // The conversion on its own, on the raw bytes: it must hold for any text.
    const auto number = kelvane::parseProfileInteger(input);
    // A decimal result printed back must read as the same number.
    if (number && kelvane::parseProfileInteger(std::to_string(*number)) != number)
        std::abort();
    return 0;
}
