// Start-up, the slider, and the tick: sample every row, list the rows over the limit, judge
// the list. Every toolkit entry point shows an error that escapes its handler and goes on.
#include "main.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "launch.h"
#include "settings.h"
#include "verdict.h"

namespace kelvane {

namespace {

const std::string kNoRule;  // the label of "check"

}  // namespace

TForm1::TForm1(Services services) : toolkit_(&nullToolkit_), services_(std::move(services))
{
    TrackBar1.OnChange = [this] { TrackBar1Change(&TrackBar1); };
}

template <typename Handler>
void TForm1::guarded(Handler&& handler)
{
    try {
        handler();
    } catch (const std::exception& error) {
        Application.ShowException(error.what());
    } catch (...) {
        Application.ShowException("Unknown error");
    }
}

void TForm1::create()
{
    guarded([this] { FormCreate(this); });
    Application.SetMainFormReady();
}

void TForm1::timerFired()
{
    guarded([this] { Timer1Timer(&Timer1); });
}

void TForm1::killClicked()
{
    guarded([this] { Button3Click(&Button3); });
}

void TForm1::sliderScrolled(int position)
{
    guarded([this, position] { TrackBar1.UserScrolled(position); });
}

template <typename Event>
void TForm1::tell(void (WatchListener::*member)(const Event&), const Event& event) const
{
    for (WatchListener* listener : services_.listeners)
        (listener->*member)(event);
}

void TForm1::reportRunEnded()
{
    tell(&WatchListener::runEnded, RunEnded{passes_, hits_, kills_});
}

void TForm1::reportStillWaiting()
{
    tell(&WatchListener::stillWaiting, StillWaiting{});
}

void TForm1::closeRequested()
{
    Close();
}

void TForm1::FormCreate(TObject*)
{
    {
        const auto reader = services_.openSettings();
        const Settings settings = readSettings(*reader, services_.defaultLogFile);
        KillCommand = settings.killCommand;
        WatchNames = settings.watchNames;
        LogFileName = settings.logFile;
        TrackBar1.SetPosition(settings.intervalMs);  // runs TrackBar1Change if it moves
        CyclesLeft = settings.cycles;
        HitLimit = settings.hitLimit;
        PerProcessHits = settings.perProcessHits != 0;
        WatchRules = readWatchRules(*reader);
    }  // the settings file is released before the log file is looked at
    ensureLogFile(LogFileName);
    TrackBar1Change(this);
    HitCount = 0;
    Button1Click(this);
    if (!services_.listeners.empty()) {
        RunStarted started{Timer1.Interval(), CyclesLeft, HitLimit, CPULoads.size(), WatchNames, KillCommand};
        started.watched = watchedRows();
        started.settingsKept = services_.settingsKept != nullptr && *services_.settingsKept;
        tell(&WatchListener::runStarted, started);
    }
}

std::size_t TForm1::watchedRows() const
{
    std::size_t watched = 0;
    for (const TCPULOAD& row : CPULoads) {
        const bool byRule = row.Rule >= 0 && static_cast<std::size_t>(row.Rule) < WatchRules.size();
        if (byRule || isWatched(trimControls(row.ExeName), WatchNames))
            ++watched;
    }
    return watched;
}

void TForm1::TrackBar1Change(TObject*)
{
    Timer1.SetInterval(static_cast<std::uint32_t>(TrackBar1.Position()));
    Label1.SetCaption("Refresh-Interval: " + std::to_string(TrackBar1.Position()) + "ms");
}

void TForm1::Button1Click(TObject*)
{
    CPULoads.clear();
    ListBox1.Clear();
    CPULoads = buildTable(services_.processes);
    // What the rules match on is read once, here: a tick reads nothing more for them.
    assignRules(CPULoads, services_.processes, WatchRules, platform::kNamesIgnoreCase);
    // Deliberate: the count starts once the baseline is taken, however long building the
    // table took, so that the first tick measures a full interval.
    Timer1.SetEnabled(true);
    Timer1.Restart();
}

void TForm1::Timer1Timer(TObject*)
{
    // Deliberate: a tick that falls due while a pass runs is dropped; it would clear the list
    // under the running pass and count a cycle twice.
    if (sampling_)
        return;
    struct PassFlag {
        bool& flag;
        explicit PassFlag(bool& f) : flag(f) { flag = true; }
        ~PassFlag() { flag = false; }
    } pass(sampling_);

    samplePass(CPULoads, services_.processes, scratch_, Timer1.Interval());
    Button2Click(this);
}

void TForm1::Button2Click(TObject* Sender)
{
    ListBox1.Clear();
    // The interval the samples were taken at: the slider may move between two rows.
    const std::uint32_t intervalMs = Timer1.Interval();
    for (std::size_t index = 0; index < CPULoads.size(); ++index) {
        const TCPULOAD& row = CPULoads[index];
        const std::uint32_t load = loadPercent(row, intervalMs);
        // Re-entrant: the slider, "Kill" and a close of the window may run here; a tick that
        // falls due is dropped by Timer1Timer.
        Application.ProcessMessages();
        // Deliberate: our own row is never listed (see Services::ownPid).
        if (isOverLimit(load) && (services_.ownPid == 0 || row.PID != services_.ownPid))
            ListBox1.Add(overLimitLine(load, row.ExeName), index);
    }
    Button3Click(Sender);
}

platform::KillTarget TForm1::judgedProcess(std::size_t row, const std::string& loadText,
                                           const std::string& rule)
{
    platform::KillTarget target;
    target.loadText = loadText;
    target.rule = rule;
    if (row < CPULoads.size()) {
        target.pid = CPULoads[row].PID;
        target.processDescriptor = services_.processes.processDescriptor(row);
        target.startTime = services_.processes.startTime(row);
    }
    return target;
}

void TForm1::Button3Click(TObject*)
{
    if (CyclesLeft > std::numeric_limits<std::int32_t>::min())
        --CyclesLeft;
    if (CyclesLeft < 1)
        Close();
    if (passes_ < std::numeric_limits<std::int32_t>::max())
        ++passes_;
    // Events are made only when someone listens: a plain tick builds nothing for them.
    const bool telling = !services_.listeners.empty();

    const auto& lines = ListBox1.Items();
    const std::size_t count = lines.size();
    for (std::size_t index = 0; index < count && index < lines.size(); ++index) {
        const OverLimitLine line = parseOverLimitLine(lines[index]);
        Label2.SetCaption(line.loadText + " %: " + line.name);
        const std::size_t row = ListBox1.Objects(index);
        const bool listed = row < CPULoads.size();
        // A rule names the process exactly and comes first; "check" watches the rest.
        const std::int32_t rule = listed ? CPULoads[row].Rule : -1;
        const bool byRule = rule >= 0 && static_cast<std::size_t>(rule) < WatchRules.size();
        const bool watched = byRule || isWatched(line.name, WatchNames);
        const std::string& ruleLabel = byRule ? WatchRules[static_cast<std::size_t>(rule)].label : kNoRule;
        // Deliberate: a process judged by its own hits can't be pushed to the limit by the
        // hits of another process, of another user, that happens to be watched too.
        const bool ownCount = listed && (byRule || PerProcessHits);
        std::int32_t hits = ownCount ? CPULoads[row].Hits : HitCount;
        if (watched) {
            if (hits < std::numeric_limits<std::int32_t>::max())
                ++hits;
            if (ownCount)
                CPULoads[row].Hits = hits;
            else
                HitCount = hits;
            if (hits_ < std::numeric_limits<std::int32_t>::max())
                ++hits_;
        }
        if (telling) {
            JudgedLine judged{passes_, lines[index], line.exactName, line.loadText,
                              listed ? CPULoads[row].PID : 0, watched, hits, HitLimit, CyclesLeft};
            judged.rule = ruleLabel;
            judged.ownCount = watched && ownCount;
            tell(&WatchListener::lineJudged, judged);
        }
        if (!watched)
            continue;
        Label1.SetCaption(std::to_string(hits));
        toolkit_->repaintNow();
        if (hits >= HitLimit) {
            ++kills_;
            const platform::KillTarget target = judgedProcess(row, line.loadText, ruleLabel);
            if (telling) {
                platform::FactNeeds needs;
                needs.program = needs.commandLine = needs.user = needs.unit = true;
                const platform::ProcessFacts facts =
                    listed ? services_.processes.processFacts(row, needs) : platform::ProcessFacts{};
                tell(&WatchListener::killDue, KillDue{target, line.exactName, KillCommand, hits, facts});
            }
            const std::string problem = ShellRun(services_.runner, KillCommand, line.exactName, target);
            if (telling)
                tell(&WatchListener::killStarted,
                     KillStarted{target, line.exactName, KillCommand, problem, hits});
            appendLogLine(LogFileName, line.loadText, line.exactName);  // throws: pass abandoned
            Close();
        }
    }
    if (telling)
        tell(&WatchListener::passDone, PassDone{passes_, count, HitCount, CyclesLeft});
}

}  // namespace kelvane
