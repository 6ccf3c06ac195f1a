// One line's verdict: a rule names the process exactly and comes first; "check" watches the rest.
#include "judge.h"

#include <limits>

#include "verdict.h"

namespace kelvane {

LineVerdict judgeLine(std::string_view name, TCPULOAD* row, JudgeState& state)
{
    LineVerdict verdict;
    const std::int32_t rule = row != nullptr ? row->Rule : -1;
    const bool byRule = rule >= 0 && static_cast<std::size_t>(rule) < state.rules.size();
    verdict.rule = byRule ? rule : -1;
    if (byRule && state.rules[static_cast<std::size_t>(rule)].policy.given) {
        verdict.byPolicy = true;
        return verdict;
    }
    verdict.watched = byRule || isWatched(name, state.watchNames);
    // Deliberate: a process judged by its own hits can't be pushed to the limit by the hits of
    // another process, of another user, that happens to be watched too.
    verdict.ownCount = row != nullptr && (byRule || state.perProcessHits);
    std::int32_t& count = verdict.ownCount ? row->Hits : state.sharedHits;
    verdict.hits = count;
    if (!verdict.watched)
        return verdict;
    if (count < std::numeric_limits<std::int32_t>::max())
        ++count;
    verdict.hits = count;
    verdict.limitReached = count >= state.hitLimit;
    return verdict;
}

}  // namespace kelvane
