// The documents that list the settings keys (the manual page, README's table, the example
// settings file) name the keys of the table, in its order, with its defaults.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "setting_keys.h"

namespace kelvane {
namespace {

using KeyDefaults = std::vector<std::pair<std::string, std::string>>;  // key, first word of its default

std::string readSource(const std::string& relative)
{
    std::ifstream in(std::string(KELVANE_SOURCE_DIR) + "/" + relative);
    EXPECT_TRUE(in) << relative;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each line that names a key with `keyPattern` starts a key; the first line after it that
// matches `defaultPattern` gives its default's first word.
KeyDefaults keysIn(const std::string& text, const std::regex& keyPattern, const std::regex& defaultPattern,
                   bool defaultBeforeKey)
{
    KeyDefaults found;
    std::string pending = "-";
    std::istringstream lines(text);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, match, defaultPattern)) {
            if (defaultBeforeKey)
                pending = match[1];
            else if (!found.empty() && found.back().second == "-")
                found.back().second = match[1];
        } else if (std::regex_search(line, match, keyPattern)) {
            found.emplace_back(match[1], defaultBeforeKey ? pending : "-");
            if (match.size() > 2 && match[2].matched)
                found.back().second = match[2];
            pending = "-";
        }
    }
    return found;
}

std::string manualSettings()
{
    const std::string manual = readSource("docs/kelvane.1");
    const auto start = manual.find(".SH SETTINGS");
    const auto end = manual.find("\n.SH ", start + 1);
    return manual.substr(start, end - start);
}

TEST(SettingsDocs, EveryDocumentNamesTheTablesKeysInOrderWithTheirDefaults)
{
    const std::regex word(R"(([^ .,;(]+))");
    const struct {
        const char* document;
        KeyDefaults keys;
    } documents[] = {
        {"docs/kelvane.1", keysIn(manualSettings(), std::regex(R"(^\.BI ([A-Za-z]+)=)"),
                                  std::regex(R"(^Default[^:]*: ([^ .,;(]+))"), false)},
        {"README.md", keysIn(readSource("README.md"), std::regex(R"(^\| `([A-Za-z]+)` \| ([^ |]+))"),
                             std::regex("$^"), false)},
        {"packaging/kelvane.ini.example",
         keysIn(readSource("packaging/kelvane.ini.example"), std::regex(R"(^;?([A-Za-z]+)=)"),
                std::regex(R"(^; *Default[^:]*: ([^ .,;(]+))"), true)},
    };
    for (const auto& d : documents) {
        SCOPED_TRACE(d.document);
        ASSERT_EQ(d.keys.size(), settingKeys().size());
        for (std::size_t index = 0; index < d.keys.size(); ++index) {
            const SettingKey& key = settingKeys()[index];
            EXPECT_EQ(d.keys[index].first, key.name);
            // Where the table's default is one word (a number, "empty"), the document says it.
            const std::string expected = defaultText(key);
            if (expected.find(' ') == std::string::npos)
                EXPECT_EQ(d.keys[index].second, expected) << key.name;
            else
                EXPECT_NE(d.keys[index].second, "empty") << key.name;
        }
    }
}

}  // namespace
}  // namespace kelvane
