// One place for the prefix of Kelvane's lines and for making outside text safe to show.
#include "report.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

namespace {

// Every report comes from the thread that runs the watch.
std::vector<ReportSink*> sinks;
std::size_t errors = 0;
std::vector<std::string> held;

// The one way a report goes: to the sinks after `after` (null: all) in order until one takes
// it, else standard error; an error is counted when `counted`.
void deliver(std::string_view text, platform::Priority priority, ReportKind kind, bool counted,
             const ReportSink* after)
{
    if (counted && priority == platform::Priority::Error)
        ++errors;
    // A copy: a sink may add or remove sinks while it takes a report.
    const std::vector<ReportSink*> offered = sinks;
    auto sink = offered.begin();
    if (after != nullptr) {
        while (sink != offered.end() && *sink != after)
            ++sink;
        if (sink != offered.end())
            ++sink;
    }
    for (; sink != offered.end(); ++sink)
        if ((*sink)->take(text, priority, kind))
            return;
    std::string line(kAppTitle);
    line += ": ";
    line += text;
    if ((priority == platform::Priority::Error || priority == platform::Priority::Warning)
        && held.size() < kMaxHeldReports)
        held.push_back(line);
    platform::writeToStderr(line, priority);
}

}  // namespace

void addReportSink(ReportSink& sink)
{
    removeReportSink(sink);
    sinks.push_back(&sink);
}

void removeReportSink(ReportSink& sink)
{
    std::erase(sinks, &sink);
}

std::size_t errorReportCount()
{
    return errors;
}

std::vector<std::string> takeHeldReports()
{
    return std::exchange(held, {});
}

void report(std::string_view text, platform::Priority priority, ReportKind kind)
{
    deliver(text, priority, kind, true, nullptr);
}

void reportWorkedAround(std::string_view text, platform::Priority priority)
{
    deliver(text, priority, ReportKind::Plain, false, nullptr);
}

void reportUndelivered(const ReportSink& from, std::string_view text, platform::Priority priority)
{
    deliver(text, priority, ReportKind::Plain, false, &from);
}

namespace {

std::string escaped(std::string_view text, bool backslashes)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            escaped += code;
        } else if (c == '\\' && backslashes) {
            escaped += "\\\\";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::string escapedText(std::string_view text)
{
    return escaped(text, true);
}

std::string escapedControls(std::string_view text)
{
    return escaped(text, false);
}

}  // namespace kelvane
