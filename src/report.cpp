// One place for the prefix of Kelvane's lines and for making outside text safe to show.
#include "report.h"

#include <cstdio>
#include <string>

namespace kelvane {

namespace {

ReportSink* reportSink = nullptr;
std::size_t sunkErrors = 0;
std::size_t workedAround = 0;  // errors among the above reported as worked around

}  // namespace

void setReportSink(ReportSink* sink)
{
    reportSink = sink;
}

std::size_t errorReportCount()
{
    return platform::errorReports() + sunkErrors - workedAround;
}

void reportWorkedAround(std::string_view text, platform::Priority priority)
{
    const std::size_t before = platform::errorReports() + sunkErrors;
    report(text, priority);
    workedAround += platform::errorReports() + sunkErrors - before;
}

void report(std::string_view text, platform::Priority priority, ReportKind kind)
{
    if (reportSink != nullptr && reportSink->take(text, priority, kind)) {
        if (priority == platform::Priority::Error)
            ++sunkErrors;
        return;
    }
    reportLine(text, priority);
}

void reportLine(std::string_view text, platform::Priority priority)
{
    std::string line(kAppTitle);
    line += ": ";
    line += text;
    platform::reportToStderr(line, priority);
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
