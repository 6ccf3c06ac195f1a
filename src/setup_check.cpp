// The settings check's judgment of what a run would do, from facts the system gave.
#include "setup_check.h"

namespace kelvane {

std::vector<Finding> setupFindings(const Settings& settings, const platform::CommandCheck& command,
                                   const std::string& logProblem)
{
    using Outcome = platform::CommandCheck::Outcome;
    std::vector<Finding> findings;
    const auto error = [&](std::string text) { findings.push_back({Finding::Severity::Error, std::move(text)}); };
    const auto warning = [&](std::string text) { findings.push_back({Finding::Severity::Warning, std::move(text)}); };

    if (settings.intervalMs <= 0)
        error("'Abtastrate' is " + std::to_string(settings.intervalMs)
              + " ms, which stops sampling: a run without a window ends at once with exit code 2");
    if (!settings.killCommand.empty() && command.outcome == Outcome::Fails)
        error("the kill command '" + settings.killCommand + "' can't be started: " + command.reason);
    if (!settings.killCommand.empty() && command.outcome == Outcome::OpensDocument)
        warning("the kill command '" + settings.killCommand
                + "' is not a program: it is opened as a document, without the process name, and kills nothing");
    if (!settings.logFile.empty() && !logProblem.empty())
        error("the log file '" + settings.logFile + "' can't be created or appended to: " + logProblem);
    if (settings.watchNames.empty())
        warning("nothing is watched: 'check' is empty");
    return findings;
}

}  // namespace kelvane
