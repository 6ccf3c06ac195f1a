// Fake command runner and a recording toolkit for tests of the core.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "forms.h"
#include "platform.h"
#include "profile.h"

namespace kelvane::test {

// Records start requests; nothing is ever started.
class FakeCommandRunner final : public platform::CommandRunner {
public:
    using platform::CommandRunner::start;
    std::string start(const std::string& program, const std::string& argument,
                      const platform::KillTarget& target) override
    {
        started.emplace_back(program, argument);
        targets.push_back(target);
        if (onStart)
            onStart();
        return failWith;
    }
    std::string run(const std::vector<std::string>& arguments) override
    {
        ran.push_back(arguments);
        if (onRun)
            onRun();
        return runFailsWith;
    }
    std::vector<std::pair<std::string, std::string>> started;
    std::vector<platform::KillTarget> targets;  // what each start was told about its process
    std::vector<std::vector<std::string>> ran;  // each program run to its end, its arguments
    std::string runFailsWith;                   // non-empty: each run "fails" with this
    std::string failWith;           // non-empty: the start "fails" with this report
    std::function<void()> onStart;  // runs inside the start, e.g. to end a process meanwhile
    std::function<void()> onRun;    // runs inside a run, e.g. to end the processes a stop takes
};

// Records what the window would show; processMessages() runs whatever the test queued, the
// way user actions run between two rows of a pass.
class RecordingToolkit final : public Toolkit {
public:
    void captionChanged(const TLabel& label) override { captions.push_back(label.Name + "=" + label.Caption()); }
    void linesCleared(const TListBox&) override { ++clears; }
    void lineAdded(const TListBox&, const std::string&) override {}
    void positionChanged(const TTrackBar& slider) override { positions.push_back(slider.Position()); }
    void timerChanged(const TTimer& timer) override
    {
        timerEvents.push_back(timer.Running() ? static_cast<int>(timer.Interval()) : 0);
    }
    void processMessages() override
    {
        ++processCalls;
        if (pending.empty())
            return;
        auto actions = std::move(pending);
        pending.clear();
        for (auto& action : actions)
            action();
    }
    void repaintNow() override { ++repaints; }
    void quit() override { ++quits; }
    void showError(const std::string& text) override { errors.push_back(text); }

    std::vector<std::function<void()>> pending;  // run at the next processMessages()
    std::vector<std::string> captions;
    std::vector<int> positions;
    std::vector<int> timerEvents;  // the running interval after each change, 0 = stopped
    std::vector<std::string> errors;
    int clears = 0;
    int processCalls = 0;
    int repaints = 0;
    int quits = 0;
};

}  // namespace kelvane::test
