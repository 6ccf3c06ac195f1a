// The command line: what a person or a script asks of a run, and the texts of the answers
// that need no watch (help, version, usage errors). Toolkit options are not among them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kelvane {

// Exit codes of the answers that start no watch (BSD sysexits).
constexpr int kExitUsage = 64;   // EX_USAGE: the command line is wrong
constexpr int kExitNoInput = 66; // EX_NOINPUT: the settings file named on the command line can't be read
constexpr int kExitIoError = 74; // EX_IOERR: an answer could not be written
constexpr int kExitConfig = 78;  // EX_CONFIG: --check or --match found an error in the settings

struct CommandLine {
    enum class Action { Watch, Check, Match, Release, Help, Version, UsageError, Service, InstallService, UninstallService, StopWatches };
    Action action = Action::Watch;
    std::string settingsFile;  // --settings/-c; empty: the file beside the program
    bool verbose = false;      // --verbose/-v
    bool noWindow = false;     // --no-window: the watch without a window, even with a display
    bool repeat = false;       // --repeat: one run after another until a close signal
    std::string metricsDir;    // --metrics-dir: where the metrics file goes; empty: none
    // --service: the repeating watch as the service the system's service manager started;
    // --install-service, --uninstall-service: register it with -c and --metrics-dir, remove it.
    std::string stopFolder;    // --stop-watches: the folder whose running programs are ended
    std::string usageError;    // for UsageError: what is wrong, one line without the program name
};

// Reads the arguments after the program's name. Long options may carry their value after
// '=' or as the next argument, short ones may be bundled ("-vc FILE"), "--" ends the
// options. The first mistake makes a usage error, whatever else the line asks for.
CommandLine parseCommandLine(std::span<const std::string_view> args);

// The help text for `--help`, several lines each ended by a line feed.
std::string helpText(std::string_view programName);
// "Kelvane " and the version, one line without its line end.
std::string versionText();
// The usage error's one line, without its line end.
std::string usageErrorText(std::string_view programName, const CommandLine& line);

}  // namespace kelvane
