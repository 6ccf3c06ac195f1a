// Linux: a Qt window when there is a display, the headless watch when there is none or when
// the one named can't be reached (a DISPLAY left over in a cron job's environment).
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "gui/gui.h"
#include "gui/headless/headless.h"
#include "gui/qt/qt_window.h"
#include "platform.h"

namespace kelvane::gui {

namespace {

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Whether the X display in DISPLAY accepts a connection. Asked through the X client library
// that Qt's own X support loads anyway, opened here only for this question. Where that library
// is missing we can't tell, and leave the answer to Qt.
bool xDisplayReachable()
{
    void* library = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
        return true;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    const auto connect = reinterpret_cast<Connect>(::dlsym(library, "xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(::dlsym(library, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "xcb_disconnect"));
    bool reachable = true;
    if (connect != nullptr && hasError != nullptr && disconnect != nullptr) {
        void* connection = connect(nullptr, nullptr);
        reachable = hasError(connection) == 0;
        disconnect(connection);
    }
    ::dlclose(library);
    return reachable;
}

}  // namespace

int runApplication(TForm1& form, int argc, char** argv)
{
    // A platform chosen by name (QT_QPA_PLATFORM) or a Wayland session is Qt's to open.
    if (isSet("QT_QPA_PLATFORM") || isSet("WAYLAND_DISPLAY"))
        return runQtWindow(form, argc, argv);
    if (!isSet("DISPLAY"))
        return runHeadless(form);
    if (!xDisplayReachable()) {
        platform::reportToStderr(std::string("Kelvane: cannot open display '") + std::getenv("DISPLAY")
                                 + "'; running without a window.");
        return runHeadless(form);
    }
    return runQtWindow(form, argc, argv);
}

}  // namespace kelvane::gui
