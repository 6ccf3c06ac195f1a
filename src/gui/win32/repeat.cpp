// Windows: --repeat needs the watch without a window, which this build does not have.
#include "command_line.h"
#include "gui/gui.h"
#include "report.h"

namespace kelvane::gui {

int runRepeatedly(const Services&, std::uint32_t)
{
    report("--repeat runs without a window, which the Windows build does not have; "
           "start Kelvane again from the Task Scheduler instead.");
    return kExitUsage;
}

}  // namespace kelvane::gui
