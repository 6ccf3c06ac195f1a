// The verdict of one line of the over-limit list: who watches its process (a watch rule, the
// watched names, or nobody), by whose count (the process's own or the one all of them share),
// the hit, and whether the count reached the hit limit. Plain counting, no events, no launch.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "sampling.h"
#include "watch_rules.h"

namespace kelvane {

struct LineVerdict {
    bool watched = false;       // a hit was counted
    bool ownCount = false;      // ... in the process's own count, not the shared one
    std::int32_t hits = 0;      // the count the line was judged by, after its hit
    bool limitReached = false;  // a watched line whose count reached the hit limit
    std::int32_t rule = -1;     // the rule that watches the process; -1: "check" or none
    // The rule has a policy of its own: the line is left to the policy pass (no hit here).
    bool byPolicy = false;
};

// What the verdict of a line reads and counts into.
struct JudgeState {
    std::span<const WatchRule> rules;
    std::string_view watchNames;
    bool perProcessHits = false;
    std::int32_t hitLimit = 0;
    std::int32_t& sharedHits;
};

// Judges the line naming `name`, whose table row is `row` (null: the line names no row), and
// counts its hit into the row's or the shared count.
LineVerdict judgeLine(std::string_view name, TCPULOAD* row, JudgeState& state);

}  // namespace kelvane
