/*
 * Tracks each held kill until its outcome is known. hold() must be called before the kill command
 * starts, and the handle it returns is passed to started(), which turns it into a pending entry
 * with a due time. check() is then called at each tick with the same clock: it removes every entry
 * whose process has ended or whose due time has passed, and returns those results in the order the
 * kills were started.
 */
#include "kill_results.h"

#include <algorithm>

namespace kelvane {

KillResults::KillResults(Hold hold, std::uint64_t defaultGraceMs)
    : hold_(std::move(hold)), defaultGraceMs_(defaultGraceMs)
{
}

std::unique_ptr<platform::WatchedKill> KillResults::hold(const platform::KillTarget& target) const
{
    // With no hold function, or for pid 0, the result is null, and such a kill is never tracked.
    if (!hold_ || target.pid == 0)
        return nullptr;
    return hold_(target);
}

void KillResults::started(std::unique_ptr<platform::WatchedKill> held, const platform::KillTarget& target,
                          platform::ProcessFacts facts, std::string name, std::string command, std::int32_t hitCount, std::uint64_t nowMs,
                          std::uint32_t intervalMs)
{
    // A kill whose process could not be held is dropped here, so it never yields a result.
    if (!held)
        return;
    Pending pending;
    pending.held = std::move(held);
    pending.result.target = target;
    pending.result.target.processDescriptor = -1;  // the listing's, gone with it
    pending.result.facts = std::move(facts);
    pending.result.name = std::move(name);
    pending.result.command = std::move(command);
    pending.result.hitCount = hitCount;
    // The margin is the larger of 5000 ms and two intervals. With intervalMs 4000 the margin is
    // 8000, so a grace time of 2000 ms gives a deadline of 10000 ms after nowMs. With intervalMs
    // 1000 the margin stays at 5000.
    const std::uint64_t margin = std::max<std::uint64_t>(kMarginMs, std::uint64_t{intervalMs} * 2);
    pending.result.deadlineMs = target.graceMs.value_or(defaultGraceMs_) + margin;
    pending.dueMs = nowMs + pending.result.deadlineMs;
    pending_.push_back(std::move(pending));
}

std::vector<KillResults::Result> KillResults::check(std::uint64_t nowMs)
{
    std::vector<Result> known;
    // erase_if walks the entries in order and removes each one only after its result has been
    // moved out, so each result is told once and in kill order. ended() is asked first, so a
    // process found ended at or after its due time still counts as Ended.
    std::erase_if(pending_, [&](Pending& pending) {
        if (pending.held->ended())
            pending.result.kind = Result::Kind::Ended;
        else if (nowMs >= pending.dueMs)
            pending.result.kind = Result::Kind::Survived;
        else
            return false;
        known.push_back(std::move(pending.result));
        return true;
    });
    return known;
}

}  // namespace kelvane
