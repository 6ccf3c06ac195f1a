// The policy arithmetic: durations, steps and the episode of each judged process.
#include "policy.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "report.h"

namespace kelvane {

namespace {

// The cap on each episode's kept loads: when an eleventh measured load arrives, the oldest is
// erased, so `recentLoads` holds at most ten, oldest first.
constexpr std::size_t kRecentLoads = 10;

// Built by appending: GCC 12 warns falsely about "'" + std::string (its bug 105329).
std::string quoted(std::string_view before, std::string_view text, std::string_view after)
{
    std::string out(before);
    out += '\'';
    out += text;
    out += '\'';
    out += after;
    return out;
}

// Only spaces and tabs are cut, from both ends; text made only of them gives an empty view, and "
// 30s\t" gives "30s".
std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The whole text must be digits. A sign, a trailing character such as in "12x", or a value past
// 2^64-1 (out of range) all give empty.
std::optional<std::uint64_t> wholeNumber(std::string_view text)
{
    std::uint64_t value = 0;
    if (text.empty())
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::string_view stepName(StepKind kind)
{
    switch (kind) {
    case StepKind::Notify:
        return "notify";
    case StepKind::Lower:
        return "lower";
    case StepKind::Kill:
        return "kill";
    }
    // Reached only by a value outside the three enumerators, which reads as "kill".
    return "kill";
}

std::span<const PolicyStep> RulePolicy::ladder() const
{
    // Asked at every sample of a process in an episode: no copy.
    static constexpr PolicyStep kKillAtOnce[] = {{StepKind::Kill, 0}};
    // The array has static storage, so the returned span stays valid after the call. With no steps
    // given, the ladder is one kill at 0 ms, that is, at confirmation.
    return steps.empty() ? std::span<const PolicyStep>(kKillAtOnce) : std::span<const PolicyStep>(steps);
}

std::optional<double> somePressurePercent(std::string_view text)
{
    // The first line that starts with "some " decides. If that line has no " avg10=", the result
    // is empty and later lines are not searched.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.starts_with("some "))
            continue;
        const auto at = line.find(" avg10=");
        if (at == std::string_view::npos)
            return std::nullopt;
        // Skips the seven characters of " avg10=". For "some avg10=12.50 avg60=3.00" the number
        // read is 12.5.
        line.remove_prefix(at + 7);
        double value = 0;
        const auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        // The number must end the line or be followed by a space. NaN fails `!(value >= 0)`, and
        // shares above 100 are refused.
        if (error != std::errc{} || (stop != line.data() + line.size() && *stop != ' ') || !(value >= 0)
            || value > 100)
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::string loadsText(std::span<const std::uint32_t> loads)
{
    std::string text;
    for (const std::uint32_t load : loads) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(load);
    }
    return text;
}

std::string percentText(double percent)
{
    char text[32];
    // Rounds to one decimal: 12.46 gives "12.5".
    std::snprintf(text, sizeof text, "%.1f", percent);
    return text;
}

// Reads leading digits, then a unit. " 5 min " gives 5 × 60,000 = 300,000 ms. A unit without
// digits ("s") and a fraction ("1.5s": the unit would be ".5s") are both empty.
std::optional<std::uint64_t> parseDurationMs(std::string_view text)
{
    text = trimmed(text);
    const auto digits = std::find_if(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; });
    const auto count = static_cast<std::size_t>(digits - text.begin());
    const auto number = wholeNumber(text.substr(0, count));
    if (!number)
        return std::nullopt;
    const std::string_view unit = trimmed(text.substr(count));
    std::uint64_t scale = 0;
    if (unit.empty() || unit == "s")
        scale = 1000;
    else if (unit == "ms")
        scale = 1;
    else if (unit == "m" || unit == "min")
        scale = 60'000;
    else if (unit == "h")
        scale = 3'600'000;
    else if (unit == "d")
        scale = 86'400'000;
    else
        return std::nullopt;
    // Past a year is surely a typing error, and it keeps every sum below overflow.
    if (*number > 366ull * 86'400'000 / scale)
        return std::nullopt;
    // The cap is 366 days in the unit's own scale: "366d" passes, "367d" is refused. So the
    // product stays below about 3.2e10 and can't overflow.
    return *number * scale;
}

// Whole seconds split into h, min and s, leaving out zero parts. 5,400,000 gives "1 h 30 min" and
// 86,400,000 gives "24 h", since there is no day unit. A value that is not whole seconds stays in
// ms: 1500 gives "1500 ms".
std::string durationText(std::uint64_t ms)
{
    if (ms == 0)
        return "0 s";
    if (ms % 1000 != 0)
        return std::to_string(ms) + " ms";
    std::uint64_t seconds = ms / 1000;
    std::string text;
    const auto part = [&text](std::uint64_t value, const char* unit) {
        if (value == 0)
            return;
        if (!text.empty())
            text += ' ';
        text += std::to_string(value) + ' ' + unit;
    };
    part(seconds / 3600, "h");
    part(seconds / 60 % 60, "min");
    part(seconds % 60, "s");
    return text;
}

// Splits on commas. An empty item, from empty text or a trailing comma, is a problem. "notify,
// lower@30s, kill@5m" gives Notify at 0, Lower at 30,000 and Kill at 300,000 ms.
ParsedSteps parseSteps(std::string_view text)
{
    ParsedSteps parsed;
    std::string_view rest = text;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view item = trimmed(rest.substr(0, comma));
        if (item.empty()) {
            parsed.problem = "an empty step";
            break;
        }
        const auto at = item.find('@');
        const std::string_view name = trimmed(item.substr(0, at));
        PolicyStep step;
        if (name == "notify")
            step.kind = StepKind::Notify;
        else if (name == "lower")
            step.kind = StepKind::Lower;
        else if (name == "kill")
            step.kind = StepKind::Kill;
        else {
            parsed.problem = quoted("unknown step ", name, " (known: notify, lower, kill)");
            break;
        }
        // A step without '@' runs at 0 ms after confirmation.
        if (at != std::string_view::npos) {
            const auto after = parseDurationMs(item.substr(at + 1));
            if (!after) {
                parsed.problem = quoted("", item, " has no duration after '@' (such as 30s or 5m)");
                break;
            }
            step.afterMs = *after;
        }
        for (const PolicyStep& earlier : parsed.steps) {
            if (earlier.kind == step.kind) {
                parsed.problem = quoted("step ", name, " is given twice");
                break;
            }
            if (earlier.afterMs > step.afterMs) {
                parsed.problem = quoted("step ", name, " comes before the step written ahead of it");
                break;
            }
            if (earlier.kind == StepKind::Kill) {
                parsed.problem = quoted("step ", name, " comes after the kill");
                break;
            }
        }
        if (!parsed.problem.empty())
            break;
        parsed.steps.push_back(step);
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
    // On any problem the caller gets no steps, never a partial list.
    if (!parsed.problem.empty())
        parsed.steps.clear();
    return parsed;
}

// "3/5" gives (3, 5). Each side is trimmed and must be a whole number from 1 to 10,000.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parseOver(std::string_view text)
{
    text = trimmed(text);
    const auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const auto x = wholeNumber(trimmed(text.substr(0, slash)));
    const auto y = wholeNumber(trimmed(text.substr(slash + 1)));
    if (!x || !y || *x < 1 || *y < 1 || *y > 10'000 || *x > 10'000)
        return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(*x), static_cast<std::uint32_t>(*y)};
}

// With no for= or over=, the rule is judged by hits, and a hit limit below 1 is shown as 1.
std::string timelineText(const RulePolicy& policy, std::int32_t hitLimit)
{
    std::string text = "over " + std::to_string(policy.limitPercent) + " % of one processor ";
    if (policy.forMs)
        text += "for " + durationText(*policy.forMs);
    else if (policy.overCount)
        text += "in " + std::to_string(*policy.overCount) + " of the last " + std::to_string(*policy.overWindow)
                + " measured samples";
    else
        text += "at its " + std::to_string(std::max(hitLimit, 1)) + (hitLimit == 1 ? "st" : "th") + " hit in a run";
    if (policy.minAgeMs > 0)
        text += " (once " + durationText(policy.minAgeMs) + " old)";
    std::uint64_t previous = 0;
    bool first = true;
    for (const PolicyStep& step : policy.ladder()) {
        text += first ? " → " : "; ";
        // The kill says its time from the breach, the others from the step before.
        if (step.afterMs > previous && (first || step.kind == StepKind::Kill))
            text += durationText(step.afterMs) + " after the breach ";
        else if (step.afterMs > previous)
            text += durationText(step.afterMs - previous) + " later ";
        else if (!first)
            text += "then ";
        switch (step.kind) {
        case StepKind::Notify:
            text += "notify";
            if (policy.notifyCommand && !policy.notifyCommand->empty())
                text += quoted(" and start ", escapedText(*policy.notifyCommand), "");
            break;
        case StepKind::Lower:
            text += "lower its priority";
            break;
        case StepKind::Kill:
            text += policy.scopeUnit ? "stop its unit through the service manager" : "kill it";
            // The grace time is named only for a direct kill, not for stopping a unit.
            if (policy.graceMs && !policy.scopeUnit)
                text += ", TERM then KILL after " + durationText(*policy.graceMs);
            break;
        }
        previous = step.afterMs;
        first = false;
    }
    text += "; ends when under " + std::to_string(policy.restoreBelowPercent()) + " % for "
            + durationText(policy.restoreAfter());
    return text;
}

// The first sample of a key creates its episode and stamps `firstSeenMs`. Without a known age, age
// counts from then.
PolicyVerdict PolicyEngine::observe(const RulePolicy& policy, const ProcessKey& key, const PolicySample& sample)
{
    PolicyVerdict verdict;
    auto [found, fresh] = episodes_.try_emplace(key);
    Episode& episode = found->second;
    if (fresh)
        episode.firstSeenMs = sample.nowMs;
    const std::uint64_t age = sample.ageMs.value_or(sample.nowMs - episode.firstSeenMs);
    // A young process returns before its load is recorded, so nothing of it counts.
    if (age < policy.minAgeMs) {
        verdict.tooYoung = true;
        return verdict;
    }
    if (sample.load) {
        episode.loads.push_back(*sample.load);
        if (episode.loads.size() > kRecentLoads)
            episode.loads.erase(episode.loads.begin());
    }
    verdict.recentLoads = episode.loads;
    // A sample that measured nothing neither counts nor breaks the breach; time still passes
    // for the steps of an episode.
    if (!episode.confirmed) {
        if (!sample.load)
            return verdict;
        const bool over = *sample.load > policy.limitPercent;
        bool confirm = false;
        if (policy.forMs) {
            // for=30s with 10 s samples: the third over sample in a row reaches 30,000 ms and
            // confirms. Any sample at or under the limit sets the sum back to 0.
            episode.overMs = over ? episode.overMs + sample.spanMs : 0;
            confirm = episode.overMs >= *policy.forMs;
        } else if (policy.overCount) {
            // A sliding window of over/under flags with Y entries. over=3/5 confirms once any
            // three of the last five measured samples were over.
            episode.recent.push_back(over);
            if (episode.recent.size() > *policy.overWindow)
                episode.recent.erase(episode.recent.begin());
            confirm = static_cast<std::uint32_t>(std::count(episode.recent.begin(), episode.recent.end(), true))
                      >= *policy.overCount;
        } else {
            confirm = over && sample.hitLimitReached;
        }
        if (!confirm)
            return verdict;
        episode.confirmed = true;
        episode.confirmedAtMs = sample.nowMs;
        // Steps are marked afresh at each confirmation. Control then falls through to the ladder,
        // so steps at 0 ms come due on this same sample.
        episode.stepsDone.assign(policy.ladder().size(), false);
        episode.underMs = 0;
        verdict.confirmed = true;
    } else if (sample.load) {
        // Only samples taken after the lowering count, and one sample at or under the limit clears
        // `overSinceLowered` for good.
        if (episode.lowered && sample.nowMs > episode.loweredAtMs) {
            ++episode.samplesLowered;
            episode.overSinceLowered = episode.overSinceLowered && *sample.load > policy.limitPercent;
        }
        // A load strictly below restore_below adds its span; any other measured sample sets the
        // run back to 0.
        if (*sample.load < policy.restoreBelowPercent()) {
            episode.underMs += sample.spanMs;
            if (episode.underMs >= policy.restoreAfter()) {
                verdict.recovered = true;
                verdict.wasLowered = episode.lowered;
                const std::uint64_t firstSeen = episode.firstSeenMs;
                // The reset clears lowered, protectedTold and ineffectiveTold for the next
                // episode. `firstSeenMs` is kept, so the process's age still counts from when it
                // was first seen.
                episode = Episode{};
                episode.firstSeenMs = firstSeen;
                return verdict;
            }
        } else {
            episode.underMs = 0;
        }
    }
    // With restore_after 60 s, the wait is min(60 s, 10 s) = 10 s. The process also needs at least
    // three samples since the lowering, each over the limit, and is reported once per episode.
    verdict.stillOverLowered = episode.lowered && !episode.ineffectiveTold && episode.overSinceLowered
                               && episode.samplesLowered >= kIneffectiveSamples
                               && sample.nowMs - episode.loweredAtMs
                                      >= std::min(policy.restoreAfter(), kIneffectiveAfterMs);
    const std::span<const PolicyStep> ladder = policy.ladder();
    // Keeps `stepsDone` as long as the ladder in force, even if the policy passed in differs from
    // the one at confirmation.
    episode.stepsDone.resize(ladder.size(), false);
    for (std::size_t index = 0; index < ladder.size(); ++index) {
        // Each step is due once, timed from confirmation. Several can come due in one sample, and
        // they are returned in ladder order.
        if (!episode.stepsDone[index] && sample.nowMs - episode.confirmedAtMs >= ladder[index].afterMs) {
            episode.stepsDone[index] = true;
            verdict.due.push_back(ladder[index].kind);
        }
    }
    return verdict;
}

// An unknown key is ignored. The counters restart so that ineffectiveness is judged only on
// samples after `atMs`.
void PolicyEngine::markLowered(const ProcessKey& key, std::uint64_t atMs)
{
    const auto found = episodes_.find(key);
    if (found == episodes_.end())
        return;
    Episode& episode = found->second;
    episode.lowered = true;
    episode.loweredAtMs = atMs;
    episode.samplesLowered = 0;
    episode.overSinceLowered = true;
}

// True once per episode, false for an unknown key. A recovery resets the flag.
bool PolicyEngine::firstProtected(const ProcessKey& key)
{
    const auto found = episodes_.find(key);
    if (found == episodes_.end() || found->second.protectedTold)
        return false;
    found->second.protectedTold = true;
    return true;
}

void PolicyEngine::ineffectiveTold(const ProcessKey& key)
{
    const auto found = episodes_.find(key);
    if (found != episodes_.end())
        found->second.ineffectiveTold = true;
}

std::vector<ProcessKey> PolicyEngine::keepOnly(const std::vector<ProcessKey>& alive)
{
    std::vector<ProcessKey> goneLowered;
    for (auto it = episodes_.begin(); it != episodes_.end();) {
        // `binary_search` needs `alive` sorted in ProcessKey order: pid, then start time.
        if (std::binary_search(alive.begin(), alive.end(), it->first)) {
            ++it;
            continue;
        }
        if (it->second.lowered)
            goneLowered.push_back(it->first);
        it = episodes_.erase(it);
    }
    return goneLowered;
}

// Clears only the lowered flag and keeps each episode with its other state.
std::vector<ProcessKey> PolicyEngine::takeLowered()
{
    std::vector<ProcessKey> lowered;
    for (auto& [key, episode] : episodes_) {
        if (episode.lowered) {
            lowered.push_back(key);
            episode.lowered = false;
        }
    }
    return lowered;
}

std::size_t PolicyEngine::loweredCount() const
{
    return static_cast<std::size_t>(
        std::count_if(episodes_.begin(), episodes_.end(), [](const auto& entry) { return entry.second.lowered; }));
}

bool PolicyEngine::inEpisode(const ProcessKey& key) const
{
    const auto found = episodes_.find(key);
    return found != episodes_.end() && found->second.confirmed;
}

}  // namespace kelvane
