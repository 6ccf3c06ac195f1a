// The rule key table and how each kind of value is read.
#include "rule_keys.h"

#include <array>
#include <charconv>

#include "policy.h"
#include "profile.h"
#include "watch_rules.h"

namespace kelvane {

namespace {

using Kind = RuleKey::Kind;

// The five match keys carry a pointer to their member of WatchRule, and the policy keys carry
// null. applyRuleKey tells the policy keys apart by kind and then by name, so a new policy key of
// an existing kind needs a branch there as well. Each `takes` text becomes the second half of a
// refusal.
const std::array kKeys = {
    RuleKey{"program", Kind::Pattern, &WatchRule::program, "a pattern on the program file's full path"},
    RuleKey{"cmdline", Kind::Pattern, &WatchRule::commandLine, "a pattern on the command line"},
    RuleKey{"user", Kind::User, &WatchRule::user, "a user name or numeric id"},
    RuleKey{"unit", Kind::Pattern, &WatchRule::unit, "a pattern on the service unit"},
    RuleKey{"name", Kind::Pattern, &WatchRule::name, "a pattern on the listed name"},
    RuleKey{"limit", Kind::Percent, nullptr, "a whole number of per cent of one processor, 1 to 100000"},
    RuleKey{"for", Kind::Duration, nullptr, "a duration such as 30s or 5m"},
    RuleKey{"over", Kind::Over, nullptr, "X/Y, such as 20/30"},
    RuleKey{"min_age", Kind::Duration, nullptr, "a duration such as 30s or 5m"},
    RuleKey{"steps", Kind::Steps, nullptr, "steps such as notify, lower@30s, kill@5m"},
    RuleKey{"notify_command", Kind::Command, nullptr, "a program to start at the notify step"},
    RuleKey{"grace", Kind::Duration, nullptr, "a duration such as 10s"},
    RuleKey{"restore_below", Kind::Percent, nullptr, "a whole number of per cent of one processor, 1 to 100000"},
    RuleKey{"restore_after", Kind::Duration, nullptr, "a duration such as 60s"},
    RuleKey{"scope", Kind::Scope, nullptr, "process or unit"},
};

// The whole text must be a plain decimal. For example, "80" gives 80, while "80%", " 80", "" and
// "0" are refused, and so are "100001" and anything past the 32-bit range, because from_chars then
// reports an error.
std::optional<std::uint32_t> percent(std::string_view text)
{
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 1 || value > 100'000)
        return std::nullopt;
    return value;
}

// Builds a refusal such as "it takes X/Y, such as 20/30" for over.
std::string refused(const RuleKey& key)
{
    std::string text = "it takes ";
    text += key.takes;
    return text;
}

}  // namespace

std::span<const RuleKey> ruleKeys()
{
    return kKeys;
}

// A linear search over the fifteen keys, ignoring case, so "LIMIT" finds limit.
const RuleKey* findRuleKey(std::string_view name)
{
    for (const RuleKey& key : kKeys)
        if (equalsIgnoringCase(key.name, name))
            return &key;
    return nullptr;
}

// The names are joined with ", " and have no trailing separator.
std::string ruleKeyNames()
{
    std::string names;
    for (const RuleKey& key : kKeys) {
        if (!names.empty())
            names += ", ";
        names += key.name;
    }
    return names;
}

std::string applyRuleKey(const RuleKey& key, const std::string& value, WatchRule& rule)
{
    // Each match key stores its value verbatim, with no check. This includes user, so the Pattern
    // and User cases of the switch are never reached by a key from the table.
    if (key.match != nullptr) {
        rule.*key.match = value;
        return {};
    }
    RulePolicy& policy = rule.policy;
    // This is set before the value is read, so a refused policy value still marks the rule as
    // giving a policy.
    policy.given = true;
    const std::string_view name = key.name;
    switch (key.kind) {
    case Kind::Pattern:
    case Kind::User:
        break;
    case Kind::Percent: {
        const auto read = percent(value);
        if (!read)
            return refused(key);
        (name == "limit" ? policy.limitPercent : policy.restoreBelow.emplace()) = *read;
        return {};
    }
    // Each Duration key has its own branch, and restore_after takes the last one. The grace cap of
    // 86,400,000 ms is one day.
    case Kind::Duration: {
        const auto read = parseDurationMs(value);
        if (!read)
            return refused(key);
        if (name == "for") {
            if (*read == 0)
                return "it must be longer than 0 s";
            policy.forMs = *read;
        } else if (name == "min_age") {
            policy.minAgeMs = *read;
        } else if (name == "grace") {
            if (*read > 86'400'000)
                return "the kill commands take at most a day";
            policy.graceMs = *read;
        } else {
            policy.restoreAfterMs = *read;
        }
        return {};
    }
    case Kind::Over: {
        const auto read = parseOver(value);
        if (!read)
            return refused(key);
        // For example, "20/30" sets overCount 20 and overWindow 30, while "30/20" is refused.
        if (read->first > read->second)
            return "X is more than Y, so the breach could never be confirmed";
        policy.overCount = read->first;
        policy.overWindow = read->second;
        return {};
    }
    case Kind::Steps: {
        // The parser's own problem text is returned unchanged. The steps are replaced only when
        // there is no problem.
        ParsedSteps read = parseSteps(value);
        if (!read.problem.empty())
            return read.problem;
        policy.steps = std::move(read.steps);
        return {};
    }
    case Kind::Command:
        policy.notifyCommand = value;
        return {};
    // Only the two words are accepted, in any case.
    case Kind::Scope:
        if (equalsIgnoringCase(value, "unit")) {
            policy.scopeUnit = true;
            return {};
        }
        if (equalsIgnoringCase(value, "process")) {
            policy.scopeUnit = false;
            return {};
        }
        return refused(key);
    }
    return {};
}

}  // namespace kelvane
