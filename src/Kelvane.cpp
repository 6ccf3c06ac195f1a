// The program body: reads the command line, builds the backends and the main window and hands
// them to each other.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <string_view>
#include <vector>

#include "gui/gui.h"
#include "kill/arguments.h"
#include "kill_results.h"
#include "log_place.h"
#include "lowering_record.h"
#include "main.h"
#include "outputs/outputs.h"
#include "platform.h"
#include "program.h"
#include "service_lifecycle.h"
#include "settings.h"
#include "settings_keeper.h"

namespace {

using namespace kelvane;

// The policy's "lower" step through the system, each change recorded before it is made.
class SystemPriorities final : public PriorityControl {
public:
    std::string lower(const ProcessKey& key, std::string_view rule) override
    {
        return platform::lowerProcess({key.pid, key.startTime}, dir_, std::string(rule));
    }
    std::string restore(const ProcessKey& key, std::string_view reason) override
    {
        return describeRestore(platform::restoreProcess({key.pid, key.startTime}, dir_, std::string(reason)));
    }

private:
    std::string dir_ = platform::loweringRecordDir();
};

// The watch the command line asks for; `service`, for --service, is told what it does as well.
int watch(const CommandLine& line, const std::string& program, WatchListener* service)
{
    if (const int refused = refuseUnreadableSettings(line); refused != 0)
        return refused;
    const std::string settingsFile = settingsFileFor(line, program);
    // The outputs first: an output may take the findings' reports.
    const outputs::Outputs outputs(line);
    if (const int cannotWatch = reportSettingsFindings(settingsFile); cannotWatch != 0)
        return cannotWatch;
    releaseLoweredAtStart();

    const auto processes = platform::makeProcessSource();
    const auto runner = platform::makeCommandRunner();
    Services services{
        *processes,
        *runner,
        [settingsFile] { return platform::makeProfileReader(settingsFile); },
        defaultLogFileFor(line, program),
        platform::currentProcessId(),
        outputs.listeners(),
    };
    if (service != nullptr)
        services.listeners.push_back(service);
    SystemPriorities priorities;
    services.priorities = &priorities;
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
        // The policies' state goes on from run to run; what is still lowered at the end is
        // given back, however the watch ends.
        PolicyEngine policy;
        repeating.policy = &policy;
        struct GiveBack {
            PolicyEngine& policy;
            PriorityControl& priorities;
            ~GiveBack()
            {
                for (const ProcessKey& key : policy.takeLowered())
                    priorities.restore(key, "exit");
            }
        } giveBack{policy, priorities};
        // A kill's process is watched across runs until it has ended or outlived its grace
        // time; the kill command's own grace time is the one it finds in our environment.
        std::string graceWarning;  // the kill command says it itself
        const double graceSeconds = kill::graceFromEnvironment(std::getenv("KELVANE_KILL_GRACE"),
                                                               kill::kDefaultGraceSeconds, graceWarning);
        KillResults killResults(platform::watchKill, static_cast<std::uint64_t>(graceSeconds * 1000));
        repeating.killResults = &killResults;
        repeating.openSettings = [&keeper] { return keeper.open(); };
        repeating.settingsKept = keeper.keptFlag();
        return gui::runRepeatedly(repeating, outputs.wakeEveryMs());
    }
    TForm1 form(services);
    const int code = line.noWindow ? gui::runWithoutWindow(form) : gui::runApplication(form, *runner);
    form.reportRunEnded();
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const int status = platform::prepareRun(); status != 0)
        return status;
    const std::vector<std::string> arguments = platform::programArguments(argc, argv);
    const std::vector<std::string_view> args(arguments.begin(), arguments.end());
    const CommandLine line = parseCommandLine(args);
    const std::string program = platform::programPath();
    switch (line.action) {
    case CommandLine::Action::Watch:
        return watch(line, program, nullptr);
    case CommandLine::Action::Service:
        return serveRepeatedWatch(line, program, [&program](const CommandLine& serviceLine, WatchListener& lifecycle) {
            return watch(serviceLine, program, &lifecycle);
        });
    case CommandLine::Action::InstallService:
    case CommandLine::Action::UninstallService:
    case CommandLine::Action::StopWatches:
        return installOrRemoveService(line, program);
    default:
        return answerWithoutWatch(line, program);
    }
}
