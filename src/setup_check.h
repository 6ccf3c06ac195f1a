// What a run with these settings would do that keeps it from watching, judged without
// watching: the settings check's errors and warnings beyond the file's own text.
#pragma once

#include <string>
#include <vector>

#include "platform.h"
#include "setting_keys.h"

namespace kelvane {

struct Finding {
    enum class Severity { Warning, Error };
    Severity severity = Severity::Warning;
    std::string text;  // one line, no program prefix, no line end
};

// `command` is what the system says of starting the kill command (unused when it is empty),
// `logProblem` why the log could not take a line (empty: nothing stands in the way).
// Errors: an interval that stops sampling, a kill command that can't be started, a log that
// can't be written. Warnings: a kill command that is opened as a document, nothing watched.
std::vector<Finding> setupFindings(const Settings& settings, const platform::CommandCheck& command,
                                   const std::string& logProblem);

}  // namespace kelvane
