// The answers that start no watch, the findings at start and the trace, written through the
// platform's streams.
#include "program.h"

#include <optional>
#include <system_error>

#include "findings.h"
#include "log_place.h"
#include "platform.h"
#include "report.h"
#include "settings.h"
#include "setup_check.h"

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

// The values as a run reads them, where each came from, and the findings: the file's own,
// which are warnings, and what the run would do with the values. 78 with an error.
int checkSettings(const std::string& settingsFile, const std::string& defaultLogFile)
{
    std::string report = "Settings file: " + settingsFile + "\n";
    const auto reader = platform::makeProfileReader(settingsFile);
    for (const std::string& line : settingsOrigins(*reader, defaultLogFile))
        report += line + "\n";
    std::vector<Finding> findings;
    for (std::string& text : findingsAbout(settingsFile))
        findings.push_back({Finding::Severity::Warning, std::move(text)});
    const Settings settings = readSettings(*reader, defaultLogFile);
    for (Finding& finding : setupFindings(settings, setupFactsFor(settings)))
        findings.push_back(std::move(finding));

    bool anyError = false;
    if (findings.empty())
        report += "No findings.\n";
    else
        report += std::to_string(findings.size()) + (findings.size() == 1 ? " finding:\n" : " findings:\n");
    for (const Finding& finding : findings) {
        const bool isError = finding.severity == Finding::Severity::Error;
        anyError = anyError || isError;
        report += (isError ? "error: " : "warning: ") + finding.text + "\n";
    }
    platform::writeToStdout(report);
    return anyError ? kExitConfig : 0;
}

}  // namespace

std::string settingsFileFor(const CommandLine& line, const std::string& programPath)
{
    if (!line.settingsFile.empty())
        return line.settingsFile;
    return replaceExtension(programPath, ".ini", platform::kPathSeparators);
}

int refuseUnreadableSettings(const CommandLine& line)
{
    if (line.settingsFile.empty())
        return 0;
    try {
        platform::readSettingsFile(line.settingsFile);
        return 0;
    } catch (const std::system_error& error) {
        const std::string why = error.code() == std::errc::invalid_argument ? "it is not a regular file"
                                                                            : error.code().message();
        report("cannot read settings file '" + line.settingsFile + "': " + why + "; nothing is watched");
        return kExitNoInput;
    }
}

namespace {

int answer(const CommandLine& line, const std::string& programPath)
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
        if (const int refused = refuseUnreadableSettings(line); refused != 0)
            return refused;
        return checkSettings(settingsFileFor(line, programPath), defaultLogFileFor(line, programPath));
    case CommandLine::Action::UsageError:
    case CommandLine::Action::Watch:
        break;
    }
    platform::reportToStderr(usageErrorText(name, line));
    return kExitUsage;
}

}  // namespace

int answerWithoutWatch(const CommandLine& line, const std::string& programPath)
{
    try {
        return answer(line, programPath);
    } catch (const std::system_error& error) {
        // A full disk, a reader that went away: the answer is lost, which the caller must learn.
        report("cannot write to standard output: " + error.code().message());
        return kExitIoError;
    }
}

void reportSettingsFindings(const std::string& settingsFile)
{
    for (const std::string& finding : findingsAbout(settingsFile))
        report(finding, platform::Priority::Warning, ReportKind::Finding);
}

}  // namespace kelvane
