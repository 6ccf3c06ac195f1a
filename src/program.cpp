// The answers that start no watch, the findings at start and the trace, written through the
// platform's streams.
#include "program.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "findings.h"
#include "match.h"
#include "watch_rules.h"
#include "platform.h"
#include "report.h"
#include "settings.h"

namespace kelvane {

namespace {

std::string programName(const std::string& programPath)
{
    return programPath.substr(programPath.find_last_of(platform::kPathSeparators) + 1);
}

std::vector<std::string> findingsAbout(const std::string& settingsFile)
{
    try {
        return settingsFindings(settingsFile, platform::readSettingsFile(settingsFile));
    } catch (const std::system_error& error) {
        return settingsFindings(settingsFile, std::nullopt, error.code());
    }
}

// The exit status of an answer about the settings file with `findings`.
int settingsExitStatus(const std::vector<std::string>& findings)
{
    return findings.empty() ? 0 : kExitConfig;
}

// The values as a run reads them, where each came from, the watch rules, and the findings.
int checkSettings(const std::string& settingsFile, const std::string& programPath)
{
    std::string report = "Settings file: " + settingsFile + "\n";
    const auto reader = platform::makeProfileReader(settingsFile);
    for (const std::string& line :
         settingsOrigins(*reader, replaceExtension(programPath, ".log", platform::kPathSeparators)))
        report += line + "\n";
    const std::vector<WatchRule> rules = readWatchRules(*reader);
    report += rules.empty() ? "No watch rules.\n"
                            : std::to_string(rules.size()) + (rules.size() == 1 ? " watch rule:\n" : " watch rules:\n");
    for (const WatchRule& rule : rules)
        report += ruleSummary(rule) + "\n";
    const auto findings = findingsAbout(settingsFile);
    if (findings.empty())
        report += "No findings.\n";
    else
        report += std::to_string(findings.size()) + (findings.size() == 1 ? " finding:\n" : " findings:\n");
    for (const std::string& finding : findings)
        report += finding + "\n";
    platform::writeToStdout(report);
    return settingsExitStatus(findings);
}

// The processes a run with these settings would watch now.
int matchNow(const std::string& settingsFile, const std::string& programPath)
{
    const auto findings = findingsAbout(settingsFile);
    for (const std::string& finding : findings)
        report(finding, platform::Priority::Warning);
    Settings settings;
    std::vector<WatchRule> rules;
    {
        const auto reader = platform::makeProfileReader(settingsFile);
        settings = readSettings(*reader, replaceExtension(programPath, ".log", platform::kPathSeparators));
        rules = readWatchRules(*reader);
    }
    // The run's interval as its slider holds it; a run that would not sample is shown the
    // default's.
    const std::int32_t longest = findSettingKey("Abtastrate")->heldMax;
    const auto interval = static_cast<std::uint32_t>(
        settings.intervalMs <= 0 ? Settings{}.intervalMs : std::min(settings.intervalMs, longest));
    const auto source = platform::makeProcessSource();
    const auto processes = matchedProcesses(
        *source, settings.watchNames, rules, platform::currentProcessId(), interval,
        [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
        platform::kNamesIgnoreCase);
    try {
        platform::writeToStdout(matchReport(processes, interval));
    } catch (const std::system_error& error) {
        platform::reportToStderr(std::string(kAppTitle) + ": cannot write to standard output: "
                                 + error.code().message());
        return kExitIoError;
    }
    return settingsExitStatus(findings);
}

}  // namespace

std::string settingsFileFor(const CommandLine& line, const std::string& programPath)
{
    if (!line.settingsFile.empty())
        return line.settingsFile;
    return replaceExtension(programPath, ".ini", platform::kPathSeparators);
}

int answerWithoutWatch(const CommandLine& line, const std::string& programPath)
{
    const std::string name = programName(programPath);
    switch (line.action) {
    case CommandLine::Action::Help:
        platform::writeToStdout(helpText(name));
        return 0;
    case CommandLine::Action::Version:
        platform::writeToStdout(versionText() + "\n");
        return 0;
    case CommandLine::Action::Check:
        return checkSettings(settingsFileFor(line, programPath), programPath);
    case CommandLine::Action::Match:
        return matchNow(settingsFileFor(line, programPath), programPath);
    case CommandLine::Action::UsageError:
    case CommandLine::Action::Watch:
        break;
    }
    platform::reportToStderr(usageErrorText(name, line));
    return kExitUsage;
}

void reportSettingsFindings(const std::string& settingsFile)
{
    for (const std::string& finding : findingsAbout(settingsFile))
        report(finding, platform::Priority::Warning);
}

}  // namespace kelvane
