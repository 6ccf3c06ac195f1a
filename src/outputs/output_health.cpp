// The failures of the outputs, counted in one place for the whole process.
#include "outputs/output_health.h"

#include <set>

#include "report.h"

namespace kelvane::outputs {

namespace {

std::map<std::string, std::uint64_t, std::less<>> counts;
std::set<std::string, std::less<>> failing;

}  // namespace

void outputFailed(std::string_view output, std::string_view what, std::string_view problem)
{
    auto count = counts.find(output);
    if (count == counts.end())
        count = counts.emplace(std::string(output), 0).first;
    ++count->second;
    if (failing.emplace(output).second) {
        // A warning, never an error: an output that fails must not end a repeating watch.
        std::string text(what);
        text += ": ";
        text += problem;
        text += "; the watch goes on and tries again at the next write";
        report(text, platform::Priority::Warning);
    }
}

void outputWorked(std::string_view output, std::string_view what)
{
    const auto streak = failing.find(output);
    if (streak == failing.end())
        return;
    failing.erase(streak);
    std::string text(what);
    text += ": written again";
    report(text, platform::Priority::Warning);
}

bool outputFailing(std::string_view output)
{
    return failing.find(output) != failing.end();
}

const std::map<std::string, std::uint64_t, std::less<>>& outputErrorCounts()
{
    return counts;
}

void resetOutputHealth()
{
    counts.clear();
    failing.clear();
}

}  // namespace kelvane::outputs
