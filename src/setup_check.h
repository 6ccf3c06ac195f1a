// What a run with these settings would do that keeps it from watching, judged without
// watching: the settings check's errors and warnings beyond the file's own text.
#pragma once

#include <string>
#include <vector>

#include "findings.h"
#include "platform.h"
#include "setting_keys.h"

namespace kelvane {

// What the system says of the run's surroundings, for the settings at hand.
struct SetupFacts {
    platform::CommandCheck command;  // of starting the kill command (unused when it is empty)
    std::string logProblem;          // why the log could not take a line; empty: nothing
    std::string logFolderShared;     // how others can write the log's folder; empty: they can't
    std::string openFiles;           // why too few files may be open to watch; empty: enough
    std::string metricsDir;          // --metrics-dir; empty: no metrics
    std::string metricsProblem;      // why no file can be made there; empty: nothing
};

// Errors: an interval that stops sampling, a kill command that can't be started, a log or a
// metrics folder that can't be written. Warnings: a kill command that is opened as a document, a log in a folder
// others can write, nothing watched (no "check" and no watch rule that can match: `ruleWatches`
// is false).
std::vector<Finding> setupFindings(const Settings& settings, const SetupFacts& facts,
                                   bool ruleWatches = false);

// The facts above, asked of the system for `settings` (and the metrics folder `metricsDir`).
SetupFacts setupFactsFor(const Settings& settings, const std::string& metricsDir = {});

}  // namespace kelvane
