// The program body: reads the command line, builds the backends and the main window and hands
// them to each other.
#include <algorithm>
#include <optional>
#include <system_error>
#include <string_view>
#include <vector>

#include "gui/gui.h"
#include "log_place.h"
#include "main.h"
#include "outputs/outputs.h"
#include "platform.h"
#include "program.h"
#include "settings.h"
#include "settings_keeper.h"

int main(int argc, char** argv)
{
    using namespace kelvane;
    if (const int status = platform::prepareRun(); status != 0)
        return status;
    const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
    const CommandLine line = parseCommandLine(args);
    const std::string program = platform::programPath();
    if (line.action != CommandLine::Action::Watch)
        return answerWithoutWatch(line, program);
    if (const int refused = refuseUnreadableSettings(line); refused != 0)
        return refused;
    const std::string settingsFile = settingsFileFor(line, program);
    // The outputs first: an output may take the findings' reports.
    const outputs::Outputs outputs(line);
    reportSettingsFindings(settingsFile);
    releaseLoweredAtStart();

    const auto processes = platform::makeProcessSource();
    const auto runner = platform::makeCommandRunner();
    const Services services{
        *processes,
        *runner,
        [settingsFile] { return platform::makeProfileReader(settingsFile); },
        defaultLogFileFor(line, program),
        platform::currentProcessId(),
        outputs.listeners(),
    };
    if (line.repeat) {
        const std::string defaultLog = defaultLogFileFor(line, program);
        SettingsKeeper keeper(
            settingsFile,
            [settingsFile] {
                try {
                    return SettingsKeeper::Reading{platform::readSettingsFile(settingsFile), {}};
                } catch (const std::system_error& error) {
                    return SettingsKeeper::Reading{std::nullopt, error.code().message()};
                }
            },
            [settingsFile, defaultLog](const std::string& text) { return settingsErrors(settingsFile, text, defaultLog); },
            [settingsFile] { return platform::makeProfileReader(settingsFile); });
        Services repeating = services;
        repeating.openSettings = [&keeper] { return keeper.open(); };
        repeating.settingsKept = keeper.keptFlag();
        return gui::runRepeatedly(repeating, outputs.wakeEveryMs());
    }
    TForm1 form(services);
    const int code = line.noWindow ? gui::runWithoutWindow(form) : gui::runApplication(form, *runner);
    form.reportRunEnded();
    return code;
}
