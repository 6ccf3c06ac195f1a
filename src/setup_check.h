// What a run with these settings would do that keeps it from watching, judged without
// watching: the settings check's errors and warnings beyond the file's own text.
#pragma once

#include <string>
#include <vector>

#include "findings.h"
#include "platform.h"
#include "setting_keys.h"
#include "watch_rules.h"

namespace kelvane {

// What the system says of the run's surroundings, for the settings at hand.
struct SetupFacts {
    platform::CommandCheck command;  // of starting the kill command (unused when it is empty)
    std::string logProblem;          // why the log could not take a line; empty: nothing
    std::string logFolderShared;     // how others can write the log's folder; empty: they can't
    std::string openFiles;           // why too few files may be open to watch; empty: enough
    std::string metricsDir;          // --metrics-dir; empty: no metrics
    std::string metricsProblem;      // why no file can be made there; empty: nothing
    // A unit that processes of a scope=unit rule run in now, and what starts it again after a
    // stop (a socket, a timer, a path); only units something starts again.
    struct UnitTrigger {
        std::string rule;
        std::string unit;
        std::string triggeredBy;
    };
    std::vector<UnitTrigger> unitTriggers;
};

// Errors: an interval that stops sampling, a kill command that can't be started, a log or a
// metrics folder that can't be written. Warnings: a kill command that is opened as a document, a log in a folder
// others can write, nothing watched (no "check" and no watch rule that can match: `ruleWatches`
// is false), a scope=unit rule's unit that something starts again after its stop.
std::vector<Finding> setupFindings(const Settings& settings, const SetupFacts& facts,
                                   bool ruleWatches = false);

// The facts above, asked of the system for `settings` (and the metrics folder `metricsDir`);
// for the units, the processes that `rules` match now.
SetupFacts setupFactsFor(const Settings& settings, const std::string& metricsDir = {},
                         const std::vector<WatchRule>& rules = {});

}  // namespace kelvane
