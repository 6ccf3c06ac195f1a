// A watch that goes on run after run reads its settings anew for each run. When the file
// vanishes, can't be read or draws an error, the watch keeps the last settings that worked
// rather than falling back to the defaults (which watch nothing), and says so once; it says
// so again once the file works.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace kelvane {

class SettingsKeeper {
public:
    // The file's bytes, or why it can't be read.
    struct Reading {
        std::optional<std::string> text;
        std::string problem;  // when there is no text
    };
    using Read = std::function<Reading()>;
    // The errors a file's bytes draw (the settings check's), one line each; none: it works.
    using Errors = std::function<std::vector<std::string>(const std::string& text)>;
    // The file's own reader, as a single run opens it.
    using Open = std::function<std::unique_ptr<platform::ProfileReader>()>;

    SettingsKeeper(std::string path, Read read, Errors errors, Open open);

    // The settings for the next run: the file's when it works (or when none has worked yet,
    // so that a first run reads what it always read), else the last text that worked.
    std::unique_ptr<platform::ProfileReader> open();
    // Whether the last open() kept older settings in place of the file's.
    bool kept() const { return kept_; }
    // Points at the flag above, for a run that tells whether it watches with kept settings.
    const bool* keptFlag() const { return &kept_; }

private:
    // Why the file's text (or its absence) can't be taken; empty when it can.
    std::string problemWith(const Reading& reading);

    std::string path_;
    Read read_;
    Errors errors_;
    Open openFile_;
    std::optional<std::string> lastGood_;
    // The last text judged and what was found, so that an unchanged file is not judged again.
    std::optional<std::string> lastJudged_;
    std::string lastProblem_;
    bool kept_ = false;
};

}  // namespace kelvane
