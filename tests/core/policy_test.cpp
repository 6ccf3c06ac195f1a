// The policy of a watch rule over a scripted clock: when a breach is confirmed, which steps
// fall due when, when an episode ends, and the words --check uses for it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "policy.h"

namespace kelvane {
namespace {

// One sample a second: 'H' over the limit (95 %), 'l' under it (10 %), '.' measured nothing.
struct Script {
    const char* name;
    RulePolicy policy;
    const char* samples;
    // The sample (1-based) at which the breach is confirmed; 0: never.
    int confirmedAt;
};

RulePolicy forSeconds(std::uint64_t seconds)
{
    RulePolicy policy;
    policy.forMs = seconds * 1000;
    policy.given = true;
    return policy;
}

RulePolicy over(std::uint32_t x, std::uint32_t y)
{
    RulePolicy policy;
    policy.overCount = x;
    policy.overWindow = y;
    policy.given = true;
    return policy;
}

std::optional<std::uint32_t> loadOf(char c)
{
    if (c == 'H')
        return 95;
    if (c == 'l')
        return 10;
    return std::nullopt;
}

class PolicyConfirmation : public ::testing::TestWithParam<Script> {};

TEST_P(PolicyConfirmation, ConfirmsAtTheScriptedSample)
{
    PolicyEngine engine;
    const ProcessKey key{42, 1000};
    int confirmedAt = 0;
    const std::string samples = GetParam().samples;
    for (std::size_t index = 0; index < samples.size(); ++index) {
        PolicySample sample;
        sample.nowMs = (index + 1) * 1000;
        sample.spanMs = 1000;
        sample.load = loadOf(samples[index]);
        sample.ageMs = 3'600'000;
        const PolicyVerdict verdict = engine.observe(GetParam().policy, key, sample);
        if (verdict.confirmed) {
            EXPECT_EQ(confirmedAt, 0) << "confirmed twice in one episode";
            confirmedAt = static_cast<int>(index + 1);
        }
    }
    EXPECT_EQ(confirmedAt, GetParam().confirmedAt);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, PolicyConfirmation,
    ::testing::Values(
        Script{"For3sInARow", forSeconds(3), "lHHH", 4},
        Script{"For3sBrokenByAMeasuredLowSample", forSeconds(3), "HHlHH", 0},
        // Samples that measured nothing neither count nor break the span.
        Script{"For3sAcrossAGapOfUnmeasuredSamples", forSeconds(3), "HH...H", 6},
        Script{"Over3of5WithHitsAndMisses", over(3, 5), "HlHlH", 5},
        Script{"Over3of5OldHitsFallOut", over(3, 5), "HHlllH", 0},
        Script{"Over3of5UnmeasuredSamplesDoNotFillTheWindow", over(3, 5), "H.l.H.l..H", 10},
        Script{"Over1of1IsTheFirstHit", over(1, 1), "lllH", 4}),
    [](const auto& info) { return std::string(info.param.name); });

PolicySample at(std::uint64_t seconds, std::optional<std::uint32_t> load, std::uint64_t ageMs = 3'600'000)
{
    PolicySample sample;
    sample.nowMs = seconds * 1000;
    sample.spanMs = 1000;
    sample.load = load;
    sample.ageMs = ageMs;
    return sample;
}

// notify at once, lower 30 s after the breach, kill at 5 min: each step once, in its time,
// whatever the load does meanwhile; an unmeasured stretch does not hold the steps back.
TEST(Policy, StepsFallDueOnceEachInTheirTime)
{
    RulePolicy policy = forSeconds(2);
    policy.steps = parseSteps("notify, lower@30s, kill@5m").steps;
    ASSERT_EQ(policy.steps.size(), 3u);
    PolicyEngine engine;
    const ProcessKey key{7, 1};
    std::vector<std::pair<std::uint64_t, StepKind>> taken;
    for (std::uint64_t second = 1; second <= 400; ++second) {
        const bool measured = second < 100 || second > 200;
        const auto verdict = engine.observe(policy, key, at(second, measured ? std::optional<std::uint32_t>(95) : std::nullopt));
        for (const StepKind kind : verdict.due)
            taken.emplace_back(second, kind);
    }
    const std::vector<std::pair<std::uint64_t, StepKind>> expected = {
        {2, StepKind::Notify}, {32, StepKind::Lower}, {302, StepKind::Kill}};
    EXPECT_EQ(taken, expected);
}

// Breach, steps, recovery, breach again: the second episode takes its steps again (a peer's
// action that fires once and never again until the state went OK first is the fault here),
// and a recovery says whether the priority must be given back.
TEST(Policy, ARecoveredEpisodeEndsAndANewBreachStartsAFreshLadder)
{
    RulePolicy policy = forSeconds(2);
    policy.steps = parseSteps("notify, lower@2s").steps;
    policy.restoreBelow = 40;
    policy.restoreAfterMs = 3000;
    PolicyEngine engine;
    const ProcessKey key{7, 1};
    std::vector<std::string> events;
    const std::string loads = "HHHHHlHlllHHHHH";
    for (std::size_t index = 0; index < loads.size(); ++index) {
        const auto verdict = engine.observe(policy, key, at(index + 1, loadOf(loads[index])));
        if (verdict.confirmed)
            events.push_back("confirmed@" + std::to_string(index + 1));
        for (const StepKind kind : verdict.due) {
            events.push_back(std::string(stepName(kind)) + "@" + std::to_string(index + 1));
            if (kind == StepKind::Lower)
                engine.markLowered(key);
        }
        if (verdict.recovered)
            events.push_back(std::string(verdict.wasLowered ? "recovered-lowered@" : "recovered@")
                             + std::to_string(index + 1));
    }
    const std::vector<std::string> expected = {"confirmed@2", "notify@2", "lower@4",  "recovered-lowered@10",
                                               "confirmed@12", "notify@12", "lower@14"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(engine.loweredCount(), 1u);
}

// Whether lowering helped: lowered at the breach (second 1), judged once every measured sample
// since was over the limit, for restore_after (at most 10 s) and at least three samples. 'H' is
// 95 %, 'E' exactly the limit (not over it), 'l' 10 %, '.' measured nothing.
TEST(Policy, ALoweringThatDidNotHelpIsJudgedAfterEnoughSamplesAllOverTheLimit)
{
    struct Case {
        const char* why;
        std::optional<std::uint64_t> restoreAfterMs;
        const char* samples;  // from second 2 on
        int judgedAt;         // the second it is first judged; 0: never
    };
    const Case cases[] = {
        {"over all along: judged after 10 s", std::nullopt, "HHHHHHHHHHHHHH", 11},
        {"a long restore_after: still 10 s", 60'000, "HHHHHHHHHHHHHH", 11},
        {"a short restore_after: judged sooner", 2'000, "HHHHHH", 4},
        {"yet never before three samples", 1'000, "HHHHHH", 4},
        {"unmeasured samples neither count nor spoil it", 2'000, "H..HHH", 6},
        {"one sample at the limit is not over it", 2'000, "HEHHHHHH", 0},
        {"one sample that took little: it helped", std::nullopt, "HHHlHHHHHHHHHH", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        RulePolicy policy = forSeconds(1);
        policy.steps = parseSteps("lower").steps;
        policy.restoreAfterMs = c.restoreAfterMs;
        PolicyEngine engine;
        const ProcessKey key{7, 1};
        const auto first = engine.observe(policy, key, at(1, 95));
        ASSERT_EQ(first.due, std::vector<StepKind>{StepKind::Lower});
        engine.markLowered(key, 1000);
        int judgedAt = 0;
        const std::string samples = c.samples;
        for (std::size_t index = 0; index < samples.size(); ++index) {
            const char sample = samples[index];
            const auto load = sample == 'E' ? std::optional<std::uint32_t>(80) : loadOf(sample);
            const auto verdict = engine.observe(policy, key, at(index + 2, load));
            if (verdict.stillOverLowered && judgedAt == 0)
                judgedAt = static_cast<int>(index + 2);
        }
        EXPECT_EQ(judgedAt, c.judgedAt);
    }
}

// Said once an episode: not again once told, but again in the next episode; the same for a
// step held back from a protected process.
TEST(Policy, IneffectiveAndProtectedAreOncePerEpisode)
{
    RulePolicy policy = forSeconds(1);
    policy.steps = parseSteps("lower").steps;
    policy.restoreAfterMs = 2000;
    PolicyEngine engine;
    const ProcessKey key{7, 1};
    std::vector<std::string> events;
    // Two episodes: lowered at 1 and 8, recovered at 7 (two seconds under the limit).
    const std::string loads = "HHHHHllHHHHHH";
    for (std::size_t index = 0; index < loads.size(); ++index) {
        const std::uint64_t second = index + 1;
        const auto verdict = engine.observe(policy, key, at(second, loadOf(loads[index])));
        if (!verdict.due.empty()) {
            engine.markLowered(key, second * 1000);
            if (engine.firstProtected(key))
                events.push_back("protected@" + std::to_string(second));
            EXPECT_FALSE(engine.firstProtected(key));
        }
        if (verdict.stillOverLowered) {
            events.push_back("ineffective@" + std::to_string(second));
            engine.ineffectiveTold(key);
        }
        if (verdict.recovered)
            events.push_back("recovered@" + std::to_string(second));
    }
    const std::vector<std::string> expected = {"protected@1", "ineffective@4", "recovered@7", "protected@8",
                                               "ineffective@11"};
    EXPECT_EQ(events, expected);
}

TEST(Policy, TheShareOfTimeSomeWorkWaitedIsReadFromAPressureText)
{
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"some avg10=12.50 avg60=3.00 avg300=0.50 total=123456\nfull avg10=1.00 avg60=0.00 avg300=0.00 total=9\n",
         12.5},
        {"full avg10=99.00 avg60=0.00 avg300=0.00 total=1\nsome avg10=0.00 avg60=0.00 avg300=0.00 total=1\n", 0.0},
        {"some avg10=100.00", 100.0},
        {"some avg60=1.00 total=1\n", std::nullopt},
        {"some avg10=abc avg60=1.00\n", std::nullopt},
        {"some avg10=1.5x avg60=1.00\n", std::nullopt},
        {"some avg10=-1.00\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(somePressurePercent(text), expected) << text;
}

// A process younger than min_age is never judged: its samples don't count toward the breach.
TEST(Policy, AYoungProcessIsHeldBack)
{
    RulePolicy policy = forSeconds(2);
    policy.minAgeMs = 10'000;
    PolicyEngine engine;
    const ProcessKey key{9, 5};
    int confirmedAt = 0;
    for (std::uint64_t second = 1; second <= 12; ++second) {
        const auto verdict = engine.observe(policy, key, at(second, 95, second * 1000));
        EXPECT_EQ(verdict.tooYoung, second < 10) << second;
        if (verdict.confirmed)
            confirmedAt = static_cast<int>(second);
    }
    EXPECT_EQ(confirmedAt, 11);
}

// Where the system does not say when a process started, its age counts from when the policy
// first saw it: a process already running at the watch's start is not judged at once.
TEST(Policy, AnUnknownAgeCountsFromTheFirstSample)
{
    RulePolicy policy = forSeconds(1);
    policy.minAgeMs = 5'000;
    PolicyEngine engine;
    int confirmedAt = 0;
    for (std::uint64_t second = 1; second <= 10; ++second) {
        PolicySample sample = at(second, 95);
        sample.ageMs.reset();
        const auto verdict = engine.observe(policy, {3, 0}, sample);
        EXPECT_EQ(verdict.tooYoung, second < 6) << second;
        if (verdict.confirmed && confirmedAt == 0)
            confirmedAt = static_cast<int>(second);
    }
    EXPECT_EQ(confirmedAt, 6);
}

// State belongs to a pid and its start time: a newer process with the same pid starts afresh,
// and forgetting an ended process that was lowered names it.
TEST(Policy, StateBelongsToTheProcessNotToItsPid)
{
    RulePolicy policy = forSeconds(3);
    PolicyEngine engine;
    engine.observe(policy, {5, 100}, at(1, 95));
    engine.observe(policy, {5, 100}, at(2, 95));
    EXPECT_FALSE(engine.observe(policy, {5, 200}, at(3, 95)).confirmed);
    EXPECT_TRUE(engine.observe(policy, {5, 100}, at(3, 95)).confirmed);
    engine.markLowered({5, 100});
    const auto gone = engine.keepOnly({{5, 200}});
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0], (ProcessKey{5, 100}));
    EXPECT_EQ(engine.loweredCount(), 0u);
}

// Without for= or over=, the breach is the hit limit reached, as the hit count always judged.
TEST(Policy, ByHitsTheBreachIsTheHitLimit)
{
    RulePolicy policy;
    policy.limitPercent = 50;
    policy.given = true;
    PolicyEngine engine;
    PolicySample sample = at(1, 60);
    EXPECT_FALSE(engine.observe(policy, {1, 1}, sample).confirmed);
    sample = at(2, 60);
    sample.hitLimitReached = true;
    const auto verdict = engine.observe(policy, {1, 1}, sample);
    EXPECT_TRUE(verdict.confirmed);
    ASSERT_EQ(verdict.due.size(), 1u);
    EXPECT_EQ(verdict.due[0], StepKind::Kill);
}

struct StepsCase {
    const char* text;
    const char* problem;  // a part of it; empty: read
};

TEST(Policy, StepsAreReadOrRefusedWithTheirReason)
{
    const StepsCase cases[] = {
        {"notify, lower@30s, kill@5m", ""},
        {"kill", ""},
        {"notify,kill@250ms", ""},
        {"notify, reboot@1m", "unknown step 'reboot'"},
        {"kill@5m, lower@30s", "comes before"},
        {"notify, notify@1m", "given twice"},
        {"kill, notify@1m", "after the kill"},
        {"lower@soon", "no duration"},
        {"notify,,kill", "empty step"},
        {"", "empty step"},
    };
    for (const StepsCase& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedSteps parsed = parseSteps(c.text);
        if (std::string(c.problem).empty()) {
            EXPECT_EQ(parsed.problem, "");
            EXPECT_FALSE(parsed.steps.empty());
        } else {
            EXPECT_NE(parsed.problem.find(c.problem), std::string::npos) << parsed.problem;
            EXPECT_TRUE(parsed.steps.empty());
        }
    }
}

TEST(Policy, DurationsAndOverAreRead)
{
    EXPECT_EQ(parseDurationMs("30s"), 30'000u);
    EXPECT_EQ(parseDurationMs("5m"), 300'000u);
    EXPECT_EQ(parseDurationMs(" 2h "), 7'200'000u);
    EXPECT_EQ(parseDurationMs("250ms"), 250u);
    EXPECT_EQ(parseDurationMs("45"), 45'000u);
    EXPECT_EQ(parseDurationMs("1d"), 86'400'000u);
    for (const char* bad : {"", "s", "-5s", "5 parsecs", "1.5s", "99999999999999999999s", "400d"})
        EXPECT_EQ(parseDurationMs(bad), std::nullopt) << bad;
    EXPECT_EQ(parseOver("3/5"), (std::pair<std::uint32_t, std::uint32_t>{3, 5}));
    for (const char* bad : {"3", "0/5", "3/0", "a/b", "3/5/7", ""})
        EXPECT_EQ(parseOver(bad), std::nullopt) << bad;
}

TEST(Policy, TimelineInWords)
{
    RulePolicy policy = forSeconds(30);
    policy.steps = parseSteps("notify, lower@30s, kill@5m").steps;
    policy.graceMs = 10'000;
    policy.restoreBelow = 40;
    policy.restoreAfterMs = 60'000;
    EXPECT_EQ(timelineText(policy, 5),
              "over 80 % of one processor for 30 s → notify; 30 s later lower its priority; 5 min after the "
              "breach kill it, TERM then KILL after 10 s; ends when under 40 % for 1 min");
    policy.notifyCommand = "/usr/local/bin/page\x1B me";
    const std::string notifying = timelineText(policy, 5);
    EXPECT_TRUE(notifying.starts_with(
        "over 80 % of one processor for 30 s → notify and start '/usr/local/bin/page\\x1B me'; 30 s later"))
        << notifying;
    RulePolicy byHits;
    byHits.limitPercent = 50;
    EXPECT_EQ(timelineText(byHits, 5), "over 50 % of one processor at its 5th hit in a run → kill it; ends when "
                                       "under 50 % for 10 s");
    RulePolicy sampled = over(20, 30);
    sampled.steps = parseSteps("lower@1m, kill@1h").steps;
    EXPECT_EQ(timelineText(sampled, 5), "over 80 % of one processor in 20 of the last 30 measured samples → 1 min "
                                        "after the breach lower its priority; 1 h after the breach kill it; ends "
                                        "when under 80 % for 10 s");
    // A unit's stop: the service manager ends it in the unit's own time, so no grace is said.
    policy.notifyCommand.reset();
    policy.scopeUnit = true;
    EXPECT_EQ(timelineText(policy, 5),
              "over 80 % of one processor for 30 s → notify; 30 s later lower its priority; 5 min after the "
              "breach stop its unit through the service manager; ends when under 40 % for 1 min");
}

}  // namespace
}  // namespace kelvane
