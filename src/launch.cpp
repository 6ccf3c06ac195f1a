// The kill command launcher; the backend's runner does the starting.
#include "launch.h"

#include "report.h"

namespace kelvane {

std::string ShellRun(platform::CommandRunner& runner, const std::string& FileName,
                     const std::string& Params, const platform::KillTarget& target)
{
    if (FileName.empty())
        return {};
    std::string problem = runner.start(FileName, Params, target);
    if (!problem.empty())
        report(problem, platform::Priority::Error, ReportKind::KillCommand);
    return problem;
}

}  // namespace kelvane
