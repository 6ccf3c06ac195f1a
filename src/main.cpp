// Start-up, the slider, and the tick: sample every row, list the rows over the limit, judge
// the list. Every toolkit entry point shows an error that escapes its handler and goes on.
#include "main.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "findings.h"
#include "judge.h"
#include "launch.h"
#include "profile.h"
#include "report.h"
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
    // A run without a repeat ends its steps with it: what it lowered is given back.
    if (services_.policy == nullptr && services_.priorities != nullptr)
        for (const ProcessKey& key : ownPolicy_.takeLowered())
            services_.priorities->restore(key, "exit");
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
    Settings settings;
    {
        const auto reader = services_.openSettings();
        settings = readSettings(*reader, services_.defaultLogFile);
        KillCommand = settings.killCommand;
        WatchNames = settings.watchNames;
        LogFileName = settings.logFile;
        TrackBar1.SetPosition(settings.intervalMs);  // runs TrackBar1Change if it moves
        CyclesLeft = settings.cycles;
        HitLimit = settings.hitLimit;
        PerProcessHits = settings.perProcessHits != 0;
        WatchRules = readWatchRules(*reader);
        ProtectRules = readProtectRules(*reader);
    }  // the settings file is released before the log file is looked at
    ensureLogFile(LogFileName);
    TrackBar1Change(this);
    HitCount = 0;
    Button1Click(this);
    if (!services_.listeners.empty()) {
        RunStarted started{Timer1.Interval(), CyclesLeft, HitLimit, CPULoads.size(), WatchNames, KillCommand};
        started.watched = watchedRows();
        std::vector<RuleWatching> byRule;
        for (const WatchRule& rule : WatchRules)
            byRule.push_back({rule.label, 0});
        byRule.push_back({kNoRule, 0});
        for (const TCPULOAD& row : CPULoads) {
            if (row.Rule >= 0 && static_cast<std::size_t>(row.Rule) < WatchRules.size())
                ++byRule[static_cast<std::size_t>(row.Rule)].watched;
            else if (isWatched(trimControls(row.ExeName), WatchNames))
                ++byRule.back().watched;
        }
        started.rules = byRule;
        started.settingsKept = services_.settingsKept != nullptr && *services_.settingsKept;
        settings.intervalMs = TrackBar1.Position();  // as the slider holds it
        const std::string inForce = settingsInForce(settings, WatchRules);
        started.settingsInForce = inForce;
        tell(&WatchListener::runStarted, started);
    }
    checkKillResults();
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
    // The policies' state follows the processes: what ended is forgotten, and a process that
    // ended while lowered has its record dropped (nothing is there to give back).
    std::vector<ProcessKey> alive;
    alive.reserve(CPULoads.size());
    for (std::size_t row = 0; row < CPULoads.size(); ++row)
        alive.push_back({CPULoads[row].PID, services_.processes.startTime(row).value_or(0)});
    std::sort(alive.begin(), alive.end());
    for (const ProcessKey& key : policy().keepOnly(alive)) {
        if (services_.priorities == nullptr)
            continue;
        const std::string result = services_.priorities->restore(key, "gone");
        PolicyActed restored;
        restored.kind = PolicyActed::Kind::Restored;
        restored.pid = key.pid;
        restored.reason = "gone";
        restored.problem = result;
        tell(&WatchListener::policyActed, restored);
    }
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

    checkKillResults();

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
    JudgeState judge{WatchRules, WatchNames, PerProcessHits, HitLimit, HitCount};

    const auto& lines = ListBox1.Items();
    const std::size_t count = lines.size();
    for (std::size_t index = 0; index < count && index < lines.size(); ++index) {
        const OverLimitLine line = parseOverLimitLine(lines[index]);
        Label2.SetCaption(line.loadText + " %: " + line.name);
        const std::size_t row = ListBox1.Objects(index);
        const bool listed = row < CPULoads.size();
        const LineVerdict verdict = judgeLine(line.name, listed ? &CPULoads[row] : nullptr, judge);
        const std::string& ruleLabel =
            verdict.rule >= 0 ? WatchRules[static_cast<std::size_t>(verdict.rule)].label : kNoRule;
        if (verdict.watched && hits_ < std::numeric_limits<std::int32_t>::max())
            ++hits_;
        if (telling) {
            JudgedLine judged{passes_, lines[index], line.exactName, line.loadText,
                              listed ? CPULoads[row].PID : 0, verdict.watched, verdict.hits, HitLimit, CyclesLeft};
            judged.rule = ruleLabel;
            judged.ownCount = verdict.watched && verdict.ownCount;
            tell(&WatchListener::lineJudged, judged);
        }
        if (!verdict.watched)
            continue;
        Label1.SetCaption(std::to_string(verdict.hits));
        toolkit_->repaintNow();
        if (verdict.limitReached)
            killProcess(row, line.exactName, line.loadText, ruleLabel, verdict.hits);
    }
    policyPass();
    if (telling)
        tell(&WatchListener::passDone, PassDone{passes_, count, HitCount, CyclesLeft});
}

void TForm1::killProcess(std::size_t row, const std::string& name, const std::string& loadText,
                         const std::string& rule, std::int32_t hits, std::optional<std::uint64_t> graceMs,
                         bool wholeUnit)
{
    const bool telling = !services_.listeners.empty();
    const bool listed = row < CPULoads.size();
    ++kills_;
    platform::KillTarget target = judgedProcess(row, loadText, rule);
    target.graceMs = graceMs;
    // An empty kill command is a dry run: a rule's scope=unit stops nothing then either.
    const bool stopsUnit = wholeUnit && !KillCommand.empty();
    platform::ProcessFacts facts;
    if ((telling || stopsUnit) && listed) {
        platform::FactNeeds needs;
        needs.program = needs.commandLine = needs.user = needs.unit = true;
        facts = services_.processes.processFacts(row, needs);
    }
    const std::string unit = stopsUnit ? facts.unit.value_or("") : std::string();
    if (telling) {
        KillDue due{target, name, KillCommand, hits, facts};
        due.stopsUnit = stopsUnit;
        due.unit = unit;
        tell(&WatchListener::killDue, due);
    }
    // Held before the command starts, so that what it finds later is the process it was for. A
    // unit's stop takes as long as the unit says, so it has no result of this kind.
    std::unique_ptr<platform::WatchedKill> held;
    if (services_.killResults != nullptr && !KillCommand.empty() && !stopsUnit)
        held = services_.killResults->hold(target);
    // A unit's stop takes every process of it: a second process of a unit stopped in this run
    // needs none of its own, nor does one that has ended meanwhile (its unit's stop, asked for
    // another process of it in this pass, took it before its unit could be read).
    const bool stoppedWithItsUnit =
        stopsUnit && (unit.empty() ? processEnded(row) : unitsStopped_.count(unit) != 0);
    std::string problem;
    if (stopsUnit && !stoppedWithItsUnit) {
        problem = StopUnit(services_.runner, unit, unitStopRefusal(facts, ownUnit()));
        if (problem.empty())
            unitsStopped_.insert(unit);
    } else if (!stopsUnit) {
        problem = ShellRun(services_.runner, KillCommand, name, target);
    }
    if (held && problem.empty())
        services_.killResults->started(std::move(held), target, facts, name, KillCommand, hits,
                                       services_.processes.clock100ns() / 10'000, Timer1.Interval());
    if (telling) {
        KillStarted started{target, name, KillCommand, problem, hits};
        started.stopsUnit = stopsUnit;
        started.unit = unit;
        tell(&WatchListener::killStarted, started);
    }
    appendLogLine(LogFileName, loadText, name);  // throws: pass abandoned
    Close();
}

void TForm1::checkKillResults()
{
    if (services_.killResults == nullptr || services_.killResults->pending() == 0)
        return;
    for (const KillResults::Result& known : services_.killResults->check(services_.processes.clock100ns() / 10'000)) {
        const auto kind = known.kind == KillResults::Result::Kind::Ended ? KillResult::Kind::Ended
                                                                         : KillResult::Kind::Survived;
        tell(&WatchListener::killResult,
             KillResult{known.target, known.facts, known.name, known.command, known.hitCount, kind, known.deadlineMs});
    }
}

bool TForm1::processEnded(std::size_t row)
{
    if (row >= CPULoads.size())
        return false;
    const std::size_t rows[] = {row};
    std::vector<std::size_t> ended;
    services_.processes.collectEnded(rows, ended);
    return !ended.empty() || !services_.processes.cpuTimes(row).has_value();
}

std::optional<std::string> TForm1::ownUnit()
{
    platform::FactNeeds needs;
    needs.unit = true;
    for (std::size_t row = 0; row < CPULoads.size(); ++row)
        if (services_.ownPid != 0 && CPULoads[row].PID == services_.ownPid)
            return services_.processes.processFacts(row, needs).unit;
    return std::nullopt;
}

void TForm1::tellPolicy(PolicyActed event, std::size_t row, const std::string& rule)
{
    event.rule = rule;
    if (row < CPULoads.size()) {
        event.pid = CPULoads[row].PID;
        event.name = CPULoads[row].ExeName;
    }
    tell(&WatchListener::policyActed, event);
}

std::string TForm1::protectedBecause(std::size_t row)
{
    const TCPULOAD& entry = CPULoads[row];
    if (entry.PID == 1)
        return "the system's first process (pid 1)";
    if (services_.ownPid != 0 && entry.PID == services_.ownPid)
        return "Kelvane itself";
    platform::FactNeeds needs = factsNeeded(ProtectRules);
    needs.protection = true;
    const platform::ProcessFacts facts = services_.processes.processFacts(row, needs);
    if (facts.systemProcess)
        return platform::kProcessUnits ? "a kernel thread" : "a process the system protects";
    if (facts.oomScoreAdjust && *facts.oomScoreAdjust <= -1000)
        return "the kernel's never-kill mark (oom_score_adj -1000)";
    const std::string_view name = trimControls(entry.ExeName);
    if (name == "kelvane-kill" || equalsIgnoringCase(name, "kelvane-kill.exe"))
        return "Kelvane's kill helper";
    const std::int32_t rule = firstMatchingRule(ProtectRules, entry.ExeName, facts, platform::kNamesIgnoreCase);
    if (rule >= 0)
        return "the rule [Protect:" + ProtectRules[static_cast<std::size_t>(rule)].label + "]";
    return {};
}

void TForm1::policyPass()
{
    // Without a rule that has a policy, a tick does nothing more than it always did.
    if (std::none_of(WatchRules.begin(), WatchRules.end(), [](const WatchRule& rule) { return rule.policy.given; }))
        return;
    const std::uint32_t intervalMs = Timer1.Interval();
    for (std::size_t row = 0; row < CPULoads.size(); ++row) {
        TCPULOAD& entry = CPULoads[row];
        if (entry.Rule < 0 || static_cast<std::size_t>(entry.Rule) >= WatchRules.size())
            continue;
        const WatchRule& rule = WatchRules[static_cast<std::size_t>(entry.Rule)];
        if (!rule.policy.given || (services_.ownPid != 0 && entry.PID == services_.ownPid))
            continue;
        const RulePolicy& rulePolicy = rule.policy;
        PolicySample sample;
        sample.nowMs = entry.CurClock100ns / 10'000;
        sample.spanMs = (entry.CurClock100ns - std::min(entry.PrevClock100ns, entry.CurClock100ns)) / 10'000;
        sample.load = measuredLoad(entry, intervalMs);
        if (const auto started = services_.processes.startClock100ns(row); started && *started <= entry.CurClock100ns)
            sample.ageMs = (entry.CurClock100ns - *started) / 10'000;
        const bool over = sample.load && *sample.load > rulePolicy.limitPercent;
        if (!rulePolicy.sustained() && over) {
            if (entry.Hits < std::numeric_limits<std::int32_t>::max())
                ++entry.Hits;
            sample.hitLimitReached = entry.Hits >= HitLimit;
        }
        const ProcessKey key{entry.PID, services_.processes.startTime(row).value_or(0)};
        const PolicyVerdict verdict = policy().observe(rulePolicy, key, sample);
        if (verdict.recovered) {
            PolicyActed ended;
            ended.kind = PolicyActed::Kind::Ended;
            ended.limitPercent = rulePolicy.limitPercent;
            tellPolicy(ended, row, rule.label);
            if (verdict.wasLowered && services_.priorities != nullptr) {
                const std::string result = services_.priorities->restore(key, "recovered");
                PolicyActed restored;
                restored.kind = PolicyActed::Kind::Restored;
                restored.reason = "recovered";
                restored.problem = result;
                tellPolicy(restored, row, rule.label);
            }
            continue;
        }
        if (verdict.confirmed) {
            PolicyActed breach;
            breach.kind = PolicyActed::Kind::Breach;
            breach.recentLoads = verdict.recentLoads;
            breach.limitPercent = rulePolicy.limitPercent;
            tellPolicy(breach, row, rule.label);
        }
        // Lowered, it still takes what it took: that matters only while other work waits.
        if (verdict.stillOverLowered) {
            if (const auto waiting = services_.processes.waitingPercent(); waiting && *waiting > kWaitingPercent) {
                policy().ineffectiveTold(key);
                PolicyActed ineffective;
                ineffective.kind = PolicyActed::Kind::Ineffective;
                ineffective.recentLoads = verdict.recentLoads;
                ineffective.limitPercent = rulePolicy.limitPercent;
                ineffective.waitingPercent = *waiting;
                tellPolicy(ineffective, row, rule.label);
            }
        }
        const std::string loadText = std::to_string(static_cast<std::int32_t>(sample.load.value_or(0)));
        for (const StepKind step : verdict.due) {
            if (step != StepKind::Notify) {
                if (const std::string why = protectedBecause(row); !why.empty()) {
                    // Once an episode: every later step is held back for the same reason.
                    if (policy().firstProtected(key)) {
                        PolicyActed held;
                        held.kind = PolicyActed::Kind::Protected;
                        held.step = step;
                        held.reason = why;
                        tellPolicy(held, row, rule.label);
                    }
                    continue;
                }
            }
            PolicyActed taken;
            taken.kind = PolicyActed::Kind::Step;
            taken.step = step;
            std::string problem;
            if (step == StepKind::Notify && rulePolicy.notifyCommand && !rulePolicy.notifyCommand->empty()) {
                // Started as the kill command is: the name is its one argument, never shell text.
                problem = services_.runner.start(*rulePolicy.notifyCommand, entry.ExeName,
                                                 judgedProcess(row, loadText, rule.label));
                // The runner words its failures for the kill command.
                constexpr std::string_view kKillCommand = "kill command";
                if (const auto at = problem.find(kKillCommand); at != std::string::npos)
                    problem.replace(at, kKillCommand.size(), "notify command");
                if (!problem.empty())
                    report(problem, platform::Priority::Error, ReportKind::KillCommand);  // the step's event tells it
            } else if (step == StepKind::Lower) {
                problem = services_.priorities == nullptr ? "lowering a priority is not available here"
                                                          : services_.priorities->lower(key, rule.label);
                if (problem.empty())
                    policy().markLowered(key, sample.nowMs);
            }
            taken.problem = problem;
            tellPolicy(taken, row, rule.label);
            if (step == StepKind::Kill)
                killProcess(row, entry.ExeName, loadText, rule.label, entry.Hits, rulePolicy.graceMs,
                            rulePolicy.scopeUnit);
        }
    }
}

}  // namespace kelvane
