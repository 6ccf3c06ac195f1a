// What became of each kill of a repeating watch: the process a kill command was started for is
// held from before the command starts, and looked at without waiting at each tick until it has
// ended or outlived the kill's grace time and a margin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"

namespace kelvane {

class KillResults {
public:
    // Holds a process for watching (platform::watchKill, or a test's fake).
    using Hold = std::function<std::unique_ptr<platform::WatchedKill>(const platform::KillTarget&)>;

    // A process that still runs this long after its grace time is taken for a survivor; and
    // never sooner than two intervals after it, so that a tick or two of delay is no survivor.
    static constexpr std::uint64_t kMarginMs = 5000;

    // `defaultGraceMs`: the kill command's own grace time, for a kill whose rule sets none.
    KillResults(Hold hold, std::uint64_t defaultGraceMs);

    // One kill whose result is known.
    struct Result {
        enum class Kind { Ended, Survived };
        Kind kind = Kind::Ended;
        platform::KillTarget target;  // its descriptor is not kept: -1
        platform::ProcessFacts facts;  // as read for the kill (none when no one listened)
        std::string name;
        std::string command;
        std::int32_t hitCount = 0;
        std::uint64_t deadlineMs = 0;  // how long after the start it had to end
    };

    // Holds `target` before its kill command starts; null when it can't be held (that kill
    // then gets no result).
    std::unique_ptr<platform::WatchedKill> hold(const platform::KillTarget& target) const;
    // The kill command for `target` (`facts`, as read for the kill), held as `held`, started at `nowMs` (any monotonic clock in
    // milliseconds, the one check() is given) in a watch that ticks every `intervalMs`.
    void started(std::unique_ptr<platform::WatchedKill> held, const platform::KillTarget& target,
                 platform::ProcessFacts facts, std::string name, std::string command, std::int32_t hitCount, std::uint64_t nowMs,
                 std::uint32_t intervalMs);
    // The results known at `nowMs`, in the order of the kills, each told once: a process that
    // has ended, or one that still runs past its deadline. The others stay held.
    std::vector<Result> check(std::uint64_t nowMs);
    // Kills whose result is not known yet.
    std::size_t pending() const { return pending_.size(); }

private:
    struct Pending {
        std::unique_ptr<platform::WatchedKill> held;
        Result result;
        std::uint64_t dueMs = 0;
    };
    Hold hold_;
    std::uint64_t defaultGraceMs_;
    std::vector<Pending> pending_;
};

}  // namespace kelvane
