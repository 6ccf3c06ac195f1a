// The program body: builds the backends and the main window and hands them to each other.
#include "gui/gui.h"
#include "main.h"
#include "platform.h"
#include "settings.h"

int main(int argc, char** argv)
{
    using namespace kelvane;
    const auto processes = platform::makeProcessSource();
    const auto runner = platform::makeCommandRunner();
    const std::string program = platform::programPath();
    const std::string settingsFile = replaceExtension(program, ".ini", platform::kPathSeparators);
    TForm1 form(Services{
        *processes,
        *runner,
        [settingsFile] { return platform::makeProfileReader(settingsFile); },
        replaceExtension(program, ".log", platform::kPathSeparators),
    });
    return gui::runApplication(form, *runner, argc, argv);
}
