// The answers that start no watch, the findings at start and the trace, written through the
// platform's streams.
#include "program.h"

#include <optional>
#include <system_error>

#include "findings.h"
#include "log_place.h"
#include "platform.h"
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

// The six values as a run reads them, where each came from, and the findings.
int checkSettings(const CommandLine& commandLine, const std::string& programPath)
{
    const std::string settingsFile = settingsFileFor(commandLine, programPath);
    std::string report = "Settings file: " + settingsFile + "\n";
    const auto reader = platform::makeProfileReader(settingsFile);
    for (const std::string& line : settingsOrigins(*reader, defaultLogFileFor(commandLine, programPath)))
        report += line + "\n";
    const auto findings = findingsAbout(settingsFile);
    if (findings.empty())
        report += "No findings.\n";
    else
        report += std::to_string(findings.size()) + (findings.size() == 1 ? " finding:\n" : " findings:\n");
    for (const std::string& finding : findings)
        report += finding + "\n";
    platform::writeToStdout(report);
    return findings.empty() ? 0 : kExitConfig;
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
        return checkSettings(line, programPath);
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
        platform::reportToStderr("Kelvane: " + finding, platform::Priority::Warning);
}

void traceToStderr(const std::string& line)
{
    platform::reportToStderr("Kelvane: " + line, platform::Priority::Info);
}

}  // namespace kelvane
