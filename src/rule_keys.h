// The keys of a watch rule's section, once: what each matches or sets, and how its value is
// read. Reading the rules, their findings, --check's summary and the documents walk this table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane {

struct WatchRule;

struct RuleKey {
    enum class Kind {
        Pattern,   // a shell-style pattern on a fact of the process
        User,      // a user name or numeric id
        Percent,   // a whole number of per cent of one processor
        Duration,  // 30s, 5m, 250ms ...
        Over,      // X/Y
        Steps,     // notify, lower@30s, kill@5m
        Scope,     // "process" or "unit"
        Command,   // a program to start, as the kill command is
    };
    std::string_view name;  // matched without regard to case
    Kind kind;
    // A match key's place in the rule; null for a policy key.
    std::optional<std::string> WatchRule::*match = nullptr;
    std::string_view takes;  // what the value is, in words, for findings
};

// Every key, the match keys first, in the order --check shows them.
std::span<const RuleKey> ruleKeys();
// The key named `name` (without regard to case), or null.
const RuleKey* findRuleKey(std::string_view name);
// The names of every key, "program, cmdline, ..., scope", for findings.
std::string ruleKeyNames();

// Takes `value` of `key` into `rule`; empty when taken, else why it was refused (the rule
// then keeps the key's default).
std::string applyRuleKey(const RuleKey& key, const std::string& value, WatchRule& rule);

}  // namespace kelvane
