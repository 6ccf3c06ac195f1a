// What a run tells its listeners: facts, no text. The trace, the summary and any other output
// turn them into their own form; the pass only says what happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform.h"
#include "policy.h"

namespace kelvane {

// How many processes of the table one watch rule (or "check", with an empty label) watches.
struct RuleWatching {
    std::string_view rule;
    std::size_t watched = 0;
};

// The watch is set up: settings read, process table built.
struct RunStarted {
    std::uint32_t intervalMs = 0;
    std::int32_t cycles = 0;
    std::int32_t hitLimit = 0;
    std::size_t processes = 0;      // rows in the process table
    std::string_view watchNames;
    std::string_view killCommand;
    std::size_t watched = 0;        // rows that a watch rule or "check" watches
    // The settings file could not be read or had an error, so the last settings that worked
    // are in force (a repeating watch only).
    bool settingsKept = false;
    // Each watch rule in the order of the file, then "check": the processes each watches.
    std::span<const RuleWatching> rules = {};
    // The rules and the keys this run works with, as one line (see settingsInForce()).
    std::string_view settingsInForce = {};
};

// One line of the over-limit list as the verdict pass judged it.
struct JudgedLine {
    std::int32_t pass = 0;          // verdict passes so far, this one included
    std::string_view line;          // as the list shows it: "93 %: calc.exe"
    std::string_view name;          // the process name, byte for byte
    std::string_view loadText;      // "93"
    std::uint32_t pid = 0;          // 0: the line names no row
    bool watched = false;
    std::int32_t hitCount = 0;      // after this line: the count it was judged by
    std::int32_t hitLimit = 0;
    std::int32_t cyclesLeft = 0;    // may be below 0
    std::string_view rule = {};     // the watch rule that watches it; empty: "check" or none
    bool ownCount = false;          // hitCount is this process's own, not the shared count
};

// A verdict pass has judged every line.
struct PassDone {
    std::int32_t pass = 0;
    std::size_t lines = 0;          // lines judged
    std::int32_t hitCount = 0;
    std::int32_t cyclesLeft = 0;
};

// A line reached the hit limit: the kill command is started right after this (while the
// process still runs, so that a listener can still look at it).
struct KillDue {
    const platform::KillTarget& target;
    std::string_view name;          // its one argument
    std::string_view command;       // empty: a dry run
    std::int32_t hitCount = 0;
    const platform::ProcessFacts& facts;  // its command line, user and unit, read now
    // The rule's scope=unit: the kill stops the process's whole unit (`unit`; empty: it has
    // none) through the service manager instead of starting the command.
    bool stopsUnit = false;
    std::string_view unit = {};
};

// The kill command was started (or, with no command, the kill is only logged).
struct KillStarted {
    const platform::KillTarget& target;  // its rule: the watch rule that judged it
    std::string_view name;          // its one argument
    std::string_view command;       // empty: a dry run
    std::string_view problem;       // why it could not be started; empty when it was
    std::int32_t hitCount = 0;
    bool stopsUnit = false;         // as in KillDue: the stop of `unit` was asked for
    std::string_view unit = {};
};

// What became of a kill of a repeating watch (only a kill command that started, for a process
// that could be held, gets one): its process ended within the kill's grace time and a margin,
// or it still ran past that deadline. Told once per kill, at a tick or at a run's start.
struct KillResult {
    enum class Kind { Ended, Survived };
    const platform::KillTarget& target;  // its rule: the watch rule that judged it
    const platform::ProcessFacts& facts;  // as read for the kill
    std::string_view name;          // the kill command's one argument
    std::string_view command;
    std::int32_t hitCount = 0;
    Kind result = Kind::Ended;
    std::uint64_t deadlineMs = 0;   // how long after the command started the process had to end
};

// The run is over; what it did in all.
struct RunEnded {
    std::int32_t passes = 0;
    std::int32_t hits = 0;
    std::int32_t kills = 0;
};

// A watch rule's policy acted on a process (only rules with policy keys do).
struct PolicyActed {
    enum class Kind {
        Breach,     // the breach was confirmed: an episode begins
        Step,       // a step was taken (or could not be): `step`, `problem`
        Restored,   // the priority was given back: `reason`, `problem` says what became of it
        Protected,  // a step was held back: the process is protected (`reason` says by what)
        Ended,      // the episode ended (the load stayed under restore_below)
        // Lowered, it stayed over the limit while other work waited for a processor
        // (`recentLoads`, `limitPercent`, `waitingPercent`); the steps go on
        Ineffective,
    };
    Kind kind = Kind::Breach;
    std::string_view rule;          // the rule's label
    std::uint32_t pid = 0;
    std::string_view name;          // the process's listed name
    StepKind step = StepKind::Notify;
    std::string_view reason;        // Restored: recovered, exit, gone ...; Protected: by what
    std::string_view problem;       // empty: the step or the undo did what it should
    std::span<const std::uint32_t> recentLoads;  // Breach: the last measured loads
    std::uint32_t limitPercent = 0;
    double waitingPercent = 0;      // Ineffective: the share of time some work waited, %
};

// The watch waits for its next tick and is still alive: told between ticks by a loop that was
// asked to wake for it (see outputs::Outputs::wakeEveryMs()), never by a plain run.
struct StillWaiting {};

// Every event has a default that does nothing, so a listener overrides what it shows.
// Events come from the message loop's thread, in the order they happen.
class WatchListener {
public:
    virtual ~WatchListener() = default;
    virtual void runStarted(const RunStarted&) {}
    virtual void lineJudged(const JudgedLine&) {}
    virtual void passDone(const PassDone&) {}
    virtual void killDue(const KillDue&) {}
    virtual void killStarted(const KillStarted&) {}
    virtual void killResult(const KillResult&) {}
    virtual void runEnded(const RunEnded&) {}
    virtual void stillWaiting(const StillWaiting&) {}
    virtual void policyActed(const PolicyActed&) {}
};

}  // namespace kelvane
