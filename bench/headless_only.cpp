// The program as it would start if the Qt side were loaded only when there is a display:
// the same body, with a run that knows only the headless watch. Measured, never shipped.
#include "gui/gui.h"
#include "gui/headless/headless.h"

namespace kelvane::gui {

int runApplication(TForm1& form, platform::CommandRunner&)
{
    return runHeadless(form);
}

int runWithoutWindow(TForm1& form)
{
    return runHeadless(form);
}

int runRepeatedly(const Services& services, std::uint32_t wakeEveryMs)
{
    HeadlessOptions options;
    options.wakeEveryMs = wakeEveryMs;
    return runRepeatedly(services, options);
}

}  // namespace kelvane::gui
