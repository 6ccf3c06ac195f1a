// The Windows build's run: the native main window, the shell runner's owner, the message loop.
#include <windows.h>

#include <string>
#include <system_error>

#include "gui/gui.h"
#include "gui/win32/win32_window.h"
#include "platform.h"
#include "report.h"

namespace kelvane::gui {

namespace {

// Makes the main window the owner of what the system shows while starting the kill command,
// for as long as the window exists.
class OwnedRunner {
public:
    OwnedRunner(platform::CommandRunner& runner, HWND window) : runner_(runner)
    {
        runner_.setOwnerWindow(window);
    }
    ~OwnedRunner() { runner_.setOwnerWindow(nullptr); }
    OwnedRunner(const OwnedRunner&) = delete;
    OwnedRunner& operator=(const OwnedRunner&) = delete;

private:
    platform::CommandRunner& runner_;
};

}  // namespace

int runApplication(TForm1& form, platform::CommandRunner& runner)
{
    try {
        Win32Window window(form);
        const OwnedRunner owned(runner, window.handle());
        form.create();
        window.show();
        return window.run();
    } catch (const std::system_error& error) {
        report(error.what());
        ::MessageBoxA(nullptr, errorReportText(error.what()).c_str(), form.Application.Title.c_str(),
                      MB_OK | MB_ICONERROR);
        return 1;
    }
}

}  // namespace kelvane::gui
