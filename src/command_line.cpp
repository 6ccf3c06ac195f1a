// Command-line parsing in the usual form, and the help, version and usage texts.
#include "command_line.h"

#include <iterator>
#include <optional>
#include <utility>

#ifndef KELVANE_VERSION
// Used only when the build defines no KELVANE_VERSION; versionText then answers "Kelvane unknown".
#define KELVANE_VERSION "unknown"
#endif

namespace kelvane {

namespace {

// Wraps the text in single quotes exactly as given, with nothing escaped, for the usage-error
// messages; for example --foo becomes '--foo'.
std::string quoted(std::string_view text)
{
    return std::string(1, '\'').append(text).append(1, '\'');
}

// Walks the arguments once, left to right, collecting flags and values into line_; an option that
// needs a value may take the following argument by advancing next_, and the action is chosen only
// after the walk, from the collected flags.
class Parser {
public:
    explicit Parser(std::span<const std::string_view> args) : args_(args) {}

    CommandLine parse()
    {
        bool optionsEnded = false;
        // The loop stops at the first failure, so only the first mistake's message is kept; next_
        // is a member because optionValue advances it too.
        for (next_ = 0; next_ < args_.size() && !failed();) {
            const std::string_view arg = args_[next_++];
            // No plain arguments are taken: an empty one, a lone "-" or any word not starting with
            // '-' is an error, and after "--" every remaining argument is refused the same way.
            if (optionsEnded || arg.size() < 2 || arg.front() != '-')
                fail("unexpected argument " + quoted(arg));
            else if (arg == "--")
                optionsEnded = true;
            else if (arg.starts_with("--"))
                longOption(arg);
            else
                shortOptions(arg);
        }
        if (!failed()) {
            // Precedence when several are given: help over version over check over match over
            // release, so "--check -h" gives Help; the service options, and any clash among them,
            // are looked at only when none of these five is set.
            if (help_)
                line_.action = CommandLine::Action::Help;
            else if (version_)
                line_.action = CommandLine::Action::Version;
            else if (check_)
                line_.action = CommandLine::Action::Check;
            else if (match_)
                line_.action = CommandLine::Action::Match;
            else if (release_)
                line_.action = CommandLine::Action::Release;
            else
                serviceAction();
        }
        return line_;
    }

private:
    // At most one of the service options, and not with what only a watch in a console takes.
    void serviceAction()
    {
        // Checked in this order, which names[] must follow entry for entry; the first set entry
        // gives the action, and a second one fails naming both, e.g. "options '--service' and
        // '--install-service' exclude each other".
        const std::pair<bool, CommandLine::Action> actions[] = {
            {service_, CommandLine::Action::Service},
            {install_, CommandLine::Action::InstallService},
            {uninstall_, CommandLine::Action::UninstallService},
            {!line_.stopFolder.empty(), CommandLine::Action::StopWatches},
        };
        const char* names[] = {"--service", "--install-service", "--uninstall-service", "--stop-watches"};
        const char* chosen = nullptr;
        for (std::size_t i = 0; i < std::size(actions); ++i) {
            if (!actions[i].first)
                continue;
            if (chosen != nullptr) {
                fail("options " + quoted(chosen) + " and " + quoted(names[i]) + " exclude each other");
                return;
            }
            chosen = names[i];
            line_.action = actions[i].second;
        }
        // Only with a chosen service option; when both --repeat and --no-window are given, the
        // message names --repeat. The next test can only hold when chosen is set, since uninstall_
        // or a stop folder makes it so.
        if (chosen != nullptr && (line_.repeat || line_.noWindow))
            fail("option " + quoted(line_.repeat ? "--repeat" : "--no-window") + " does not go with "
                 + quoted(chosen) + " (a service always repeats, without a window)");
        else if ((uninstall_ || !line_.stopFolder.empty()) && (!line_.settingsFile.empty() || !line_.metricsDir.empty()))
            fail("option " + quoted(chosen) + " takes no settings or metrics folder");
    }

    // The action doubles as the failure flag; nothing else records that parsing failed.
    bool failed() const { return line_.action == CommandLine::Action::UsageError; }

    void fail(std::string why)
    {
        // Overwrites any action chosen so far; since parsing stops at the first failure, the first
        // message is the one kept.
        line_.action = CommandLine::Action::UsageError;
        line_.usageError = std::move(why);
    }

    // "--name" or "--name=value".
    void longOption(std::string_view arg)
    {
        const auto equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        // The name is everything before the first '=': "--settings=" has an empty value, which
        // optionValue rejects, while a bare "--settings" takes the next argument.
        const bool hasValue = equals != std::string_view::npos;
        const std::string_view value = hasValue ? arg.substr(equals + 1) : std::string_view{};
        if (name == "--settings") {
            optionValue(name, hasValue, value, "a file name", line_.settingsFile);
            return;
        }
        if (name == "--metrics-dir") {
            optionValue(name, hasValue, value, "a folder name", line_.metricsDir);
            return;
        }
        if (name == "--stop-watches") {
            optionValue(name, hasValue, value, "a folder name", line_.stopFolder);
            return;
        }
        // Names match exactly, with no abbreviations; a flag given twice is simply set again.
        bool* flag = name == "--help"      ? &help_
                     : name == "--version" ? &version_
                     : name == "--check"   ? &check_
                     : name == "--match"   ? &match_
                     : name == "--release" ? &release_
                     : name == "--verbose" ? &line_.verbose
                     : name == "--no-window" ? &line_.noWindow
                     : name == "--repeat"  ? &line_.repeat
                     : name == "--service" ? &service_
                     : name == "--install-service" ? &install_
                     : name == "--uninstall-service" ? &uninstall_
                                           : nullptr;
        // An unknown name is reported before any value, so "--foo=1" says unknown option rather
        // than takes no value.
        if (flag == nullptr)
            fail("unknown option " + quoted(name));
        else if (hasValue)
            fail("option " + quoted(name) + " takes no value");
        else
            *flag = true;
    }

    // "-v", or several bundled ("-vc FILE", "-cFILE").
    void shortOptions(std::string_view arg)
    {
        // Each letter after the '-' is an option of its own, so "-vh" sets verbose and help; 'c'
        // ends the word because it takes a value.
        for (std::size_t at = 1; at < arg.size() && !failed(); ++at) {
            switch (arg[at]) {
            case 'h': help_ = true; break;
            case 'V': version_ = true; break;
            case 'v': line_.verbose = true; break;
            case 'c': {
                const std::string_view rest = arg.substr(at + 1);
                // Everything after 'c' in the same word is the value, so "-cv" names the file "v";
                // only a bare "-c" at the word's end takes the next argument.
                optionValue("-c", !rest.empty(), rest, "a file name", line_.settingsFile);
                return;
            }
            default:
                // The whole word is added only for a bundle: "-vx" gives "unknown option '-x' in
                // '-vx'", while "-x" gives just "unknown option '-x'".
                fail("unknown option " + quoted(std::string("-") + arg[at])
                     + (arg.size() > 2 ? " in " + quoted(arg) : ""));
            }
        }
    }

    // The value given with the option (when `given`), or else the next argument, into
    // `into`; `what` names what a missing value should have been.
    void optionValue(std::string_view option, bool given, std::string_view value, const char* what,
                     std::string& into)
    {
        // The next argument is taken whatever it looks like, so "--settings --verbose" makes
        // "--verbose" the file name.
        if (!given && next_ < args_.size()) {
            value = args_[next_++];
            given = true;
        }
        // An empty value fails whether it came after '=' or as an empty next argument; at the end
        // of the arguments nothing is given, which fails the same way.
        if (!given || value.empty())
            fail("option " + quoted(option) + " needs " + what);
        else
            into = std::string(value);
    }

    // Borrowed from the caller; every value kept is copied into line_, so the returned CommandLine
    // does not refer to the arguments.
    std::span<const std::string_view> args_;
    std::size_t next_ = 0;
    CommandLine line_;
    bool help_ = false;
    bool version_ = false;
    bool check_ = false;
    bool match_ = false;
    bool service_ = false;
    bool install_ = false;
    bool uninstall_ = false;
    bool release_ = false;
};

}  // namespace

CommandLine parseCommandLine(std::span<const std::string_view> args)
{
    return Parser(args).parse();
}

std::string helpText(std::string_view programName)
{
    const std::string name(programName);
    return "Usage: " + name + " [--settings FILE] [--verbose] [--repeat] [--metrics-dir DIR]\n"
           "       " + name + " --check [--settings FILE]\n"
           "       " + name + " --match [--settings FILE]\n"
           "       " + name + " --install-service [--settings FILE] [--metrics-dir DIR]\n"
           "       " + name + " --uninstall-service\n"
           "       " + name + " --release\n"
           "       " + name + " --help | --version\n"
           "Samples the CPU load of every process, counts how often a watched one is above 80 %\n"
           "of one processor, starts the kill command at the limit, logs the kill and ends.\n"
           "\n"
           "  -c, --settings FILE  read FILE instead of the settings file beside the program\n"
           "      --check          print the settings, where each came from, the watch rules\n"
           "                       and every finding about the file; start nothing\n"
           "      --match          list the processes running now that \"check\" or a watch\n"
           "                       rule watches, with the rule and the load over one interval;\n"
           "                       start nothing\n"
           "      --release        give back every process a watch rule lowered and did not\n"
           "                       give back (after a crash, say), one line each; start nothing\n"
           "  -v, --verbose        on standard error: each pass's over-limit lines with the\n"
           "                       hits and the cycles left, and a summary at the end\n"
           "      --no-window      watch without a window even where one could be shown;\n"
           "                       errors go to standard error, never to a box\n"
           "      --repeat         start the next run as soon as one ends, without a window,\n"
           "                       until SIGTERM or SIGINT (exit 0) or an error (exit 1)\n"
           "      --metrics-dir DIR  keep DIR/kelvane.prom, metrics in the Prometheus text\n"
           "                       format, and their counters in DIR/.kelvane.state\n"
           "      --install-service  (Windows) register the service \"Kelvane\", which runs\n"
           "                       the watch as --repeat does from start-up, with FILE and DIR;\n"
           "                       run again, it reconfigures the service (administrators)\n"
           "      --uninstall-service  (Windows) stop the service and remove it\n"
           "      --stop-watches DIR  (Windows, for the installer) stop the service, then end\n"
           "                       every other Kelvane.exe started from the folder DIR\n"
           "      --service        (Windows) the watch as the service; for the service\n"
           "                       manager to start, never by hand\n"
           "  -h, --help           print this help and end\n"
           "  -V, --version        print the version and end\n"
           "\n"
           "Exit status: 0 the run ended without an error report (always 0 with a window);\n"
           "1 an error was reported during the run, the service could not be installed\n"
           "or removed, or --release could not give back a record; 2 no display and\n"
           "\"Abtastrate\" 0; 64 a wrong command line, or --service not started by the\n"
           "service manager; 74 an answer could not be written; 78 --check or --match\n"
           "found something in the settings.\n";
}

std::string versionText()
{
    // KELVANE_VERSION must expand to a string literal, since it is joined to "Kelvane " by literal
    // concatenation.
    return "Kelvane " KELVANE_VERSION;
}

std::string usageErrorText(std::string_view programName, const CommandLine& line)
{
    const std::string name(programName);
    // For the name "kelvane" and the error "unknown option '--x'" this gives "kelvane: unknown
    // option '--x' (see kelvane --help)".
    return name + ": " + line.usageError + " (see " + name + " --help)";
}

}  // namespace kelvane
