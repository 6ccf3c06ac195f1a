// Linux: the run's surroundings, put right before the command line is read. Apart from the
// display choice so that every program body (the shipped one and the bench's Qt-less one)
// starts the same way.
#include <string>

#include "gui/gui.h"
#include "platform.h"
#include "surroundings.h"

namespace kelvane::gui {

int prepareRun()
{
    platform::settleStandardStreams();
    if (const std::string problem = platform::procProblem(); !problem.empty()) {
        platform::reportToStderr("Kelvane: " + problem + ".");
        return 1;
    }
    return 0;
}

}  // namespace kelvane::gui
