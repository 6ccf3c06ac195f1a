// The Linux build's run with a display: the Qt application, the main window, the message loop.
#include "gui/qt/qt_window.h"

#include <QApplication>

#include "gui/qt/qt_toolkit.h"

namespace kelvane::gui {

int runQtWindow(TForm1& form, int argc, char** argv)
{
    QApplication application(argc, argv);
    // The window refuses closes and asks the form instead; only its close request ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    platform::installCloseSignals();

    QtToolkit window(form);
    form.create();  // FormCreate, before the window is shown; an error report waits for the loop
    window.showCentred();
    if (!form.Application.Terminated())
        QApplication::exec();
    return 0;
}

}  // namespace kelvane::gui
