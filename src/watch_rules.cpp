// Reading the rule sections through the profile reader, and matching a process's facts.
#include "watch_rules.h"

#include <algorithm>

#include "pattern.h"
#include "profile.h"
#include "report.h"
#include "rule_keys.h"
#include "setting_keys.h"

namespace kelvane {

namespace {

// One empty optional that lives as long as the program, so value() can return a reference for a
// key that is unknown or not a match key, and that reference never dangles.
const std::optional<std::string> kNoValue;

}  // namespace

// Finds the key in the rule key table and reads the member that its pointer-to-member names.
// Policy keys have no such pointer, so they give kNoValue, as unknown keys do.
const std::optional<std::string>& WatchRule::value(std::string_view key) const
{
    const RuleKey* found = findRuleKey(key);
    return found != nullptr && found->match != nullptr ? this->*found->match : kNoValue;
}

// One bad match key condemns the whole rule, even when its other keys are fine. For example,
// program="" with user=root matches nothing. A rule whose only keys are policy keys also matches
// nothing, since only match keys set anyKey.
bool WatchRule::matchesNothing() const
{
    bool anyKey = false;
    for (const RuleKey& key : ruleKeys()) {
        if (key.match == nullptr)
            continue;
        const auto& given = this->*key.match;
        if (given && (given->empty() || holdsUnreadableCharacter(*given)))
            return true;
        anyKey = anyKey || given.has_value();
    }
    return !anyKey;
}

// The user is looked up on the system each time this is called. A rule asking for a unit passes
// only where platform::kProcessUnits says processes have units.
bool canMatchHere(const WatchRule& rule)
{
    return !rule.matchesNothing() && (!rule.user || platform::userExists(*rule.user))
           && (!rule.unit || platform::kProcessUnits);
}

// The prefix is compared without regard to case, so "watch:web" gives "web", and "Watch:" alone
// gives a present but empty label. The returned view points into `sectionName`, which must outlive
// it.
std::optional<std::string_view> ruleLabel(std::string_view sectionName)
{
    if (sectionName.size() < kRuleSectionPrefix.size()
        || !equalsIgnoringCase(sectionName.substr(0, kRuleSectionPrefix.size()), kRuleSectionPrefix))
        return std::nullopt;
    return sectionName.substr(kRuleSectionPrefix.size());
}

namespace {

// The rules of the sections whose names begin with `prefix` (any case).
std::vector<WatchRule> readRules(platform::ProfileReader& reader, std::string_view prefix)
{
    // A section whose name is exactly the prefix gives a rule with an empty label. The order is
    // that of reader.sectionNames().
    std::vector<WatchRule> rules;
    for (const std::string& section : reader.sectionNames()) {
        if (section.size() < prefix.size() || !equalsIgnoringCase(std::string_view(section).substr(0, prefix.size()), prefix))
            continue;
        WatchRule rule;
        rule.label = section.substr(prefix.size());
        // Every key of the table is tried, match keys and policy keys alike. A key the section
        // does not give leaves the member's default.
        for (const RuleKey& key : ruleKeys())
            if (const auto raw = reader.readText(section, key.name))
                applyRuleKey(key, *raw, rule);  // a refused value keeps the default; the findings say so
        rules.push_back(std::move(rule));
    }
    return rules;
}

}  // namespace

std::vector<WatchRule> readWatchRules(platform::ProfileReader& reader)
{
    return readRules(reader, kRuleSectionPrefix);
}

std::vector<WatchRule> readProtectRules(platform::ProfileReader& reader)
{
    std::vector<WatchRule> rules = readRules(reader, kProtectSectionPrefix);
    // Policy keys may have been applied by readRules. They are dropped here, so a protection never
    // acts, however its section is written.
    for (WatchRule& rule : rules)
        rule.policy = RulePolicy{};  // a protection does nothing but protect
    return rules;
}

// The listed name is not among the needs, since the table already holds it. Rules that match
// nothing are passed over, so a broken rule never makes every process's facts be read.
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
    // A rule that gives a key but whose fact could not be read fails here (fact is empty), instead
    // of matching everything.
    if (!pattern)
        return true;  // the rule does not ask
    return fact && matchesPattern(*pattern, *fact, ignoreCase);
}

bool sameText(std::string_view a, std::string_view b, bool ignoreCase)
{
    return ignoreCase ? equalsIgnoringCase(a, b) : a == b;
}

// The number that `text` writes in decimal digits alone ("01001" is 1001); empty for any
// other text and for a number past 64 bits.
std::optional<std::uint64_t> decimalNumber(std::string_view text)
{
    // At most 19 digits, so the loop cannot overflow. The largest 19-digit number,
    // 9999999999999999999, is below 2^64, about 1.8e19.
    if (text.empty() || text.size() > 19)  // leading zeros past 19 digits: no id has them
        return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return number;
}

// Tried in order: the id as text, the id as a number, the full name, then the part after the last
// backslash. For example, "alice" matches userName "CORP\alice", since rfind finds the backslash
// and the tail "alice" is compared.
bool userMatches(const std::optional<std::string>& user, const platform::ProcessFacts& facts,
                 bool ignoreCase)
{
    if (!user)
        return true;
    if (facts.userId && sameText(*user, *facts.userId, ignoreCase))
        return true;
    // A numeric id is a number, however many zeros lead it (the system reads "01001" as 1001).
    if (facts.userId) {
        const auto wanted = decimalNumber(*user);
        // Both texts must be decimal. Then, with user "01001" and userId "1001", both give 1001,
        // so they match.
        if (wanted && wanted == decimalNumber(*facts.userId))
            return true;
    }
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

// The listed name is checked first, since it needs no facts. Command line and unit are always
// compared with case, whatever `ignoreCase` says.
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
    // The first rule in file order wins, so an earlier, wider rule shadows a later, narrower one
    // for the same process.
    for (std::size_t index = 0; index < rules.size(); ++index)
        if (ruleMatches(rules[index], name, facts, ignoreCase))
            return static_cast<std::int32_t>(index);
    return -1;
}

void assignRules(TCPULOADS& table, platform::ProcessSource& source,
                 const std::vector<WatchRule>& rules, bool ignoreCase)
{
    // With no rules, every row's Rule is left as it is.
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
        // A skipped row is not assigned, so its Rule keeps the value it already held.
        if (!nameFits)
            continue;
        // Facts are asked for by row index, so the table's rows must be in the order of the
        // source's last listing. Name-only rule sets get empty facts and read nothing.
        const platform::ProcessFacts facts =
            needs.any() ? source.processFacts(index, needs) : platform::ProcessFacts{};
        row.Rule = firstMatchingRule(rules, row.ExeName, facts, ignoreCase);
    }
}

namespace {

std::string quoted(std::string_view text)
{
    // Wraps the escaped text in single quotes, as the findings quote keys and values.
    return std::string(1, '\'').append(escapedText(text)).append(1, '\'');
}


// Whether `text` is valid UTF-8 (no stray, cut or overlong sequence, no surrogate).
bool isUtf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char first = byte(at);
        // Lead bytes 0x80 to 0xC1 are continuations or overlong two-byte leads, and 0xF5 and above
        // lie past U+10FFFF, so both get length 0 and are refused.
        const std::size_t length = first < 0x80 ? 1 : first < 0xC2 ? 0 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : first < 0xF5 ? 4 : 0;
        if (length == 0 || at + length > text.size())
            return false;
        if (length > 1) {
            const unsigned char second = byte(at + 1);
            // The second byte's range is narrowed for four leads. 0xE0 and 0xF0 need at least 0xA0
            // and 0x90 (no overlong forms), 0xED stops at 0x9F (no surrogates) and 0xF4 at 0x8F
            // (no code point above U+10FFFF). For example, ED A0 80 fails.
            const unsigned char low = first == 0xE0 ? 0xA0 : first == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = first == 0xED ? 0x9F : first == 0xF4 ? 0x8F : 0xBF;
            if (second < low || second > high)
                return false;
            for (std::size_t i = at + 2; i < at + length; ++i)
                if (byte(i) < 0x80 || byte(i) > 0xBF)
                    return false;
        }
        at += length;
    }
    return true;
}

}  // namespace

std::vector<std::pair<std::size_t, Finding>> ruleFindings(std::span<const ProfileEntry> entries)
{
    std::vector<std::pair<std::size_t, Finding>> findings;
    // A warning; `addError` for what a run does not read and a rule that can never match.
    const auto add = [&findings](const ProfileEntry& entry, std::string text) {
        findings.emplace_back(entry.lineNumber, Finding{Finding::Severity::Warning, std::move(text)});
    };
    const auto addError = [&findings](const ProfileEntry& entry, std::string text) {
        findings.emplace_back(entry.lineNumber, Finding{Finding::Severity::Error, std::move(text)});
    };
    // The section line of the rule being walked; null outside a rule (or in one not read).
    const ProfileEntry* section = nullptr;
    std::string rule;  // "the rule 'label'"
    // What a policy key that was read says beyond its own value.
    const auto policyFindings = [&](const ProfileEntry& entry, const RuleKey& key, const RulePolicy& policy) {
        const std::string_view name = key.name;
        if (name == "over" && takenEntry(entries, section->name, "for") != nullptr)
            addError(entry, "the keys 'for' and 'over' of " + rule + " both judge the breach; only 'for' is used");
        if (name == "scope" && policy.scopeUnit && !platform::kProcessUnits)
            addError(entry, "'scope=unit' of " + rule + ": scope=unit needs systemd, and processes here belong to "
                            "no service unit, so its kill step would end nothing; remove the key or write "
                            "scope=process");
        // The scope is read from the entry the run takes, not from this line's neighbours. So a
        // repeated scope key is judged by its first line.
        if (name == "grace" && platform::kProcessUnits) {
            const auto scope = valueOf(takenEntry(entries, section->name, "scope"));
            if (scope && equalsIgnoringCase(*scope, "unit"))
                add(entry, "the key 'grace' of " + rule + " does nothing with scope=unit: the service manager stops "
                           "the unit, and the unit's own TimeoutStopSec= says when it sends SIGKILL");
        }
        if (name == "notify_command" && policy.notifyCommand && !policy.notifyCommand->empty()) {
            const auto steps = valueOf(takenEntry(entries, section->name, "steps"));
            // With no steps key, an empty text is parsed.
            const ParsedSteps read = parseSteps(steps.value_or(""));
            if (std::none_of(read.steps.begin(), read.steps.end(),
                             [](const PolicyStep& step) { return step.kind == StepKind::Notify; }))
                add(entry, "the key 'notify_command' of " + rule + " is never started: the rule's steps have no "
                           "'notify' (such as steps=notify, kill@5m)");
            const platform::CommandCheck check = platform::checkCommand(*policy.notifyCommand);
            if (check.outcome == platform::CommandCheck::Outcome::Fails)
                addError(entry, "the notify command " + quoted(*policy.notifyCommand) + " of " + rule
                                    + " can't be started: " + escapedText(check.reason));
        }
        // A step with a delay (afterMs above 0), or any for/over key, needs samples from many
        // ticks. That is why these keys are warned of.
        const bool later = std::any_of(policy.steps.begin(), policy.steps.end(),
                                       [](const PolicyStep& step) { return step.afterMs > 0; });
        if ((name == "steps" && later) || name == "for" || name == "over")
            add(entry, "the key " + quoted(entry.name) + " of " + rule + " spans many samples: only a repeating "
                       "watch (--repeat, as the service runs) keeps it from run to run, since a run's end also "
                       "ends its steps and gives the priority back");
    };
    bool protecting = false;  // the section is a [Protect:LABEL]
    bool anyKey = false;
    // Closes the rule being walked. anyKey is set only by match keys, so a section holding only
    // policy keys also gets this error.
    const auto endRule = [&] {
        if (section != nullptr && !anyKey)
            addError(*section, rule + " has no key and matches no process");
        section = nullptr;
    };
    for (const ProfileEntry& entry : entries) {
        if (entry.kind == ProfileEntry::Kind::Section) {
            endRule();
            auto label = ruleLabel(entry.name);
            protecting = false;
            // The watch prefix is tried first. Only a name that is not a watch section is tested
            // for the protect prefix.
            if (!label && entry.name.size() >= kProtectSectionPrefix.size()
                && equalsIgnoringCase(std::string_view(entry.name).substr(0, kProtectSectionPrefix.size()),
                                      kProtectSectionPrefix)) {
                label = std::string_view(entry.name).substr(kProtectSectionPrefix.size());
                protecting = true;
            }
            if (!label)
                continue;
            rule = (protecting ? "the protection " : "the rule ") + quoted(*label);
            // A read asks for the first section of this name.
            const auto first = std::find_if(entries.begin(), entries.end(), [&entry](const ProfileEntry& other) {
                return other.kind == ProfileEntry::Kind::Section && equalsIgnoringCase(other.name, entry.name);
            });
            if (&*first != &entry) {
                addError(entry, rule + " is given again; its keys here are not read, only those of the section "
                                "on line " + std::to_string(first->lineNumber));
                // `section` was already cleared by endRule, so this section's keys are skipped,
                // not checked twice.
                continue;
            }
            if (label->empty() && !protecting)
                add(entry, "a rule section without a label; name it [Watch:LABEL] so that the trace, the "
                           "kill command and the journal can tell it from \"check\"");
            else if (!isUtf8(*label))
                add(entry, rule + " has a label that is not UTF-8; the metrics show each of its other bytes as \\xNN");
            section = &entry;
            anyKey = false;
            continue;
        }
        if (section == nullptr)
            continue;
        const std::string key = quoted(entry.name);
        const RuleKey* ruleKey = findRuleKey(entry.name);
        // An unknown key that is a [Config] setting gets its own message, since it is a likely
        // misplacement.
        if (ruleKey == nullptr) {
            if (findSettingKey(entry.name) != nullptr)
                addError(entry, "the key " + key + " is in " + rule + " and is not read; it belongs in [Config]");
            else
                addError(entry, "unknown key " + key + " in " + rule + " is passed over; a rule's keys are "
                                + ruleKeyNames());
            continue;
        }
        const ProfileEntry* taken = takenEntry(entries, section->name, entry.name);
        if (taken != &entry) {
            addError(entry, "the key " + key + " of " + rule + " is given again; only line "
                                + std::to_string(taken != nullptr ? taken->lineNumber : 0) + " is read");
            continue;
        }
        if (entry.kind == ProfileEntry::Kind::Other) {
            addError(entry, key + " in " + rule + " has no '='; the rule does not use the key");
            continue;
        }
        // Policy keys have no match member. A protection refuses them, since readProtectRules
        // drops its policy anyway.
        if (ruleKey->match == nullptr && protecting) {
            addError(entry, "the key " + key + " is in " + rule + ", which only says what is protected; it "
                            "belongs in a [Watch:LABEL] section");
            continue;
        }
        if (ruleKey->match == nullptr) {
            // A policy key: its value is read as the run reads it.
            WatchRule scratch;
            if (const std::string problem = applyRuleKey(*ruleKey, entry.value, scratch); !problem.empty())
                addError(entry, "the key " + key + " of " + rule + " is refused, so the rule keeps its default: "
                                + escapedText(problem));
            else
                policyFindings(entry, *ruleKey, scratch.policy);
            continue;
        }
        anyKey = true;
        // Each of these errors ends the line's checks, so an empty or unreadable unit or user is
        // not also judged for existence.
        if (entry.value.empty()) {
            addError(entry, "the key " + key + " of " + rule + " is empty, so the rule matches no process");
            continue;
        }
        if (holdsUnreadableCharacter(entry.value)) {
            addError(entry, "the key " + key + " of " + rule + " holds a character that could not be read (shown "
                            "as U+FFFD), so the rule matches no process; save the file as UTF-8 or Unicode");
            continue;
        }
        if (equalsIgnoringCase(entry.name, "unit") && !platform::kProcessUnits)
            addError(entry, "the key 'unit' of " + rule + " can't match here: processes on this system belong to "
                            "no service unit, so the rule matches no process");
        // Inside a delegated subtree (a user's own user@UID.service, a Delegate=yes service)
        // whoever runs there names the units, and the unit is the last one the cgroup names: any
        // user can start a process in a unit of any name. Only a user key says whose it is.
        if (equalsIgnoringCase(entry.name, "unit") && platform::kProcessUnits) {
            const auto user = valueOf(takenEntry(entries, section->name, "user"));
            if (!user || user->empty())
                add(entry, "the key 'unit' of " + rule + " has no 'user' beside it: any user names the units "
                           "in their own user@UID.service (and in a Delegate=yes service), so a process of any "
                           "user can match " + quoted(entry.value) + "; add user= to say whose processes it means");
        }
        if (equalsIgnoringCase(entry.name, "user") && !platform::userExists(entry.value))
            addError(entry, "the user " + quoted(entry.value) + " of " + rule
                                + " does not exist on this system, so the rule matches no process");
    }
    endRule();
    // The "no key" error is added after the section's key findings but carries the section's
    // earlier line. A stable sort moves it into place and keeps same-line findings in the order
    // they were added.
    std::stable_sort(findings.begin(), findings.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return findings;
}

std::string ruleSummary(const WatchRule& rule, std::int32_t hitLimit)
{
    // Keys appear in the table's order, not the file's, and label and values are escaped. For
    // example, label "web" with only program=/usr/bin/x and no policy gives "[Watch:web]
    // program=/usr/bin/x (hits counted per process)".
    std::string line(1, '[');
    line.append(kRuleSectionPrefix).append(escapedText(rule.label)).append(1, ']');
    for (const RuleKey& key : ruleKeys())
        if (key.match != nullptr)
            if (const auto& given = rule.*key.match)
                line.append(1, ' ').append(key.name).append(1, '=').append(escapedText(*given));
    if (rule.matchesNothing())
        line += " (matches no process)";
    else if (rule.policy.given)
        line += ": " + timelineText(rule.policy, hitLimit);
    else
        line += " (hits counted per process)";
    return line;
}

}  // namespace kelvane
