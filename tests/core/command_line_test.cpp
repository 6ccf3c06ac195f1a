// The command line: each option, bundles, values, and every kind of mistake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"

namespace kelvane {
namespace {

using Action = CommandLine::Action;

// Brace lists of string views convert to the vector, so each case writes its arguments inline.
CommandLine parse(const std::vector<std::string_view>& args)
{
    return parseCommandLine(args);
}

// Notable rows: "-vc a.ini" bundles a flag with -c, which takes the next word, and "-ca.ini" takes
// the rest of the word as the value. With "-c -v", -c takes "-v" as its file, so verbose stays
// false. The last -c wins, and --help or --version win over --check. After "--", "-v" is a plain
// argument and is refused. "-platform" is read as letters, so the error names '-p'.
TEST(CommandLine, TableOfCommandLines)
{
    struct Case {
        std::vector<std::string_view> args;
        Action action;
        std::string settingsFile;
        bool verbose;
        std::string error;  // the usage error, for Action::UsageError
    };
    const Case cases[] = {
        {{}, Action::Watch, "", false, ""},
        {{"--help"}, Action::Help, "", false, ""},
        {{"-h"}, Action::Help, "", false, ""},
        {{"--version"}, Action::Version, "", false, ""},
        {{"-V"}, Action::Version, "", false, ""},
        {{"--check"}, Action::Check, "", false, ""},
        {{"--verbose"}, Action::Watch, "", true, ""},
        {{"-v"}, Action::Watch, "", true, ""},
        {{"--settings", "a.ini"}, Action::Watch, "a.ini", false, ""},
        {{"--settings=a.ini"}, Action::Watch, "a.ini", false, ""},
        {{"-c", "a.ini"}, Action::Watch, "a.ini", false, ""},
        {{"-ca.ini"}, Action::Watch, "a.ini", false, ""},
        {{"-vc", "a.ini"}, Action::Watch, "a.ini", true, ""},
        {{"--check", "-c", "b.ini"}, Action::Check, "b.ini", false, ""},
        {{"--release"}, Action::Release, "", false, ""},
        {{"--release", "-v"}, Action::Release, "", true, ""},
        {{"--check", "--release"}, Action::Check, "", false, ""},
        {{"--release=all"}, Action::UsageError, "", false, "option '--release' takes no value"},
        {{"--release", "1234"}, Action::UsageError, "", false, "unexpected argument '1234'"},
        {{"-c", "-v"}, Action::Watch, "-v", false, ""},  // an option's value may begin with '-'
        {{"-c", "a.ini", "-c", "b.ini"}, Action::Watch, "b.ini", false, ""},
        {{"--help", "--check"}, Action::Help, "", false, ""},
        {{"--version", "--check"}, Action::Version, "", false, ""},
        {{"-v", "--", }, Action::Watch, "", true, ""},
        {{"--service", "-c", "C:\\k.ini"}, Action::Service, "C:\\k.ini", false, ""},
        {{"--install-service", "-c", "k.ini"}, Action::InstallService, "k.ini", false, ""},
        {{"--uninstall-service"}, Action::UninstallService, "", false, ""},
        {{"--help", "--install-service"}, Action::Help, "", false, ""},
        {{"--service", "--install-service"}, Action::UsageError, "", false,
         "options '--service' and '--install-service' exclude each other"},
        {{"--uninstall-service", "--service"}, Action::UsageError, "", false,
         "options '--service' and '--uninstall-service' exclude each other"},
        {{"--service", "--repeat"}, Action::UsageError, "", false,
         "option '--repeat' does not go with '--service' (a service always repeats, without a window)"},
        {{"--install-service", "--no-window"}, Action::UsageError, "", false,
         "option '--no-window' does not go with '--install-service' (a service always repeats, without a window)"},
        {{"--uninstall-service", "-c", "k.ini"}, Action::UsageError, "", false,
         "option '--uninstall-service' takes no settings or metrics folder"},
        {{"--stop-watches", "C:\\Program Files\\Kelvane"}, Action::StopWatches, "", false, ""},
        {{"--stop-watches"}, Action::UsageError, "", false, "option '--stop-watches' needs a folder name"},
        {{"--stop-watches=D", "--uninstall-service"}, Action::UsageError, "", false,
         "options '--uninstall-service' and '--stop-watches' exclude each other"},
        {{"--service=yes"}, Action::UsageError, "", false, "option '--service' takes no value"},
        {{"bogus"}, Action::UsageError, "", false, "unexpected argument 'bogus'"},
        {{"--", "-v"}, Action::UsageError, "", false, "unexpected argument '-v'"},
        {{"-"}, Action::UsageError, "", false, "unexpected argument '-'"},
        {{"--dry-run"}, Action::UsageError, "", false, "unknown option '--dry-run'"},
        {{"--check=yes"}, Action::UsageError, "", false, "option '--check' takes no value"},
        {{"--settings"}, Action::UsageError, "", false, "option '--settings' needs a file name"},
        {{"--settings="}, Action::UsageError, "", false, "option '--settings' needs a file name"},
        {{"-c"}, Action::UsageError, "", false, "option '-c' needs a file name"},
        {{"-x"}, Action::UsageError, "", false, "unknown option '-x'"},
        {{"-platform", "xcb"}, Action::UsageError, "", false, "unknown option '-p' in '-platform'"},
        {{"-style=fusion"}, Action::UsageError, "", false, "unknown option '-s' in '-style=fusion'"},
        {{"--help", "bogus"}, Action::UsageError, "", false, "unexpected argument 'bogus'"},
        {{"--check", "a.ini"}, Action::UsageError, "", false, "unexpected argument 'a.ini'"},
        {{"--Help"}, Action::UsageError, "", false, "unknown option '--Help'"},
    };
    for (const Case& c : cases) {
        // The arguments joined by blanks label each case, so a failing row shows its command line.
        std::string line;
        for (const auto arg : c.args)
            line += std::string(arg) + " ";
        SCOPED_TRACE(line);
        const CommandLine parsed = parse(c.args);
        EXPECT_EQ(parsed.action, c.action);
        EXPECT_EQ(parsed.usageError, c.error);
        // A refused command line's file and verbose flag are not pinned by the table, so only
        // accepted ones are compared.
        if (c.action != Action::UsageError) {
            EXPECT_EQ(parsed.settingsFile, c.settingsFile);
            EXPECT_EQ(parsed.verbose, c.verbose);
        }
    }
}

// --no-window changes no action: it rides on a watch, on bundled options and on --check, and it
// takes no value. A near spelling is an unknown option.
TEST(CommandLine, NoWindowIsAFlagOfAWatchOrACheck)
{
    const CommandLine watch = parse({"--no-window", "-vc", "a.ini"});
    EXPECT_EQ(watch.action, Action::Watch);
    EXPECT_TRUE(watch.noWindow);
    EXPECT_TRUE(watch.verbose);
    EXPECT_EQ(watch.settingsFile, "a.ini");
    EXPECT_FALSE(parse({"-v"}).noWindow);
    EXPECT_TRUE(parse({"--check", "--no-window"}).noWindow);
    EXPECT_EQ(parse({"--no-window=yes"}).usageError, "option '--no-window' takes no value");
    EXPECT_EQ(parse({"--no-windows"}).usageError, "unknown option '--no-windows'");
}

// The service's options: a flag and a folder, beside the others.
TEST(CommandLine, RepeatAndMetricsFolder)
{
    // metricsDir and error are C strings, so "" can stand for no folder and no error in the table.
    const struct {
        std::vector<std::string_view> args;
        bool repeat;
        const char* metricsDir;
        const char* error;
    } cases[] = {
        {{"--repeat"}, true, "", ""},
        {{"--repeat", "--metrics-dir", "/var/lib/m"}, true, "/var/lib/m", ""},
        {{"--metrics-dir=/m", "-v"}, false, "/m", ""},
        {{"--metrics-dir", "-v"}, false, "-v", ""},
        {{"--metrics-dir"}, false, "", "option '--metrics-dir' needs a folder name"},
        {{"--metrics-dir="}, false, "", "option '--metrics-dir' needs a folder name"},
        {{"--repeat=yes"}, false, "", "option '--repeat' takes no value"},
    };
    for (const auto& c : cases) {
        // Only the first argument labels a case, so both "--metrics-dir" rows show the same trace.
        SCOPED_TRACE(std::string(c.args[0]));
        const CommandLine parsed = parse(c.args);
        EXPECT_EQ(parsed.usageError, c.error);
        // An empty error means the line was accepted, so action, repeat and folder are checked
        // only then.
        if (*c.error == '\0') {
            EXPECT_EQ(parsed.action, Action::Watch);
            EXPECT_EQ(parsed.repeat, c.repeat);
            EXPECT_EQ(parsed.metricsDir, c.metricsDir);
        }
    }
}

// The error text is the program name, the usage error and a pointer to --help, all on one line.
TEST(CommandLine, UsageErrorIsOneLineThatPointsToTheHelp)
{
    const CommandLine parsed = parse({"--dry-run"});
    const std::string text = usageErrorText("kelvane", parsed);
    EXPECT_EQ(text, "kelvane: unknown option '--dry-run' (see kelvane --help)");
}

TEST(CommandLine, HelpNamesEveryOptionAndEveryExitCode)
{
    const std::string help = helpText("kelvane");
    // rfind from position 0 finds the text only at the start, so this checks that the help begins
    // with "Usage: kelvane ".
    EXPECT_EQ(help.rfind("Usage: kelvane ", 0), 0u) << help;
    // Short forms carry their comma, and --service a trailing blank, so each must appear as listed
    // in the options, not just inside a longer name such as --install-service.
    for (const char* option : {"--settings FILE", "-c,", "--check", "--verbose", "-v,", "--no-window",
                               "--help", "-h,", "--version", "-V,", "--repeat", "--metrics-dir DIR",
                               "--install-service", "--uninstall-service", "--service ",
                               "--stop-watches DIR", "--release"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // The trailing blank keeps a code from being found only as part of a longer number.
    for (const char* code : {"0 ", "1 ", "2 ", "64 ", "78 "})
        EXPECT_NE(help.find(code), std::string::npos) << code;
    EXPECT_EQ(help.back(), '\n');
}

TEST(CommandLine, VersionNamesTheProgramAndItsVersion)
{
    // The build must supply a real version, not "unknown".
    EXPECT_TRUE(versionText().starts_with("Kelvane ")) << versionText();
    EXPECT_NE(versionText(), "Kelvane unknown") << "the build gives the project's version";
}

}  // namespace
}  // namespace kelvane
