// Linux: a Qt window when there is a display, the headless watch when there is none.
#include <cstdlib>

#include "gui/gui.h"
#include "gui/headless/headless.h"
#include "gui/qt/qt_window.h"

namespace kelvane::gui {

namespace {

bool hasDisplay()
{
    const auto isSet = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

}  // namespace

int runApplication(TForm1& form, int argc, char** argv)
{
    return hasDisplay() ? runQtWindow(form, argc, argv) : runHeadless(form);
}

}  // namespace kelvane::gui
