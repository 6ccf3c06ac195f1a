// What both kill commands read from their command line and environment: whole numbers, the
// grace time and the arguments. Plain text, no OS header.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "report.h"

namespace kelvane::kill {

// Exit codes of both kill commands.
constexpr int kAllEnded = 0;
constexpr int kSurvived = 1;   // a target is still running or could not be ended
constexpr int kUsage = 2;      // nothing was ended
constexpr int kNoneFound = 3;

// The grace time between the gentle request and the forced end, in seconds.
constexpr double kDefaultGraceSeconds = 5;
// The longest grace time either kill command accepts, in seconds (a day).
constexpr double kMaxGraceSeconds = 86400;

// A rule's grace time of `ms` milliseconds as KELVANE_KILL_GRACE says it to a kill command:
// seconds with the milliseconds, "2.500".
inline std::string graceText(std::uint64_t ms)
{
    const std::string millis = std::to_string(ms % 1000);
    std::string text = std::to_string(ms / 1000);
    return text.append(".").append(3 - millis.size(), '0').append(millis);
}

// A descriptor number, a pid or a time: digits only, nothing else.
template <typename Number>
bool parseWhole(std::string_view text, Number& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size();
}

// Decimal seconds such as "5", "0.5" or "10.25"; no sign, no exponent, at most a day.
inline bool parseGrace(std::string_view text, double& graceSeconds)
{
    const auto dot = text.find('.');
    unsigned whole = 0;
    if (!parseWhole(text.substr(0, dot), whole))
        return false;
    double value = whole;
    if (dot != std::string_view::npos) {
        const std::string_view fraction = text.substr(dot + 1);
        double scale = 0.1;
        if (fraction.empty())
            return false;
        for (const char c : fraction) {
            if (c < '0' || c > '9')
                return false;
            value += (c - '0') * scale;
            scale /= 10;
        }
    }
    if (value > kMaxGraceSeconds)
        return false;
    graceSeconds = value;
    return true;
}

// The grace time KELVANE_KILL_GRACE sets (`text`; null or empty: `fallback`). A value that
// can't be read is `fallback` too, and `warning` says so: a grace time set for a whole
// machine must not keep the judged process alive.
inline double graceFromEnvironment(const char* text, double fallback, std::string& warning)
{
    double graceSeconds = fallback;
    if (text != nullptr && *text != '\0' && !parseGrace(text, graceSeconds)) {
        graceSeconds = fallback;
        warning = "KELVANE_KILL_GRACE is '" + escapedText(text) + "', not a number of seconds from 0 to 86400";
    }
    return graceSeconds;
}

// What a kill command's arguments ask for.
struct Request {
    enum class Kind { End, Help, UsageError };
    Kind kind = Kind::End;
    std::string name;        // End: the one process name
    std::string usageError;  // UsageError: what is wrong, one line without "nothing ended"
    bool seeHelp = false;    // UsageError: --help would show the right use
};

// The arguments after the program's name; --grace sets `graceSeconds`. Started by Kelvane
// (`fromKelvane`), one argument is always the name, even one that begins with "-".
inline Request parseArguments(const std::vector<std::string>& args, bool fromKelvane, double& graceSeconds)
{
    Request request;
    const auto usage = [&request](std::string what, bool seeHelp) {
        request.kind = Request::Kind::UsageError;
        request.usageError = std::move(what);
        request.seeHelp = seeHelp;
        return request;
    };
    std::vector<std::string> names;
    if (fromKelvane && args.size() == 1) {
        names.push_back(args[0]);
    } else {
        bool optionsEnded = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (optionsEnded || arg.empty() || arg[0] != '-') {
                names.push_back(arg);
            } else if (arg == "--") {
                optionsEnded = true;
            } else if (arg == "--help" || arg == "-h") {
                request.kind = Request::Kind::Help;
                return request;
            } else if (arg == "--grace" || arg.starts_with("--grace=")) {
                const bool joined = arg.size() > 7;
                if (!joined && i + 1 >= args.size())
                    return usage("--grace needs a number of seconds", false);
                const std::string value = joined ? arg.substr(8) : args[++i];
                if (!parseGrace(value, graceSeconds))
                    return usage("--grace '" + escapedText(value) + "' is not a number of seconds from 0 to 86400",
                                 false);
            } else {
                return usage("unknown option '" + escapedText(arg) + "' (put -- before a name that begins with -)",
                             true);
            }
        }
    }
    if (names.empty())
        return usage("no process name given", true);
    if (names.size() > 1)
        return usage("one process name only", true);
    if (names[0].empty())
        return usage("the process name is empty", false);
    request.name = names[0];
    return request;
}

}  // namespace kelvane::kill
