// What a watch rule does beyond counting hits: its own load limit, a breach judged over time
// (every measured sample over a span, or X of the last Y), an age below which a process is let
// be, a ladder of steps after the breach (tell, lower the priority, kill) and when an episode
// is over. Plain arithmetic over samples and times; acting on a verdict is the caller's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The load limit of the watch, in % of one processor: a process is over it above this value.
constexpr std::uint32_t kDefaultLimitPercent = 80;

enum class StepKind { Notify, Lower, Kill };

// The word a settings file uses for `kind` ("notify", "lower", "kill").
std::string_view stepName(StepKind kind);

struct PolicyStep {
    StepKind kind = StepKind::Kill;
    std::uint64_t afterMs = 0;  // after the breach was confirmed
};

struct RulePolicy {
    std::uint32_t limitPercent = kDefaultLimitPercent;
    std::optional<std::uint64_t> forMs;            // for=: over the limit this long
    std::optional<std::uint32_t> overCount;        // over=X/Y: X ...
    std::optional<std::uint32_t> overWindow;       // ... of the last Y measured samples
    std::uint64_t minAgeMs = 0;                    // min_age=
    std::vector<PolicyStep> steps;                 // steps=; none given: kill at once
    std::optional<std::uint64_t> graceMs;          // grace=: the kill helper's TERM-to-KILL time
    std::optional<std::uint32_t> restoreBelow;     // restore_below=, % (default: the limit)
    std::optional<std::uint64_t> restoreAfterMs;   // restore_after= (default: 10 s)
    bool scopeUnit = false;                        // scope=unit
    std::optional<std::string> notifyCommand;      // notify_command=: started at the notify step
    // Whether any key beyond the match keys was given: without one, a rule's process is
    // judged exactly as the over-limit list and the hit limit always judged it.
    bool given = false;

    // Whether the breach is judged over time (for= or over=) rather than by hits.
    bool sustained() const { return forMs.has_value() || overCount.has_value(); }
    // The steps in force: those given, else one kill at once.
    std::span<const PolicyStep> ladder() const;
    std::uint32_t restoreBelowPercent() const { return restoreBelow.value_or(limitPercent); }
    std::uint64_t restoreAfter() const { return restoreAfterMs.value_or(10'000); }
};

// Some work waits for a processor more than this share of the time (% of the last seconds): a
// lowered process still over its limit then takes time that others want.
constexpr double kWaitingPercent = 10.0;
// A lowered process is judged ineffective after this many measured samples since its lowering,
// every one of them over the limit, over at least restore_after (at most this long).
constexpr std::uint32_t kIneffectiveSamples = 3;
constexpr std::uint64_t kIneffectiveAfterMs = 10'000;

// "93 97 100": a policy's recent loads, oldest first.
std::string loadsText(std::span<const std::uint32_t> loads);

// The "some avg10=" share of a pressure file's text ("some avg10=12.50 avg60=... total=...",
// then a "full" line), in %; empty when the text has none that reads as a number.
std::optional<double> somePressurePercent(std::string_view text);
// A share in % with one decimal, "12.5", as the trace and the journal say it.
std::string percentText(double percent);

// "30s", "5m", "2h", "250ms", "1d"; a bare number is seconds. Empty for anything else.
std::optional<std::uint64_t> parseDurationMs(std::string_view text);
// "30 s", "5 min", "1 h 30 min", "250 ms": a duration as --check and the journal say it.
std::string durationText(std::uint64_t ms);
// "notify, lower@30s, kill@5m": the steps in the order written, or why not (empty steps).
struct ParsedSteps {
    std::vector<PolicyStep> steps;
    std::string problem;  // empty: read
};
ParsedSteps parseSteps(std::string_view text);
// "3/5": X and Y, both at least 1; empty for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parseOver(std::string_view text);

// The rule's timeline in words, for --check: "over 80 % of one processor for 30 s → notify;
// 30 s later lower its priority; 5 min after the breach kill it, TERM then KILL after 10 s;
// ends when under 40 % for 1 min". `hitLimit` is the run's, for a rule judged by hits.
std::string timelineText(const RulePolicy& policy, std::int32_t hitLimit);

// A process as the policy knows it: its pid and when it started, so that state never passes
// to a newer process that was given the same pid.
struct ProcessKey {
    std::uint32_t pid = 0;
    std::uint64_t startTime = 0;
    auto operator<=>(const ProcessKey&) const = default;
};

// One sample of one process as the policy sees it.
struct PolicySample {
    std::uint64_t nowMs = 0;               // when it was taken (a monotonic clock)
    std::uint64_t spanMs = 0;              // the time it measured
    std::optional<std::uint32_t> load;     // empty: it measured nothing
    std::optional<std::uint64_t> ageMs;    // the process's age, where known
    bool hitLimitReached = false;          // by hits: its hits reached the limit with this sample
};

// What the policy says after a sample.
struct PolicyVerdict {
    bool tooYoung = false;      // younger than min_age: not judged
    bool confirmed = false;     // the breach was confirmed with this sample
    bool recovered = false;     // the episode ended with this sample
    bool wasLowered = false;    // ... and its process had been lowered
    std::vector<StepKind> due;  // steps to take now, in order
    // Lowered, and every measured sample since was over the limit for long enough: the lowering
    // did not help (if work waits for a processor, which the caller judges; see ineffectiveTold).
    bool stillOverLowered = false;
    std::vector<std::uint32_t> recentLoads;  // the last measured loads, oldest first
};

// The state of every judged process, kept across runs of a repeating watch.
class PolicyEngine {
public:
    PolicyVerdict observe(const RulePolicy& policy, const ProcessKey& key, const PolicySample& sample);
    // The caller lowered `key`'s process at `atMs` (so a recovery must give its priority back).
    void markLowered(const ProcessKey& key, std::uint64_t atMs = 0);
    // Whether a step held back from `key`'s protected process is the first of its episode
    // (the only one told); notes that it was.
    bool firstProtected(const ProcessKey& key);
    // The caller told that lowering `key`'s process did not help: not again in this episode.
    void ineffectiveTold(const ProcessKey& key);
    // Forgets every process not in `alive` (ascending); returns those forgotten while lowered.
    std::vector<ProcessKey> keepOnly(const std::vector<ProcessKey>& alive);
    // Every process lowered now, and forgets that they were (a run's end without a repeat).
    std::vector<ProcessKey> takeLowered();
    std::size_t loweredCount() const;
    bool inEpisode(const ProcessKey& key) const;

private:
    struct Episode {
        std::uint64_t firstSeenMs = 0;
        std::uint64_t overMs = 0;           // measured time over the limit, in a row
        std::vector<bool> recent;           // over=: the last measured samples, oldest first
        bool confirmed = false;
        std::uint64_t confirmedAtMs = 0;
        std::vector<bool> stepsDone;
        std::uint64_t underMs = 0;          // measured time under restore_below, in a row
        bool lowered = false;
        std::vector<std::uint32_t> loads;   // the last measured loads
        bool protectedTold = false;
        std::uint64_t loweredAtMs = 0;
        std::uint32_t samplesLowered = 0;   // measured samples since the lowering
        bool overSinceLowered = true;       // ... each of them over the limit
        bool ineffectiveTold = false;
    };
    std::map<ProcessKey, Episode> episodes_;
};

}  // namespace kelvane
