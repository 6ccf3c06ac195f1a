// The window unit over a scripted process world: what every test of a form starts from.
// The toolkit is each test's own (a recording one, the Qt window, the Win32 window, none).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "fake_process_source.h"
#include "fakes.h"
#include "main.h"
#include "profile.h"
#include "temp_dir.h"
#include "watch_events.h"

namespace kelvane::test {

// Records every event of a run as the facts it was told, names copied.
class RecordingListener final : public WatchListener {
public:
    struct Line {
        std::int32_t pass;
        std::string line;
        std::string name;
        std::uint32_t pid;
        bool watched;
        std::int32_t hitCount;
    };
    void runStarted(const RunStarted& started) override { processes = started.processes; ++runs; }
    void lineJudged(const JudgedLine& judged) override
    {
        lines.push_back({judged.pass, std::string(judged.line), std::string(judged.name), judged.pid,
                         judged.watched, judged.hitCount});
    }
    void passDone(const PassDone& done) override { passes.push_back(done.pass); }
    void killStarted(const KillStarted& kill) override
    {
        kills.push_back(std::string(kill.name) + (kill.problem.empty() ? "" : " (" + std::string(kill.problem) + ")"));
    }
    void runEnded(const RunEnded& ended) override { summary = ended; }

    int runs = 0;
    std::size_t processes = 0;
    std::vector<Line> lines;
    std::vector<std::int32_t> passes;
    std::vector<std::string> kills;
    RunEnded summary{-1, -1, -1};
};

struct ScriptedForm {
    TempDir dir;
    FakeProcessSource world;
    FakeCommandRunner runner;
    std::unique_ptr<TForm1> form;
    std::uint32_t ownPid = 0;                  // what the form takes for its own process
    std::string logName = "kelvane.log";       // the default log's name in the temp folder
    std::vector<WatchListener*> listeners;

    std::string defaultLog() const { return dir.file(logName); }

    // Builds the form reading `ini` as its settings file, over `source` (the scripted world
    // when none); start-up has not run yet.
    TForm1& build(const std::string& ini, platform::ProcessSource* source = nullptr)
    {
        form = std::make_unique<TForm1>(Services{
            source != nullptr ? *source : world, runner,
            [ini] { return std::make_unique<TextProfile>(ini); }, defaultLog(), ownPid, listeners});
        return *form;
    }

    // One tick after `ms`, in which each of `busy` used `percent` of a processor.
    void tick(std::initializer_list<std::uint32_t> busy = {}, std::uint32_t percent = 90,
              std::uint32_t ms = 100)
    {
        world.advanceMs(ms);
        for (const auto pid : busy)
            world.addCpuMs(pid, std::uint64_t{percent} * ms / 100);
        form->timerFired();
    }
};

}  // namespace kelvane::test
