// The window module's entries, looked up by name when the program finds a display.
#include <QGuiApplication>

#include "gui/qt/qt_window.h"

extern "C" __attribute__((visibility("default"))) int kelvane_run_qt_window(kelvane::TForm1* form,
                                                                            int argc, char** argv)
{
    return kelvane::gui::runQtWindow(*form, argc, argv);
}

// Whether Qt's platform starts here: Qt ends the process when it can't, so the program asks
// this in a child process of its own before it commits to a window.
extern "C" __attribute__((visibility("default"))) int kelvane_probe_qt_platform(int argc, char** argv)
{
    const QGuiApplication application(argc, argv);
    return 0;
}
