// The processes a run would watch now: the same table, rules and check text as a run.
#include "match.h"

#include <algorithm>

#include "report.h"
#include "sampling.h"
#include "verdict.h"

namespace kelvane {

// Lists the table, assigns each row its rule, then waits one interval before the sample pass, so
// that each row's load is measured over `intervalMs`. Rows are then filtered in table order, so
// the answer keeps the listing's order.
std::vector<MatchedProcess> matchedProcesses(platform::ProcessSource& source,
                                             const std::string& watchNames,
                                             const std::vector<WatchRule>& rules,
                                             std::uint32_t ownPid, std::uint32_t intervalMs,
                                             const std::function<void(std::uint32_t)>& wait,
                                             bool ignoreCase)
{
    TCPULOADS table = buildTable(source);
    assignRules(table, source, rules, ignoreCase);
    wait(intervalMs);
    SamplingScratch scratch;
    samplePass(table, source, scratch, intervalMs);

    std::vector<MatchedProcess> matched;
    // Only the owner is asked of the process facts, so each kept row costs one lookup and no more.
    platform::FactNeeds userOnly;
    userOnly.user = true;
    for (std::size_t index = 0; index < table.size(); ++index) {
        const TCPULOAD& row = table[index];
        // The check `ownPid != 0` keeps a row whose pid is 0 from being skipped when no own pid
        // was given.
        if (ownPid != 0 && row.PID == ownPid)
            continue;
        // A rule index counts only when it is within `rules`; a negative or out-of-range index
        // leaves the row to the check text.
        const bool byRule = row.Rule >= 0 && static_cast<std::size_t>(row.Rule) < rules.size();
        // The name as the verdict pass reads it back from the list: trimmed.
        const bool byCheck = !byRule && isWatched(trimControls(row.ExeName), watchNames);
        const std::uint32_t load = loadPercent(row, intervalMs);
        // A near miss: on the run's list, but nothing would count its hits.
        if (!byRule && !byCheck && !isOverLimit(load))
            continue;
        MatchedProcess process;
        process.pid = row.PID;
        process.name = row.ExeName;
        if (byRule)
            process.watcher = std::string(kRuleSectionPrefix) + rules[static_cast<std::size_t>(row.Rule)].label;
        else if (byCheck)
            process.watcher = "check";
        process.load = load;
        const platform::ProcessFacts facts = source.processFacts(index, userOnly);
        process.user = facts.userName ? *facts.userName : facts.userId ? *facts.userId : "?";
        matched.push_back(std::move(process));
    }
    return matched;
}

namespace {

// Pads to `width`, then adds one separating space: "PID" at width 8 becomes 9 characters. Longer
// text is not cut, so the columns after it shift.
std::string padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text + " ";
}

}  // namespace

std::string matchReport(const std::vector<MatchedProcess>& processes, std::uint32_t intervalMs)
{
    if (processes.empty())
        return "No running process is watched.\n";
    // Rows with an empty watcher are near misses; when every row is one, the heading says nothing
    // is watched.
    const bool anyWatched = std::any_of(processes.begin(), processes.end(),
                                        [](const MatchedProcess& process) { return !process.watcher.empty(); });
    std::string text = anyWatched ? "Watched now" : "No running process is watched; over the limit now";
    text += ", load over " + std::to_string(intervalMs) + " ms:\n";
    text += padded("PID", 8) + padded("USER", 12) + padded("LOAD", 6) + padded("WATCHED BY", 20) + "NAME\n";
    for (const MatchedProcess& process : processes) {
        // The name goes last and unpadded, so a long name does not push any column.
        text += padded(std::to_string(process.pid), 8) + padded(escapedText(process.user), 12)
                + padded(std::to_string(static_cast<std::int32_t>(process.load)) + " %", 6)
                + padded(process.watcher.empty() ? "not watched" : escapedText(process.watcher), 20)
                + escapedText(process.name) + "\n";
    }
    return text;
}

}  // namespace kelvane
