// The main window unit: the watch state, start-up, and the order of a tick
// (sample, list, judge, maybe launch and log). Widgets live in gui/<toolkit>/ and call in here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "forms.h"
#include "kill_results.h"
#include "platform.h"
#include "policy.h"
#include "priority_control.h"
#include "sampling.h"
#include "watch_events.h"
#include "watch_rules.h"

namespace kelvane {

// What the window needs from outside; the program body passes the real backends, tests fakes.
struct Services {
    platform::ProcessSource& processes;
    platform::CommandRunner& runner;
    // Opens the settings file; called once by start-up and released right after.
    std::function<std::unique_ptr<platform::ProfileReader>()> openSettings;
    std::string defaultLogFile;  // the program's path with ".log"
    // Our own process, sampled like any other but never listed, so that a watched name that is
    // ours never has us judge ourselves (or, by name, another running copy). 0: none.
    std::uint32_t ownPid = 0;
    // Told what the run does (watch_events.h), in order; none: a plain run builds no event.
    std::vector<WatchListener*> listeners = {};
    // The settings file could not be read or had an error and the last settings that worked
    // are read instead (see RunStarted::settingsKept).
    const bool* settingsKept = nullptr;
    // The state of the watch rules' policies, kept across the runs of a repeating watch; null:
    // each form keeps its own for its run, and gives every lowered priority back at its end.
    PolicyEngine* policy = nullptr;
    // Lowers priorities and gives them back; null: the "lower" step can't be taken here.
    PriorityControl* priorities = nullptr;
    // The kills whose result is not known yet, kept across the runs of a repeating watch; null:
    // a kill gets no result (a plain run ends at its kill).
    KillResults* killResults = nullptr;
};

class TForm1 : public TObject {
public:
    explicit TForm1(Services services);

    // Mirrors the components on `toolkit` from now on (the form starts with a null toolkit).
    void attach(Toolkit& toolkit) { toolkit_ = &toolkit; }
    // Mirrors nothing from now on: what a window calls as it goes, so that the form never
    // calls into a window that is gone.
    void detach() { toolkit_ = &nullToolkit_; }

    // Creation, then the window becomes the main window: what the program body runs.
    void create();

    // Toolkit entry points: each runs its handler and shows an error that escapes it.
    void timerFired();
    void killClicked();
    void sliderScrolled(int position);
    void closeRequested();  // the user closed the window, or SIGTERM/SIGINT

    void Close() { Application.Terminate(); }

    // Tells the listeners that the run is over and what it did in all.
    void reportRunEnded();
    // Tells the listeners that the watch is waiting for its next tick.
    void reportStillWaiting();

    // The handlers.
    void FormCreate(TObject* Sender);
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void Timer1Timer(TObject* Sender);
    void TrackBar1Change(TObject* Sender);
    void Button3Click(TObject* Sender);

private:
    Toolkit* toolkit_;
    NullToolkit nullToolkit_;
    Services services_;

public:
    // The client area the components are laid out in, in pixels; the list is docked to its
    // left edge at full height. Both windows size themselves and the list's lines from here.
    static constexpr int kClientWidth = 333;
    static constexpr int kClientHeight = 198;
    static constexpr int kListItemHeight = 13;

    TApplication Application{toolkit_};
    // Components, in the order the window creates them.
    TLabel Label1{toolkit_, "Label1", {165, 75, 0, 0}};
    TLabel Label2{toolkit_, "Label2", {165, 55, 0, 0}};
    TButton Button1{toolkit_, "Button1", {245, 165, 75, 25}, "Start", false};
    TListBox ListBox1{toolkit_, "ListBox1", {0, 0, 156, kClientHeight}};
    TTrackBar TrackBar1{toolkit_, "TrackBar1", {165, 5, 150, 31}};
    TButton Button2{toolkit_, "Button2", {245, 140, 75, 25}, "show", false};
    TButton Button3{toolkit_, "Button3", {160, 95, 75, 25}, "Kill", true};
    TTimer Timer1{toolkit_};

    // The watch state.
    std::string LogFileName;
    std::string WatchNames;
    std::string KillCommand;
    std::int32_t HitCount = 0;
    std::int32_t HitLimit = 0;
    std::int32_t CyclesLeft = 0;
    // The watch rules of the settings file, and whether a process that "check" names is
    // judged by its own hits (the row's) rather than by HitCount, which all of them share.
    // A process a rule matches is always judged by its own.
    std::vector<WatchRule> WatchRules;
    bool PerProcessHits = false;
    // [Protect:LABEL] sections: a process one of them matches is never lowered or killed by a
    // rule's policy.
    std::vector<WatchRule> ProtectRules;

    // The process table, emptied when the window goes.
    TCPULOADS CPULoads;

private:
    template <typename Handler>
    void guarded(Handler&& handler);
    // What the kill command learns about the process of table row `row` (any number: a line
    // without a row gives only the load text).
    platform::KillTarget judgedProcess(std::size_t row, const std::string& loadText,
                                       const std::string& rule);

    // Rows of the table that a watch rule or "check" watches.
    std::size_t watchedRows() const;
    // The kill of the process of table row `row` (any number: a line without a row) named
    // `name` at `loadText`: tells the listeners, starts the kill command, appends the log line
    // (throws: the pass is abandoned) and requests the close.
    // With `wholeUnit` (a rule's scope=unit), the service manager stops the process's unit
    // instead, unless the unit is one that must never be stopped.
    void killProcess(std::size_t row, const std::string& name, const std::string& loadText,
                     const std::string& rule, std::int32_t hits, std::optional<std::uint64_t> graceMs = {},
                     bool wholeUnit = false);
    // Tells the listeners what became of each kill whose result is known now.
    void checkKillResults();
    // The unit of our own process (ownPid's row); empty when unknown.
    std::optional<std::string> ownUnit();
    // Whether the process of table row `row` has ended since it was listed.
    bool processEnded(std::size_t row);
    // The rows whose rule has a policy of its own, judged over the table after the list's lines.
    void policyPass();
    // Why the process of row `row` must never be lowered or killed; empty: it may be.
    std::string protectedBecause(std::size_t row);
    PolicyEngine& policy() { return services_.policy != nullptr ? *services_.policy : ownPolicy_; }
    // Tells the listeners what a policy did.
    void tellPolicy(PolicyActed event, std::size_t row, const std::string& rule);
    // Tells every listener `event` through `member`.
    template <typename Event>
    void tell(void (WatchListener::*member)(const Event&), const Event& event) const;

    bool sampling_ = false;                // a sampling pass is running
    std::int32_t passes_ = 0;              // verdict passes so far
    std::int32_t kills_ = 0;               // kill commands started (or logged, in a dry run)
    std::set<std::string> unitsStopped_;   // units whose stop this run asked for (scope=unit)
    std::int32_t hits_ = 0;                // hits of every count together
    SamplingScratch scratch_;
    PolicyEngine ownPolicy_;               // a plain run's policy state (see Services::policy)
};

}  // namespace kelvane
