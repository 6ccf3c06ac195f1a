// What both benchmark programs need to build a real TForm1 without a settings file or a
// window: a settings reader holding fixed values, and the form's services around a source.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main.h"
#include "platform.h"

namespace kelvane::bench {

// Settings as given; keys match without regard to case, like the profile file's.
class FixedSettings final : public platform::ProfileReader {
public:
    explicit FixedSettings(std::map<std::string, std::string> values) : values_(std::move(values)) {}
    std::optional<std::string> readText(std::string_view, std::string_view key) override
    {
        for (const auto& [name, value] : values_)
            if (sameIgnoringCase(name, key))
                return value;
        return std::nullopt;
    }

private:
    static bool sameIgnoringCase(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if ((a[i] | 0x20) != (b[i] | 0x20))
                return false;
        return true;
    }
    std::map<std::string, std::string> values_;
};

// A watch that never ends by itself and never kills: no watched names, the log on standard
// output (it is never written), the given sampling interval.
inline Services watchServices(platform::ProcessSource& source, platform::CommandRunner& runner,
                              int intervalMs)
{
    const std::map<std::string, std::string> values{
        {"pskill", ""},
        {"check", ""},
        {"Protokoll", ""},
        {"Abtastrate", std::to_string(intervalMs)},
        {"Zyklen", "2147483647"},
        {"anzahl", "2147483647"},
    };
    return Services{source, runner,
                    [values] { return std::make_unique<FixedSettings>(values); }, ""};
}

// Starts nothing; the benchmark never reaches a kill.
class NoRunner final : public platform::CommandRunner {
public:
    std::string start(const std::string&, const std::string&, const platform::KillTarget&) override
    {
        return {};
    }
};

}  // namespace kelvane::bench
