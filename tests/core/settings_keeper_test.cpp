// A repeating watch keeps the last settings that worked when the file vanishes or breaks, says
// so once, and says so again once the file works; a first run reads what a single run would.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "profile.h"
#include "report.h"
#include "settings_keeper.h"

namespace kelvane {
namespace {

// One run's view of the file: its bytes, or none (it can't be read).
using FileState = std::optional<std::string>;

constexpr const char* kGood = "[Config]\ncheck=hog\n";
constexpr const char* kOther = "[Config]\ncheck=ffmpeg\n";
constexpr const char* kBroken = "[Config]\ncheck=hog\nAbtastrate=fast\n";

struct Step {
    FileState file;
    const char* expectCheck;  // what the run reads for "check"
    bool expectKept;
    std::size_t errorsReported;  // errors reported so far, of every kind
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// A file that works has no "fast" in it; the errors function stands for the settings check.
std::vector<std::string> errorsOf(const std::string& text)
{
    if (text.find("fast") != std::string::npos)
        return {"\"Abtastrate\" is not a number", "another"};
    return {};
}

class SettingsKeeperTest : public ::testing::TestWithParam<Case> {};

TEST_P(SettingsKeeperTest, KeepsTheLastSettingsThatWorked)
{
    FileState file;
    int judged = 0;
    std::vector<std::string> reports;
    struct Sink final : ReportSink {
        std::vector<std::string>* lines;
        bool take(std::string_view text, platform::Priority priority, ReportKind) override
        {
            lines->push_back(std::to_string(static_cast<int>(priority)) + " " + std::string(text));
            return true;
        }
    } sink;
    sink.lines = &reports;
    std::optional<ReportSinkRegistration> registration(sink);
    const std::size_t errorsBefore = errorReportCount();
    SettingsKeeper keeper(
        "/etc/k.ini",
        [&] { return SettingsKeeper::Reading{file, file ? "" : "No such file or directory"}; },
        [&](const std::string& text) {
            ++judged;
            return errorsOf(text);
        },
        [&] { return std::make_unique<TextProfile>(file.value_or("")); });
    for (std::size_t index = 0; index < GetParam().steps.size(); ++index) {
        const Step& step = GetParam().steps[index];
        SCOPED_TRACE("run " + std::to_string(index + 1));
        file = step.file;
        const auto reader = keeper.open();
        EXPECT_EQ(reader->readText("Config", "check").value_or("<none>"), step.expectCheck);
        EXPECT_EQ(keeper.kept(), step.expectKept);
        EXPECT_EQ(*keeper.keptFlag(), step.expectKept);
        // What was worked around never counts as an error that ends the watch.
        EXPECT_EQ(errorReportCount(), errorsBefore);
        std::size_t errors = 0;
        for (const std::string& line : reports)
            errors += line.rfind("3 ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(errors, step.errorsReported);
    }
    registration.reset();
    for (const std::string& line : reports)
        EXPECT_NE(line.find("'/etc/k.ini'"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SettingsKeeperTest,
    ::testing::Values(
        Case{"Vanishes", {{kGood, "hog", false, 0}, {std::nullopt, "hog", true, 1}, {std::nullopt, "hog", true, 1}}},
        Case{"BreaksThenMended",
             {{kGood, "hog", false, 0}, {kBroken, "hog", true, 1}, {kBroken, "hog", true, 1}, {kOther, "ffmpeg", false, 1},
              {kBroken, "ffmpeg", true, 2}}},
        // Nothing has worked yet: each run reads the file as a single run would.
        Case{"NeverWorked", {{std::nullopt, "<none>", false, 0}, {kBroken, "hog", false, 0}, {kGood, "hog", false, 0}}},
        Case{"ChangesWhileGood", {{kGood, "hog", false, 0}, {kOther, "ffmpeg", false, 0}, {kGood, "hog", false, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An unchanged file is judged once, not at every run: the check asks the system about the kill
// command and the log, which a run of half a second should not pay for each time.
TEST(SettingsKeeper, JudgesAFileOnlyWhenItsBytesChange)
{
    std::string text = kGood;
    int judged = 0;
    SettingsKeeper keeper(
        "k.ini", [&] { return SettingsKeeper::Reading{text, ""}; },
        [&](const std::string& t) {
            ++judged;
            return errorsOf(t);
        },
        [&] { return std::make_unique<TextProfile>(text); });
    for (int run = 0; run < 5; ++run)
        keeper.open();
    EXPECT_EQ(judged, 1);
    text = kOther;
    keeper.open();
    keeper.open();
    EXPECT_EQ(judged, 2);
}

}  // namespace
}  // namespace kelvane
