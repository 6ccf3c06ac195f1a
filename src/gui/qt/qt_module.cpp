// The window module's one entry, looked up by name when the program finds a display.
#include "gui/qt/qt_window.h"

extern "C" __attribute__((visibility("default"))) int kelvane_run_qt_window(kelvane::TForm1* form,
                                                                            int argc, char** argv)
{
    return kelvane::gui::runQtWindow(*form, argc, argv);
}
