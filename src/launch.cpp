// The kill command launcher; the backend's runner does the starting.
#include "launch.h"

namespace kelvane {

void ShellRun(platform::CommandRunner& runner, const std::string& FileName,
              const std::string& Params, const platform::KillTarget& target)
{
    if (FileName.empty())
        return;
    const std::string problem = runner.start(FileName, Params, target);
    if (!problem.empty())
        platform::reportToStderr("Kelvane: " + problem);
}

}  // namespace kelvane
