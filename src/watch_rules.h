// Watch rules: sections [Watch:NAME] of the settings file that name processes exactly, by
// their program file, command line, user, service unit or listed name. A process one of
// them matches is watched beside those "check" names, and its hits are its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "findings.h"
#include "platform.h"
#include "policy.h"
#include "profile.h"
#include "sampling.h"

namespace kelvane {

// A section named "Watch:" and a label (any case) is a rule's.
constexpr std::string_view kRuleSectionPrefix = "Watch:";


struct WatchRule {
    std::string label;  // the section name after "Watch:", as written
    // Each key the section gives (shell-style patterns but for the user); all must match.
    std::optional<std::string> program;      // on the program file's full path
    std::optional<std::string> commandLine;  // on the arguments joined by single blanks
    std::optional<std::string> user;         // a user name or numeric id: equal (an id as a number)
    std::optional<std::string> unit;         // on the systemd unit of the process's cgroup
    std::optional<std::string> name;         // on the name as the process list shows it
    // What the rule does with what it matches beyond counting hits (its policy keys).
    RulePolicy policy = {};

    // The value of the match key `key` (see rule_keys.h), if the section gives it.
    const std::optional<std::string>& value(std::string_view key) const;
    // A rule with no key, or with an empty value or one holding a character that could not
    // be read, matches no process.
    bool matchesNothing() const;
};

// Whether `rule` can match a process on this system at all: it is not matchesNothing(), its
// user exists, and processes here belong to units if it asks for one.
bool canMatchHere(const WatchRule& rule);

// The label of a rule section named `sectionName`; empty when it is no rule's section.
std::optional<std::string_view> ruleLabel(std::string_view sectionName);

// The rules `reader` holds, in the order of the file; a label given again (without regard
// to case) is read once, from its first section, as every other key is.
std::vector<WatchRule> readWatchRules(platform::ProfileReader& reader);

// A section named "Protect:" and a label is a protection rule's: the same keys as a watch
// rule's, matched the same way; a process one matches is never lowered or killed by a policy.
constexpr std::string_view kProtectSectionPrefix = "Protect:";
std::vector<WatchRule> readProtectRules(platform::ProfileReader& reader);

// The facts about a process that `rules` need: none for no rule or name-only rules.
platform::FactNeeds factsNeeded(const std::vector<WatchRule>& rules);

// Whether `rule` matches the process listed as `name` with `facts`. A key whose fact is
// missing (not readable) does not match. `ignoreCase`: program, name and user match without
// regard to ASCII case (Windows).
bool ruleMatches(const WatchRule& rule, std::string_view name, const platform::ProcessFacts& facts,
                 bool ignoreCase);

// The index of the first of `rules` that matches, or -1.
std::int32_t firstMatchingRule(const std::vector<WatchRule>& rules, std::string_view name,
                               const platform::ProcessFacts& facts, bool ignoreCase);

// Sets each row's rule from the facts `source` gives now about its process, rows in the
// order of the source's last listing. Reads nothing with no rules.
void assignRules(TCPULOADS& table, platform::ProcessSource& source,
                 const std::vector<WatchRule>& rules, bool ignoreCase);

// What a run would quietly pass over or never match in the rule sections of a profile's
// `entries`: (line number, finding without the file and line) in the order of the file.
// Errors: what a run does not read, and a rule that can never match; warnings: the rest.
std::vector<std::pair<std::size_t, Finding>> ruleFindings(std::span<const ProfileEntry> entries);

// One line for --check: "[Watch:label] program=... user=..." and what it counts; for a rule
// with a policy, its timeline (`hitLimit`: the run's, for a policy judged by hits).
std::string ruleSummary(const WatchRule& rule, std::int32_t hitLimit = 5);

}  // namespace kelvane
