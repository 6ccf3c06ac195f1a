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

std::string TForm1::watchSummary() const
{
    const auto counted = [](std::int32_t count, const char* one, const char* many) {
        return std::to_string(count) + " " + (count == 1 ? one : many);
    };
    return counted(passes_, "pass", "passes") + ", " + counted(HitCount, "hit", "hits") + ", "
           + counted(kills_, "kill", "kills");
}

void TForm1::trace(const std::string& line) const
{
    if (services_.watchTrace)
        services_.watchTrace(line);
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
        KillCommand = settings.KillCommand;
        WatchNames = settings.WatchNames;
        LogFileName = settings.LogFileName;
        TrackBar1.SetPosition(settings.Abtastrate);  // runs TrackBar1Change if it moves
        CyclesLeft = settings.Zyklen;
        HitLimit = settings.Anzahl;
    }  // the settings file is released before the log file is looked at
    ensureLogFile(LogFileName);
    TrackBar1Change(this);
    HitCount = 0;
    Button1Click(this);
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

platform::KillTarget TForm1::judgedProcess(std::size_t row, const std::string& loadText)
{
    platform::KillTarget target;
    target.loadText = loadText;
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
    // The trace's words are made only when someone reads them: a tick without --verbose
    // builds no text for it.
    const bool tracing = static_cast<bool>(services_.watchTrace);
    const auto pass = [this] { return "pass " + std::to_string(passes_) + ": "; };
    const auto cyclesLeft = [this] {
        const std::int32_t left = std::max(CyclesLeft, 0);
        return std::to_string(left) + (left == 1 ? " cycle left" : " cycles left");
    };

    const auto& lines = ListBox1.Items();
    const std::size_t count = lines.size();
    if (count == 0 && tracing)
        trace(pass() + "nothing over the limit, " + cyclesLeft());
    for (std::size_t index = 0; index < count && index < lines.size(); ++index) {
        const OverLimitLine line = parseOverLimitLine(lines[index]);
        Label2.SetCaption(line.loadText + " %: " + line.name);
        if (!isWatched(line.name, WatchNames)) {
            if (tracing)
                trace(pass() + lines[index] + ", not watched, " + cyclesLeft());
            continue;
        }
        if (HitCount < std::numeric_limits<std::int32_t>::max())
            ++HitCount;
        if (tracing)
            trace(pass() + lines[index] + ", watched, hit " + std::to_string(HitCount) + " of "
                  + std::to_string(HitLimit) + ", " + cyclesLeft());
        Label1.SetCaption(std::to_string(HitCount));
        toolkit_->repaintNow();
        if (HitCount >= HitLimit) {
            ++kills_;
            ShellRun(services_.runner, KillCommand, line.exactName,
                     judgedProcess(ListBox1.Objects(index), line.loadText));
            appendLogLine(LogFileName, line.loadText, line.exactName);  // throws: pass abandoned
            Close();
        }
    }
}

}  // namespace kelvane
