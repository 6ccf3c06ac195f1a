// The window module's entries, looked up by name when the program finds a display.
#include <QGuiApplication>

#include "gui/qt/qt_window.h"

extern "C" __attribute__((visibility("default"))) int kelvane_run_qt_window(kelvane::TForm1* form,
                                                                            int argc, char** argv)
{
    return kelvane::gui::runQtWindow(*form, argc, argv);
}

// Whether Qt's platform starts here with a screen to show a window on: Qt ends the process
// when its platform can't start, and some platforms start without any screen (a frame buffer
// that isn't there), where showing a window crashes. So the program asks this in a child
// process of its own before it commits to a window; 0: a window can be shown.
extern "C" __attribute__((visibility("default"))) int kelvane_probe_qt_platform(int argc, char** argv)
{
    const QGuiApplication application(argc, argv);
    return QGuiApplication::primaryScreen() != nullptr ? 0 : 1;
}
