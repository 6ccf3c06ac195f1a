// The answers that start no watch, the findings at start and the trace, written through the
// platform's streams.
#include "program.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "findings.h"
#include "profile.h"
#include "match.h"
#include "log_place.h"
#include "lowering_record.h"
#include "platform.h"
#include "report.h"
#include "settings.h"
#include "setup_check.h"
#include "system_processes.h"
#include "watch_rules.h"

namespace kelvane {

namespace {

std::string programName(const std::string& programPath)
{
    return programPath.substr(programPath.find_last_of(platform::kPathSeparators) + 1);
}

std::vector<Finding> findingsAbout(const std::string& settingsFile)
{
    try {
        return settingsFindings(settingsFile, platform::readSettingsFile(settingsFile));
    } catch (const std::system_error& error) {
        return settingsFindings(settingsFile, std::nullopt, error.code());
    }
}

// Every finding about the settings file `reader` reads: the file's own and what the run would
// do with the values.
std::vector<Finding> allFindings(const std::string& settingsFile, platform::ProfileReader& reader,
                                 const std::string& defaultLogFile, const std::string& metricsDir)
{
    std::vector<Finding> findings = findingsAbout(settingsFile);
    const Settings settings = readSettings(reader, defaultLogFile);
    const auto rules = readWatchRules(reader);
    const bool ruleWatches =
        std::any_of(rules.begin(), rules.end(), [](const WatchRule& rule) { return canMatchHere(rule); });
    for (Finding& finding : setupFindings(settings, setupFactsFor(settings, metricsDir, rules), ruleWatches))
        findings.push_back(std::move(finding));
    return findings;
}

bool anyError(const std::vector<Finding>& findings)
{
    return std::any_of(findings.begin(), findings.end(),
                       [](const Finding& finding) { return finding.severity == Finding::Severity::Error; });
}

// The values as a run reads them, where each came from, the watch rules, and the findings.
// 78 with an error.
int checkSettings(const std::string& settingsFile, const std::string& defaultLogFile,
                  const std::string& metricsDir)
{
    std::string report = "Settings file: " + escapedControls(settingsFile) + "\n";
    const auto reader = platform::makeProfileReader(settingsFile);
    for (const std::string& line : settingsOrigins(*reader, defaultLogFile))
        report += line + "\n";
    const std::vector<WatchRule> rules = readWatchRules(*reader);
    report += rules.empty() ? "No watch rules.\n"
                            : std::to_string(rules.size()) + (rules.size() == 1 ? " watch rule:\n" : " watch rules:\n");
    const std::int32_t hitLimit = readSettings(*reader, defaultLogFile).hitLimit;
    for (const WatchRule& rule : rules)
        report += ruleSummary(rule, hitLimit) + "\n";
    // What no rule's policy ever lowers or kills, once a rule has a policy or a protection is set.
    const std::vector<WatchRule> protections = readProtectRules(*reader);
    if (!protections.empty()
        || std::any_of(rules.begin(), rules.end(), [](const WatchRule& rule) { return rule.policy.given; })) {
        report += "Protected from every rule's steps: ";
        report += platform::kProcessUnits ? "pid 1, kernel threads, Kelvane and its kill helper, processes the "
                                            "kernel must never kill (oom_score_adj -1000)"
                                          : systemProcessesInWords();
        for (const WatchRule& protection : protections) {
            std::string summary = ruleSummary(protection, hitLimit);
            summary.replace(1, kRuleSectionPrefix.size(), kProtectSectionPrefix);
            report += "; " + summary.substr(0, summary.rfind(" ("));
        }
        report += "\n";
    }
    const std::vector<Finding> findings = allFindings(settingsFile, *reader, defaultLogFile, metricsDir);

    if (findings.empty())
        report += "No findings.\n";
    else
        report += std::to_string(findings.size()) + (findings.size() == 1 ? " finding:\n" : " findings:\n");
    for (const Finding& finding : findings)
        report += describedFinding(finding) + "\n";
    platform::writeToStdout(report);
    if (!anyError(findings))
        return 0;
    // Under the journal (a service's check before it starts), the findings of a check that
    // fails are also lines of their own at their priority, so that a look at the errors and
    // warnings shows why the start failed; a check that passes leaves the journal alone.
    if (platform::stderrIsJournal())
        for (const Finding& finding : findings)
            kelvane::report(finding.text, finding.severity == Finding::Severity::Error ? platform::Priority::Error
                                                                                           : platform::Priority::Warning);
    return kExitConfig;
}

// The processes a run with these settings would watch now; the findings on standard error.
// 78 with an error.
int matchNow(const std::string& settingsFile, const std::string& defaultLogFile, const std::string& metricsDir)
{
    Settings settings;
    std::vector<WatchRule> rules;
    std::vector<Finding> findings;
    {
        const auto reader = platform::makeProfileReader(settingsFile);
        settings = readSettings(*reader, defaultLogFile);
        rules = readWatchRules(*reader);
        findings = allFindings(settingsFile, *reader, defaultLogFile, metricsDir);
    }
    for (const Finding& finding : findings) {
        const bool isError = finding.severity == Finding::Severity::Error;
        report(finding.text, isError ? platform::Priority::Error : platform::Priority::Warning);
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
    platform::writeToStdout(matchReport(processes, interval));  // throws: exit 74 below
    return anyError(findings) ? kExitConfig : 0;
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
        report("cannot read settings file '" + escapedControls(line.settingsFile) + "': " + why
               + "; nothing is watched");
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
        return checkSettings(settingsFileFor(line, programPath), defaultLogFileFor(line, programPath),
                             line.metricsDir);
    case CommandLine::Action::Match:
        if (const int refused = refuseUnreadableSettings(line); refused != 0)
            return refused;
        return matchNow(settingsFileFor(line, programPath), defaultLogFileFor(line, programPath), line.metricsDir);
    case CommandLine::Action::Release:
        return releaseLowered();
    case CommandLine::Action::UsageError:
    case CommandLine::Action::Watch:
    case CommandLine::Action::Service:
    case CommandLine::Action::InstallService:
    case CommandLine::Action::UninstallService:
    case CommandLine::Action::StopWatches:
        break;
    }
    platform::writeToStderr(usageErrorText(name, line));
    return kExitUsage;
}

}  // namespace

int releaseLowered()
{
    const std::string dir = platform::loweringRecordDir();
    const auto results = platform::releaseAll(dir);
    if (results.empty())
        platform::writeToStdout("nothing to give back in " + escapedText(dir) + "\n");
    int status = 0;
    for (const platform::RestoreResult& result : results) {
        platform::writeToStdout(escapedText(describeRestore(result)) + "\n");
        if (restoreFailed(result))
            status = 1;
    }
    return status;
}

void releaseLoweredAtStart()
{
    for (const platform::RestoreResult& result : platform::releaseAll(platform::loweringRecordDir()))
        report("left lowered by an earlier run: " + escapedText(describeRestore(result)),
               restoreFailed(result) ? platform::Priority::Warning : platform::Priority::Notice);
}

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

int reportSettingsFindings(const std::string& settingsFile)
{
    // Deliberate: at a run's start the file's findings stay warnings, errors included: the
    // run reads the file by its rules either way. --check is where they fail.
    for (const Finding& finding : findingsAbout(settingsFile))
        report(finding.text, platform::Priority::Warning, ReportKind::Finding);
    if (const std::string openFiles = platform::openFilesProblem(); !openFiles.empty()) {
        report("nothing can be watched: " + openFiles + "; the run ends");
        return 1;
    }
    return 0;
}

std::vector<std::string> settingsErrors(const std::string& settingsFile, const std::string& text,
                                        const std::string& defaultLogFile)
{
    TextProfile reader(text);
    std::vector<std::string> errors;
    // The metrics folder is left out: an output that fails never stops a watch.
    for (Finding& finding : allFindings(settingsFile, reader, defaultLogFile, {}))
        if (finding.severity == Finding::Severity::Error)
            errors.push_back(std::move(finding.text));
    return errors;
}

}  // namespace kelvane
