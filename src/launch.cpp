// The kill command launcher; the backend's runner does the starting.
#include "launch.h"

#include "report.h"

namespace kelvane {

std::string ShellRun(platform::CommandRunner& runner, const std::string& FileName,
                     const std::string& Params, const platform::KillTarget& target)
{
    // Returns empty without touching the runner, which the caller cannot tell apart from a
    // successful start.
    if (FileName.empty())
        return {};
    // The runner's answer is empty on success. A problem is written to standard error here, once,
    // and is also returned to the caller.
    std::string problem = runner.start(FileName, Params, target);
    if (!problem.empty())
        report(problem, platform::Priority::Error, ReportKind::KillCommand);
    return problem;
}

std::vector<std::string> unitStopArguments(const std::string& unit)
{
    // The unit is one argument after "--": never read as an option, never split.
    return {"systemctl", "stop", "--no-block", "--", unit};
}

std::string unitStopRefusal(const platform::ProcessFacts& facts, const std::optional<std::string>& ownUnit)
{
    if (!platform::kProcessUnits)
        return "scope=unit needs systemd";
    if (!facts.unit || facts.unit->empty())
        return "the process belongs to no unit";
    const std::string& unit = *facts.unit;
    if (unit == "init.scope")
        return "it holds the system's first process";
    if (unit.ends_with(".slice"))
        return "it is a slice, which holds many units";
    if (unit.starts_with("user@") && unit.ends_with(".service"))
        return "it is a user's own service manager, whose stop ends every service of that user";
    if (unit.starts_with("session-") && unit.ends_with(".scope"))
        return "it is a login session, whose stop logs its user out";
    if (facts.userManagerUnit)
        return "it belongs to a user's own service manager (inside user@UID.service), not to the system's";
    if (ownUnit && *ownUnit == unit)
        return "it is Kelvane's own";
    return {};
}

std::string StopUnit(platform::CommandRunner& runner, const std::string& unit, const std::string& refusal)
{
    // A non-empty refusal takes the place of the runner's answer, so the service manager is never
    // asked. The message then joins with ": " alone. For unit "a.service" and refusal "it is
    // Kelvane's own" the result is "cannot stop the unit 'a.service': it is Kelvane's own".
    std::string problem = refusal.empty() ? runner.run(unitStopArguments(unit)) : refusal;
    if (problem.empty())
        return {};
    // An empty unit name gives the generic wording instead of quoting an empty name.
    problem = (unit.empty() ? std::string("cannot stop the unit of the process")
                            : "cannot stop the unit '" + escapedText(unit) + "'")
              + (refusal.empty() ? " through the service manager: " : ": ") + problem;
    report(problem, platform::Priority::Error, ReportKind::KillCommand);
    return problem;
}

}  // namespace kelvane
