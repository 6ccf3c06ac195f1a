// Headless message loop for runs under cron, systemd timers, ssh or the Task Scheduler.
#include "gui/headless/headless.h"

#include "gui/gui.h"

#include <algorithm>

#include "platform.h"
#include "report.h"

namespace kelvane::gui {

using platform::monotonicNs;

std::uint64_t nextDueNs(std::uint64_t dueNs, std::uint64_t nowNs, std::uint32_t intervalMs)
{
    // Deliberate: ticks never bunch. A tick taken late (a busy machine, a stopped and
    // continued run) is followed by the next one a full interval after it was taken, not at
    // once to catch up: missed ticks are not made up, so that no two passes run back to back
    // and measure nearly nothing.
    const std::uint64_t interval = std::uint64_t{intervalMs} * 1'000'000u;
    return std::max(dueNs, nowNs) + interval;
}

namespace {

class HeadlessToolkit final : public Toolkit {
public:
    HeadlessToolkit(TForm1& form, HeadlessOptions options) : form_(form), options_(options) {}

    void captionChanged(const TLabel&) override {}
    void linesCleared(const TListBox&) override {}
    void lineAdded(const TListBox&, const std::string&) override {}
    void positionChanged(const TTrackBar&) override {}
    void timerChanged(const TTimer& timer) override
    {
        dueNs_ = monotonicNs() + std::uint64_t{timer.Interval()} * 1'000'000u;
    }
    void processMessages() override
    {
        // Re-entrant: a close signal (or a reload signal, which ends the run so that the next
        // one reads the settings anew) becomes a close request between two rows of a pass.
        if (platform::closeSignalled() || platform::reloadSignalled())
            form_.closeRequested();
    }
    void repaintNow() override {}
    void quit() override {}
    void showError(const std::string& text) override
    {
        report(text);
        if (options_.endAtError)
            form_.Close();
    }

    // Sleeps until the next tick is due, a signal arrives or it is time to tell that the watch
    // still waits; true when a tick is due.
    bool waitForTick()
    {
        const std::uint64_t wakeEvery = std::uint64_t{options_.wakeEveryMs} * 1'000'000u;
        const bool wakeFirst = wakeEvery != 0 && lastWakeNs_ + wakeEvery < dueNs_;
        if (!platform::sleepUntilNs(wakeFirst ? lastWakeNs_ + wakeEvery : dueNs_))
            return false;
        lastWakeNs_ = monotonicNs();
        if (wakeFirst) {
            form_.reportStillWaiting();
            return false;
        }
        dueNs_ = nextDueNs(dueNs_, lastWakeNs_, form_.Timer1.Interval());
        return true;
    }

private:
    TForm1& form_;
    HeadlessOptions options_;
    std::uint64_t lastWakeNs_ = monotonicNs();
    std::uint64_t dueNs_ = monotonicNs() + 1'000'000'000u;  // the layout's 1000 ms
};

}  // namespace

int runHeadless(TForm1& form, HeadlessOptions options)
{
    HeadlessToolkit toolkit(form, options);
    form.attach(toolkit);
    platform::installCloseSignals();
    form.create();
    if (options.endAtError && form.Application.Terminated())
        return 0;
    if (!form.Timer1.Running()) {
        report(
            "the sampling interval (\"Abtastrate\") is 0 ms, so no tick would ever come "
            "and without a window nothing could end the run; stopping.");
        return 2;
    }
    while (!form.Application.Terminated()) {
        if (platform::closeSignalled() || platform::reloadSignalled()) {
            form.closeRequested();
            break;
        }
        if (toolkit.waitForTick())
            form.timerFired();
    }
    return 0;
}

int runRepeatedly(const Services& services, HeadlessOptions options)
{
    options.endAtError = true;
    // SIGHUP ends the run that is going on; the next one reads the settings anew.
    platform::installReloadSignal();
    for (;;) {
        TForm1 form(services);
        if (options.eachRun)
            options.eachRun(&form);
        const int code = runHeadless(form, options);
        form.reportRunEnded();
        if (options.eachRun)
            options.eachRun(nullptr);
        if (code != 0)
            return code;
        if (errorReportCount() > 0)
            return 1;
        if (platform::closeSignalled())
            return 0;
        platform::takeReloadSignal();
    }
}

}  // namespace kelvane::gui
