// The table of settings keys: every way of naming a key leads to it, and a file without keys
// reads as the table's defaults.
#include <gtest/gtest.h>

#include "findings.h"
#include "profile.h"
#include "setting_keys.h"
#include "settings.h"

namespace kelvane {
namespace {

TEST(SettingKeys, EveryKeyIsFoundByItsNameInAnyCaseAndByTheWordsPeopleWriteForIt)
{
    // Every key in the table is checked the same way.
    for (const SettingKey& key : settingKeys()) {
        SCOPED_TRACE(std::string(key.name));
        std::string upper(key.name);
        // The loop uppercases ASCII letters only; findSettingKey must match the key ignoring case
        // and return that very entry.
        for (char& c : upper)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        EXPECT_EQ(findSettingKey(upper), &key);
        EXPECT_TRUE(equalsIgnoringCase(key.section, kSettingsSection));
        // Each key has exactly one member pointer set, and the kind says which.
        EXPECT_EQ(key.kind == SettingKey::Kind::Text, key.text != nullptr);
        EXPECT_EQ(key.kind == SettingKey::Kind::Integer, key.integer != nullptr);
        for (const std::string_view word : key.otherWords)
            EXPECT_EQ(likelyKey(word), key.name) << word;
    }
    // A misspelling is not found, so findSettingKey does not guess.
    EXPECT_EQ(findSettingKey("chek"), nullptr);
}

TEST(SettingKeys, AFileWithoutKeysReadsAsTheTablesDefaults)
{
    TextProfile empty("");
    // The second argument is the default log path, used when the file names no log.
    const Settings read = readSettings(empty, "/opt/k/kelvane.log");
    for (const SettingKey& key : settingKeys()) {
        SCOPED_TRACE(std::string(key.name));
        if (key.kind == SettingKey::Kind::Integer)
            EXPECT_EQ(read.*key.integer, key.integerDefault);
        else
            EXPECT_EQ(read.*key.text, key.defaultIsProgramLog ? "/opt/k/kelvane.log" : "");
    }
}

}  // namespace
}  // namespace kelvane
