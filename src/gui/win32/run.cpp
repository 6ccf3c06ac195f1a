// The Windows build's run: the native main window, the shell runner's owner, the message loop;
// or the watch without a window.
#include <windows.h>

#include <optional>
#include <string>
#include <system_error>

#include "gui/gui.h"
#include "gui/headless/headless.h"
#include "gui/win32/error_log.h"
#include "gui/win32/win32_window.h"
#include "platform.h"
#include "report.h"
#include "wide.h"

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
        Win32Toolkit window(form);
        const OwnedRunner owned(runner, window.handle());
        window.watchReports();
        form.create();
        window.show();
        // Ticks go on while the box waits for its click; an end of the run closes it.
        window.showStartProblems();
        return window.run();
    } catch (const std::system_error& error) {
        report(error.what());
        ::MessageBoxW(nullptr, platform::wideOrReplaced(errorReportText(error.what())).c_str(),
                      platform::wideOrReplaced(form.Application.Title).c_str(), MB_OK | MB_ICONERROR);
        return 1;
    }
}

int runWithoutWindow(TForm1& form)
{
    // No window, so no box: the run's error reports go to standard error (where it has one)
    // and to the log, and the exit code tells a scheduler that there were some.
    const ErrorsToLog errors(form);
    const int code = runHeadless(form);
    return code == 0 && errorReportCount() > 0 ? 1 : code;
}

int runRepeatedly(const Services& services, std::uint32_t wakeEveryMs)
{
    // As without a window: each run's errors also in its log.
    std::optional<ErrorsToLog> errors;
    HeadlessOptions options;
    options.wakeEveryMs = wakeEveryMs;
    options.eachRun = [&errors](const TForm1* form) {
        errors.reset();
        if (form != nullptr)
            errors.emplace(*form);
    };
    return runRepeatedly(services, options);
}

}  // namespace kelvane::gui
