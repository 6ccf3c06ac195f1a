// Placeholder until the Qt window lands: runs the headless watch.
#include "gui/qt/qt_window.h"

#include "gui/headless/headless.h"

namespace kelvane::gui {

int runQtWindow(TForm1& form, int, char**)
{
    return runHeadless(form);
}

}  // namespace kelvane::gui
