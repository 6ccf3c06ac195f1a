// The settings check's judgment of what a run would do, from facts the system gave.
#include "setup_check.h"

#include <algorithm>
#include <set>

#include "launch.h"
#include "report.h"

namespace kelvane {

// Findings come out in the order of the checks below, with errors and warnings mixed and not
// sorted by severity.
std::vector<Finding> setupFindings(const Settings& settings, const SetupFacts& facts, bool ruleWatches)
{
    // `command` is only looked at when killCommand is set, because setupFactsFor fills it only
    // then. An empty command draws no finding here.
    const platform::CommandCheck& command = facts.command;
    using Outcome = platform::CommandCheck::Outcome;
    std::vector<Finding> findings;
    // The paths come from the settings file, the reasons may hold them: control bytes are
    // escaped, a Windows path's backslashes stay single.
    const std::string killCommand = escapedControls(settings.killCommand);
    const std::string logFile = escapedControls(settings.logFile);
    const auto error = [&](std::string text) { findings.push_back({Finding::Severity::Error, std::move(text)}); };
    const auto warning = [&](std::string text) { findings.push_back({Finding::Severity::Warning, std::move(text)}); };

    if (!facts.openFiles.empty())
        error("nothing can be watched: " + facts.openFiles);
    // Only zero or a negative interval counts. A large interval is not judged here.
    if (settings.intervalMs <= 0)
        error("'Abtastrate' is " + std::to_string(settings.intervalMs)
              + " ms, which stops sampling: a run without a window ends at once with exit code 2");
    // Of the command's outcomes only Fails (an error) and OpensDocument (a warning) are reported.
    // Any other outcome adds nothing.
    if (!settings.killCommand.empty() && command.outcome == Outcome::Fails)
        error("the kill command '" + killCommand + "' can't be started: " + escapedControls(command.reason));
    if (!settings.killCommand.empty() && command.outcome == Outcome::OpensDocument)
        warning("the kill command '" + killCommand
                + "' is not a program: it is opened as a document, without the process name, and kills nothing");
    // Both log checks are skipped for an empty log name, since such a run writes to standard
    // output.
    if (!settings.logFile.empty() && !facts.logProblem.empty())
        error("the log file '" + logFile + "' can't be created or appended to: "
              + escapedControls(facts.logProblem));
    if (!settings.logFile.empty() && !facts.logFolderShared.empty())
        warning("the log file '" + logFile + "' is in a folder that others can write ("
                + escapedControls(facts.logFolderShared)
                + "): a link or anything but a plain file there is refused as the log");
    // setupFactsFor sets metricsDir only when a metrics folder was given, so without one this
    // check never fires.
    if (!facts.metricsDir.empty() && !facts.metricsProblem.empty())
        error("the metrics folder '" + escapedControls(facts.metricsDir) + "' can't take the metrics file: "
              + escapedControls(facts.metricsProblem) + " (a run warns at each failed write and goes on)");
    // The warning needs both an empty "check" and no watch rule. Either one watching is enough to
    // stay silent.
    if (settings.watchNames.empty() && !ruleWatches)
        warning("nothing is watched: 'check' is empty");
    // There is one warning per unit and rule pair. unitTriggers has already dropped duplicates and
    // units that nothing starts again.
    for (const SetupFacts::UnitTrigger& trigger : facts.unitTriggers)
        warning("the unit '" + escapedText(trigger.unit) + "', where processes of the rule '" + escapedText(trigger.rule)
                + "' run now, is started again by " + escapedText(trigger.triggeredBy)
                + ": a stop by scope=unit lasts until that starts it again; stop or disable that too");
    return findings;
}

namespace {

// The units that processes of scope=unit rules run in now (those a stop would be asked for),
// each with what starts it again; only where processes belong to units.
std::vector<SetupFacts::UnitTrigger> unitTriggers(const std::vector<WatchRule>& rules)
{
    std::vector<SetupFacts::UnitTrigger> triggers;
    // The process list is not walked at all where processes have no units or no rule uses
    // scope=unit, so the usual check costs nothing here.
    if (!platform::kProcessUnits
        || std::none_of(rules.begin(), rules.end(), [](const WatchRule& rule) { return rule.policy.scopeUnit; }))
        return triggers;
    const auto source = platform::makeProcessSource();
    const auto processes = source->listProcesses();
    platform::FactNeeds needs = factsNeeded(rules);
    // The unit is asked for whatever the rules need, because it is the key of every trigger below.
    needs.unit = true;
    std::set<std::pair<std::string, std::string>> seen;  // unit, rule
    for (std::size_t index = 0; index < processes.size(); ++index) {
        const platform::ProcessFacts facts = source->processFacts(index, needs);
        const std::int32_t rule =
            firstMatchingRule(rules, processes[index].exeName, facts, platform::kNamesIgnoreCase);
        // A process counts only when the first rule that matches it is a scope=unit one and
        // unitStopRefusal has no objection, i.e. a stop would really be asked for its unit.
        if (rule < 0 || !rules[static_cast<std::size_t>(rule)].policy.scopeUnit
            || !unitStopRefusal(facts, std::nullopt).empty())
            continue;
        const std::string& label = rules[static_cast<std::size_t>(rule)].label;
        // The set makes unitTriggeredBy get asked once per unit and rule. The same unit under two
        // rules still gives two entries, and an empty answer gives none.
        if (seen.emplace(*facts.unit, label).second)
            if (std::string by = platform::unitTriggeredBy(*facts.unit); !by.empty())
                triggers.push_back({label, *facts.unit, std::move(by)});
    }
    return triggers;
}

}  // namespace

// Each system probe runs only for a value that is set. unitTriggers is always called but returns
// at once when no rule needs it.
SetupFacts setupFactsFor(const Settings& settings, const std::string& metricsDir, const std::vector<WatchRule>& rules)
{
    SetupFacts facts;
    facts.openFiles = platform::openFilesProblem();
    if (!settings.killCommand.empty())
        facts.command = platform::checkCommand(settings.killCommand);
    if (!settings.logFile.empty()) {
        facts.logProblem = platform::logFileProblem(settings.logFile);
        facts.logFolderShared = platform::logFolderWritableByOthers(settings.logFile);
    }
    if (!metricsDir.empty()) {
        facts.metricsDir = metricsDir;
        facts.metricsProblem = platform::folderProblem(metricsDir);
    }
    facts.unitTriggers = unitTriggers(rules);
    return facts;
}

}  // namespace kelvane
