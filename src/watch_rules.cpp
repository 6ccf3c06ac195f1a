// Reading the rule sections through the profile reader, and matching a process's facts.
#include "watch_rules.h"

#include <algorithm>

#include "pattern.h"
#include "profile.h"
#include "report.h"
#include "setting_keys.h"

namespace kelvane {

namespace {

const std::optional<std::string> kNoValue;

}  // namespace

const std::optional<std::string>& WatchRule::value(std::string_view key) const
{
    if (key == "program")
        return program;
    if (key == "cmdline")
        return commandLine;
    if (key == "user")
        return user;
    if (key == "unit")
        return unit;
    if (key == "name")
        return name;
    return kNoValue;
}

bool WatchRule::matchesNothing() const
{
    bool anyKey = false;
    for (const std::string_view key : kRuleKeys) {
        const auto& given = value(key);
        if (given && (given->empty() || holdsUnreadableCharacter(*given)))
            return true;
        anyKey = anyKey || given.has_value();
    }
    return !anyKey;
}

std::optional<std::string_view> ruleLabel(std::string_view sectionName)
{
    if (sectionName.size() < kRuleSectionPrefix.size()
        || !equalsIgnoringCase(sectionName.substr(0, kRuleSectionPrefix.size()), kRuleSectionPrefix))
        return std::nullopt;
    return sectionName.substr(kRuleSectionPrefix.size());
}

std::vector<WatchRule> readWatchRules(platform::ProfileReader& reader)
{
    std::vector<WatchRule> rules;
    for (const std::string& section : reader.sectionNames()) {
        const auto label = ruleLabel(section);
        if (!label)
            continue;
        WatchRule rule;
        rule.label = std::string(*label);
        rule.program = reader.readText(section, "program");
        rule.commandLine = reader.readText(section, "cmdline");
        rule.user = reader.readText(section, "user");
        rule.unit = reader.readText(section, "unit");
        rule.name = reader.readText(section, "name");
        rules.push_back(std::move(rule));
    }
    return rules;
}

platform::FactNeeds factsNeeded(const std::vector<WatchRule>& rules)
{
    platform::FactNeeds needs;
    for (const WatchRule& rule : rules) {
        if (rule.matchesNothing())
            continue;
        needs.program = needs.program || rule.program.has_value();
        needs.commandLine = needs.commandLine || rule.commandLine.has_value();
        needs.user = needs.user || rule.user.has_value();
        needs.unit = needs.unit || rule.unit.has_value();
    }
    return needs;
}

namespace {

bool patternMatches(const std::optional<std::string>& pattern,
                    const std::optional<std::string>& fact, bool ignoreCase)
{
    if (!pattern)
        return true;  // the rule does not ask
    return fact && matchesPattern(*pattern, *fact, ignoreCase);
}

bool sameText(std::string_view a, std::string_view b, bool ignoreCase)
{
    return ignoreCase ? equalsIgnoringCase(a, b) : a == b;
}

bool userMatches(const std::optional<std::string>& user, const platform::ProcessFacts& facts,
                 bool ignoreCase)
{
    if (!user)
        return true;
    if (facts.userId && sameText(*user, *facts.userId, ignoreCase))
        return true;
    if (!facts.userName)
        return false;
    if (sameText(*user, *facts.userName, ignoreCase))
        return true;
    // "DOMAIN\name" is also matched by its name alone.
    const auto backslash = facts.userName->rfind('\\');
    return backslash != std::string::npos
           && sameText(*user, std::string_view(*facts.userName).substr(backslash + 1), ignoreCase);
}

}  // namespace

bool ruleMatches(const WatchRule& rule, std::string_view name, const platform::ProcessFacts& facts,
                 bool ignoreCase)
{
    if (rule.matchesNothing())
        return false;
    if (rule.name && !matchesPattern(*rule.name, name, ignoreCase))
        return false;
    return patternMatches(rule.program, facts.program, ignoreCase)
           && patternMatches(rule.commandLine, facts.commandLine, false)
           && patternMatches(rule.unit, facts.unit, false) && userMatches(rule.user, facts, ignoreCase);
}

std::int32_t firstMatchingRule(const std::vector<WatchRule>& rules, std::string_view name,
                               const platform::ProcessFacts& facts, bool ignoreCase)
{
    for (std::size_t index = 0; index < rules.size(); ++index)
        if (ruleMatches(rules[index], name, facts, ignoreCase))
            return static_cast<std::int32_t>(index);
    return -1;
}

void assignRules(TCPULOADS& table, platform::ProcessSource& source,
                 const std::vector<WatchRule>& rules, bool ignoreCase)
{
    if (rules.empty())
        return;
    const platform::FactNeeds needs = factsNeeded(rules);
    for (std::size_t index = 0; index < table.size(); ++index) {
        TCPULOAD& row = table[index];
        // Deliberate: a row that no rule could match by its listed name is not read: a
        // name-only rule set reads nothing, and name keys narrow what the others read.
        const bool nameFits = std::any_of(rules.begin(), rules.end(), [&](const WatchRule& rule) {
            return !rule.matchesNothing() && (!rule.name || matchesPattern(*rule.name, row.ExeName, ignoreCase));
        });
        if (!nameFits)
            continue;
        const platform::ProcessFacts facts =
            needs.any() ? source.processFacts(index, needs) : platform::ProcessFacts{};
        row.Rule = firstMatchingRule(rules, row.ExeName, facts, ignoreCase);
    }
}

namespace {

std::string quoted(std::string_view text)
{
    return std::string(1, '\'').append(escapedText(text)).append(1, '\'');
}

bool isRuleKey(std::string_view name)
{
    return std::any_of(kRuleKeys.begin(), kRuleKeys.end(),
                       [name](std::string_view key) { return equalsIgnoringCase(key, name); });
}

}  // namespace

std::vector<std::pair<std::size_t, std::string>> ruleFindings(std::span<const ProfileEntry> entries)
{
    std::vector<std::pair<std::size_t, std::string>> findings;
    const auto add = [&findings](const ProfileEntry& entry, std::string text) {
        findings.emplace_back(entry.lineNumber, std::move(text));
    };
    // The section line of the rule being walked; null outside a rule (or in one not read).
    const ProfileEntry* section = nullptr;
    std::string rule;  // "the rule 'label'"
    bool anyKey = false;
    const auto endRule = [&] {
        if (section != nullptr && !anyKey)
            add(*section, rule + " has no key and matches no process");
        section = nullptr;
    };
    for (const ProfileEntry& entry : entries) {
        if (entry.kind == ProfileEntry::Kind::Section) {
            endRule();
            const auto label = ruleLabel(entry.name);
            if (!label)
                continue;
            rule = "the rule " + quoted(*label);
            // A read asks for the first section of this name.
            const auto first = std::find_if(entries.begin(), entries.end(), [&entry](const ProfileEntry& other) {
                return other.kind == ProfileEntry::Kind::Section && equalsIgnoringCase(other.name, entry.name);
            });
            if (&*first != &entry) {
                add(entry, rule + " is given again; its keys here are not read, only those of the section on line "
                               + std::to_string(first->lineNumber));
                continue;
            }
            if (label->empty())
                add(entry, "a rule section without a label; name it [Watch:LABEL] so that the trace, the "
                           "kill command and the journal can tell it from \"check\"");
            section = &entry;
            anyKey = false;
            continue;
        }
        if (section == nullptr)
            continue;
        const std::string key = quoted(entry.name);
        if (!isRuleKey(entry.name)) {
            if (findSettingKey(entry.name) != nullptr)
                add(entry, "the key " + key + " is in " + rule + " and is not read; it belongs in [Config]");
            else
                add(entry, "unknown key " + key + " in " + rule + " is passed over; a rule's keys are program, "
                           "cmdline, user, unit and name");
            continue;
        }
        const ProfileEntry* taken = takenEntry(entries, section->name, entry.name);
        if (taken != &entry) {
            add(entry, "the key " + key + " of " + rule + " is given again; only line "
                           + std::to_string(taken != nullptr ? taken->lineNumber : 0) + " is read");
            continue;
        }
        if (entry.kind == ProfileEntry::Kind::Other) {
            add(entry, key + " in " + rule + " has no '='; the rule does not use the key");
            continue;
        }
        anyKey = true;
        if (entry.value.empty()) {
            add(entry, "the key " + key + " of " + rule + " is empty, so the rule matches no process");
            continue;
        }
        if (holdsUnreadableCharacter(entry.value)) {
            add(entry, "the key " + key + " of " + rule + " holds a character that could not be read (shown as "
                           "U+FFFD), so the rule matches no process; save the file as UTF-8 or Unicode");
            continue;
        }
        if (equalsIgnoringCase(entry.name, "unit") && !platform::kProcessUnits)
            add(entry, "the key 'unit' of " + rule + " can't match here: processes on this system belong to "
                       "no service unit, so the rule matches no process");
        if (equalsIgnoringCase(entry.name, "user") && !platform::userExists(entry.value))
            add(entry, "the user " + quoted(entry.value) + " of " + rule
                           + " does not exist on this system, so the rule matches no process");
    }
    endRule();
    std::stable_sort(findings.begin(), findings.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return findings;
}

std::string ruleSummary(const WatchRule& rule)
{
    std::string line(1, '[');
    line.append(kRuleSectionPrefix).append(escapedText(rule.label)).append(1, ']');
    for (const std::string_view key : kRuleKeys)
        if (const auto& given = rule.value(key))
            line.append(1, ' ').append(key).append(1, '=').append(escapedText(*given));
    line += rule.matchesNothing() ? " (matches no process)" : " (hits counted per process)";
    return line;
}

}  // namespace kelvane
