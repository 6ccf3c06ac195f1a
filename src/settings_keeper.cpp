// Keeping the last settings that worked: judged only when the file's bytes change.
#include "settings_keeper.h"

#include "profile.h"
#include "report.h"

namespace kelvane {

SettingsKeeper::SettingsKeeper(std::string path, Read read, Errors errors, Open open)
    : path_(std::move(path)), read_(std::move(read)), errors_(std::move(errors)), openFile_(std::move(open))
{
}

std::string SettingsKeeper::problemWith(const Reading& reading)
{
    if (!reading.text)
        return "it can't be read (" + reading.problem + ")";
    if (lastJudged_ && *lastJudged_ == *reading.text)
        return lastProblem_;
    lastJudged_ = reading.text;
    lastProblem_.clear();
    const std::vector<std::string> errors = errors_(*reading.text);
    if (!errors.empty()) {
        lastProblem_ = "it has " + std::string(errors.size() == 1 ? "an error" : "errors") + ": " + errors.front();
        if (errors.size() > 1)
            lastProblem_ += " (and " + std::to_string(errors.size() - 1) + " more; see kelvane --check)";
    }
    return lastProblem_;
}

std::unique_ptr<platform::ProfileReader> SettingsKeeper::open()
{
    const Reading reading = read_();
    const std::string problem = problemWith(reading);
    if (problem.empty()) {
        if (kept_)
            report("the settings file '" + escapedText(path_) + "' works again; its settings are in force",
                   platform::Priority::Notice);
        kept_ = false;
        lastGood_ = reading.text;
        return openFile_();
    }
    if (!lastGood_) {
        // Nothing has worked yet: the run reads what a single run would (the defaults for a
        // file that can't be read), as it always did; the findings at start said why.
        return openFile_();
    }
    if (!kept_)
        reportWorkedAround("the settings file '" + escapedText(path_) + "' no longer works: " + escapedText(problem)
                           + "; the last settings that worked stay in force until it is mended");
    kept_ = true;
    return std::make_unique<TextProfile>(*lastGood_);
}

}  // namespace kelvane
