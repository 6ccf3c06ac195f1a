// The whole watch cycle on the window unit: start-up, ticks, the verdict pass, the kill and its
// log line, the close request; with a scripted process world and a recording toolkit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "main.h"
#include "outputs/trace.h"
#include "scripted_form.h"

namespace kelvane {
namespace {

using test::TempDir;

// Fixture that joins a gtest case to the scripted form, with the process world, runner and
// settings taken from ScriptedForm; the recording toolkit and listener live here so each test can
// read back what the form drew, repainted, reported, quit and told its listeners.
struct Watch : ::testing::Test, test::ScriptedForm {
    test::RecordingToolkit toolkit;
    test::RecordingListener events;

    void TearDown() override { form.reset(); }  // before the toolkit it mirrors on

    // Builds the form on the recording toolkit; start-up has not run yet. `verbose` has the
    // run's events recorded in `events`.
    void build(const std::string& ini, bool verbose = false)
    {
        // Only the verbose case puts `events` among the listeners, and it must happen before the
        // form is built; that is why tests that never pass true find `events` untouched, as
        // WithoutListenersNothingIsTold checks.
        if (verbose)
            listeners = {&events};
        // Building and attaching are kept apart from create(), so a test can act on the form
        // before start-up runs, as the close-request test does.
        ScriptedForm::build(ini).attach(toolkit);
    }
    void start(const std::string& ini, bool verbose = false)
    {
        build(ini, verbose);
        // create() runs start-up: the settings are applied, the log file is made and the first
        // sample of every process is taken, which is what
        // StartUpWithoutSettingsFileTakesTheDefaults checks.
        form->create();
    }
    // Reads the whole log file back; kill lines in it end in CRLF, which the kill tests compare
    // against.
    std::string logText() const { return TempDir::read(form->LogFileName); }
};

// An empty ini gives a 50 ms interval, ten cycles, a hit limit of five and the default log file,
// and the one process gives one CPULoads entry; because 50 is already the slider's position, no
// position change is recorded.
TEST_F(Watch, StartUpWithoutSettingsFileTakesTheDefaults)
{
    world.add(1, "init");
    start("");
    EXPECT_EQ(form->Timer1.Interval(), 50u);
    EXPECT_EQ(form->Label1.Caption(), "Refresh-Interval: 50ms");
    EXPECT_EQ(form->Label2.Caption(), "...");
    EXPECT_EQ(form->CyclesLeft, 10);
    EXPECT_EQ(form->HitLimit, 5);
    EXPECT_EQ(form->HitCount, 0);
    EXPECT_EQ(form->LogFileName, defaultLog());
    EXPECT_TRUE(std::filesystem::exists(defaultLog()));
    EXPECT_EQ(form->CPULoads.size(), 1u);
    EXPECT_TRUE(toolkit.positions.empty()) << "50 is the slider's own position";
    EXPECT_TRUE(toolkit.errors.empty());
}

TEST_F(Watch, SamplingRateIsHeldToTheSlidersRange)
{
    struct Case {
        const char* value;
        int position;
        std::uint32_t interval;
        bool running;
    };
    // Each value is held to 0..3000: 5000 becomes 3000; -5 becomes 0 and stops the timer; 0x0A
    // reads as 10; and the unreadable "ms" falls back to the default 50.
    const Case cases[] = {{"5000", 3000, 3000, true}, {"-5", 0, 0, false}, {"500", 500, 500, true},
                          {"0x0A", 10, 10, true},     {"ms", 50, 50, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // start() runs again in every case, so each case builds a fresh form from its own settings
        // alone.
        start(std::string("[Config]\nAbtastrate=") + c.value + "\n");
        EXPECT_EQ(form->TrackBar1.Position(), c.position);
        EXPECT_EQ(form->Timer1.Interval(), c.interval);
        EXPECT_EQ(form->Timer1.Running(), c.running);
        EXPECT_EQ(form->Label1.Caption(), "Refresh-Interval: " + std::to_string(c.position) + "ms");
    }
}

// An uncreatable log path gives exactly one error and stops start-up before the interval, caption
// and first sample, yet Zyklen=2 has already been taken: the first tick leaves the run going and
// the second ends it.
TEST_F(Watch, LogFileThatCannotBeCreatedSkipsTheRestOfStartUpButTheRunStillEnds)
{
    world.add(1, "init");
    const std::string bad = dir.file("no/such/dir/k.log");
    start("[Config]\nProtokoll=" + bad + "\nZyklen=2\n");
    ASSERT_EQ(toolkit.errors.size(), 1u);
    // The reason is the OS's own text ("No such file or directory" on Linux).
    EXPECT_EQ(toolkit.errors[0].rfind("cannot create log file '" + bad + "': ", 0), 0u) << toolkit.errors[0];
    EXPECT_EQ(form->Timer1.Interval(), 1000u) << "the layout's interval stays";
    EXPECT_EQ(form->Label1.Caption(), "...");
    EXPECT_TRUE(form->CPULoads.empty());
    tick();
    EXPECT_FALSE(form->Application.Terminated());
    tick();
    EXPECT_TRUE(form->Application.Terminated());
}

// Zyklen=3: the third tick ends the run, and a fourth tick after that does not ask the toolkit to
// quit again, so quits stays at 1.
TEST_F(Watch, RunEndsAfterItsCyclesWithOneCloseRequest)
{
    start("[Config]\nZyklen=3\n");
    tick();
    tick();
    EXPECT_FALSE(form->Application.Terminated());
    tick();
    EXPECT_TRUE(form->Application.Terminated());
    tick();
    EXPECT_EQ(toolkit.quits, 1);
}

// Zero, a negative count and the 32-bit minimum all end the run at the very first tick.
TEST_F(Watch, ZeroOrNegativeCyclesCloseAtTheFirstPass)
{
    for (const char* cycles : {"0", "-3", "-2147483648"}) {
        SCOPED_TRACE(cycles);
        start(std::string("[Config]\nZyklen=") + cycles + "\n");
        tick();
        EXPECT_TRUE(form->Application.Terminated());
    }
}

// Loads are CPU time over the 100 ms since the baseline: pid 1 at 81 ms gives 81 % and pid 4 at
// 200 ms gives 200 %, so both are listed in table order, while pid 3 at exactly 80 % and idle pid
// 2 are left out; Label2 ends on the last line listed.
TEST_F(Watch, OverLimitListHoldsEveryRowOverEightyInTableOrder)
{
    world.add(1, "first");
    world.add(2, "idle");
    world.add(3, "eighty");
    world.add(4, "busy two");
    start("");
    world.advanceMs(100);
    world.addCpuMs(1, 81);
    world.addCpuMs(3, 80);
    world.addCpuMs(4, 200);
    // Fired directly after the clock and CPU times were moved by hand, so the loads come from
    // exactly those numbers.
    form->timerFired();
    EXPECT_EQ(form->ListBox1.Items(), (std::vector<std::string>{"81 %: first", "200 %: busy two"}));
    EXPECT_EQ(form->Label2.Caption(), "200 %: busy two");
}

// The watch list "x BURN y" matches the row "burn" whatever the case. Two hits are only counted,
// with the count shown in Label1; the third starts the kill command with the listed name, writes
// one log line and ends the run.
TEST_F(Watch, WatchedProcessIsKilledAtTheHitLimitAndTheKillIsLogged)
{
    world.add(10, "idle");
    world.add(20, "burn");
    start("[Config]\npskill=/usr/lib/kelvane/kelvane-kill\ncheck=x BURN y\nanzahl=3\n");
    tick({20});
    tick({20});
    EXPECT_EQ(form->HitCount, 2);
    EXPECT_EQ(form->Label1.Caption(), "2");
    EXPECT_TRUE(runner.started.empty());
    EXPECT_EQ(logText(), "");
    tick({20});
    ASSERT_EQ(runner.started.size(), 1u);
    EXPECT_EQ(runner.started[0], std::make_pair(std::string("/usr/lib/kelvane/kelvane-kill"), std::string("burn")));
    const std::string log = logText();
    // Text before the first ": " is not checked; what follows it is the load, the name and a CRLF.
    EXPECT_EQ(log.substr(log.find(": ")), ": 90 % burn\r\n");
    EXPECT_TRUE(form->Application.Terminated());
    EXPECT_GE(toolkit.repaints, 3) << "Label1 is redrawn at every hit";
}

// Pass 1 is the first tick, which has no busy row and so traces no line. Pass 2 traces both busy
// rows, with burn at hit 1. Pass 3 is the Kill button judging the same two lines again, where
// burn's second hit reaches anzahl=2 and is killed.
TEST_F(Watch, VerboseTraceTellsEachPassWhyNothingOrSomethingWasKilled)
{
    world.add(10, "bash");
    world.add(20, "burn");
    start("[Config]\npskill=k\ncheck=burn\nanzahl=2\nZyklen=4\n", true);
    tick();
    tick({10, 20});
    form->killClicked();  // one more verdict pass over the same lines: the second hit kills
    std::vector<std::string> traced;
    // Each traced line is flattened into one string, so the whole sequence can be compared at
    // once.
    for (const auto& line : events.lines)
        traced.push_back(std::to_string(line.pass) + ": " + line.line + (line.watched ? ", hit " + std::to_string(line.hitCount) : "")
                         + ", pid " + std::to_string(line.pid));
    EXPECT_EQ(traced, (std::vector<std::string>{
                          "2: 90 %: bash, pid 10",
                          "2: 90 %: burn, hit 1, pid 20",
                          "3: 90 %: bash, pid 10",
                          "3: 90 %: burn, hit 2, pid 20",
                      }));
    EXPECT_EQ(events.passes, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(events.kills, (std::vector<std::string>{"burn"}));
    EXPECT_EQ(events.runs, 1);
    EXPECT_EQ(events.processes, 2u);
    // Hands the run's totals to the listeners: three passes, burn's two hits and one kill.
    form->reportRunEnded();
    EXPECT_EQ(outputs::Trace::summaryText(events.summary), "3 passes, 2 hits, 1 kill");
}

// `events` is never registered, so even with a busy row on every tick it records no line, and its
// summary keeps -1 passes.
TEST_F(Watch, WithoutListenersNothingIsTold)
{
    world.add(20, "burn");
    start("[Config]\ncheck=nothing\nZyklen=2\n");
    tick({20});
    tick({20});
    EXPECT_TRUE(events.lines.empty());
    EXPECT_EQ(events.summary.passes, -1) << "nobody listens";
}

// Hits are a running total, not a streak: one hit, then two idle ticks, then a second hit still
// reaches anzahl=2.
TEST_F(Watch, HitsAddUpOverPassesWithoutBeingConsecutive)
{
    world.add(20, "burn");
    start("[Config]\npskill=k\ncheck=burn\nanzahl=2\n");
    tick({20});
    tick();
    tick();
    EXPECT_TRUE(runner.started.empty());
    tick({20});
    EXPECT_EQ(runner.started.size(), 1u);
}

// With anzahl=1 both watched rows hit in the same pass; each gets its own kill and log line, in
// table order, but the close request reaches the toolkit only once.
TEST_F(Watch, TwoWatchedLinesAtTheLimitKillTwiceLogTwiceAndCloseOnce)
{
    world.add(20, "a.exe");
    world.add(21, "b.exe");
    start("[Config]\npskill=k\ncheck=a.exe b.exe\nanzahl=1\n");
    tick({20, 21});
    ASSERT_EQ(runner.started.size(), 2u);
    EXPECT_EQ(runner.started[0].second, "a.exe");
    EXPECT_EQ(runner.started[1].second, "b.exe");
    const std::string log = logText();
    EXPECT_NE(log.find("% a.exe\r\n"), std::string::npos);
    EXPECT_NE(log.find("% b.exe\r\n"), std::string::npos);
    EXPECT_EQ(toolkit.quits, 1);
}

// Each of these limits, the $ hex form among them, kills at the very first hit.
TEST_F(Watch, HitLimitOfZeroOrLessKillsAtTheFirstHit)
{
    for (const char* limit : {"0", "-1", "$FFFFFFFF"}) {
        SCOPED_TRACE(limit);
        // runner.started is shared by all the cases, so it is emptied before each one.
        runner.started.clear();
        world.add(20, "burn");
        start(std::string("[Config]\npskill=k\ncheck=burn\nanzahl=") + limit + "\n");
        tick({20});
        EXPECT_EQ(runner.started.size(), 1u);
    }
}

// Without a check= key no name can match: four busy ticks give no hit and no kill, and the run
// ends by Zyklen=4.
TEST_F(Watch, EmptyWatchNamesNeverHitAndTheRunEndsByItsCycles)
{
    world.add(20, "burn");
    start("[Config]\npskill=k\nZyklen=4\nanzahl=1\n");
    for (int i = 0; i < 4; ++i)
        tick({20});
    EXPECT_TRUE(runner.started.empty());
    EXPECT_EQ(form->HitCount, 0);
    EXPECT_TRUE(form->Application.Terminated());
}

// Zyklen=1: the single tick both ends the run and judges its lines, where the first hit reaches
// anzahl=1 and kills.
TEST_F(Watch, LastCycleStillJudgesEveryLineAndMayKill)
{
    world.add(20, "burn");
    start("[Config]\npskill=k\ncheck=burn\nanzahl=1\nZyklen=1\n");
    tick({20});
    EXPECT_TRUE(form->Application.Terminated());
    EXPECT_EQ(runner.started.size(), 1u);
}

// Without a pskill key the runner is never asked to start anything, yet the kill is still logged
// and the run closes as if the kill had run.
TEST_F(Watch, EmptyKillCommandIsADryRunThatStillLogsAndCloses)
{
    world.add(20, "burn");
    start("[Config]\ncheck=burn\nanzahl=1\n");
    tick({20});
    EXPECT_TRUE(runner.started.empty());
    EXPECT_NE(logText().find(": 90 % burn\r\n"), std::string::npos);
    EXPECT_TRUE(form->Application.Terminated());
}

// With no lines listed, the Kill button still spends one cycle, taking 5 down to 4, and Label2
// keeps its start text.
TEST_F(Watch, KillButtonOnAnEmptyListOnlyCountsACycleDown)
{
    start("[Config]\nZyklen=5\n");
    form->killClicked();
    EXPECT_EQ(form->CyclesLeft, 4);
    EXPECT_EQ(form->Label2.Caption(), "...");
}

// The tick gives hit 1, and the button judges the same listed line again for hit 2, which reaches
// anzahl=2.
TEST_F(Watch, KillButtonJudgesTheCurrentLinesAgain)
{
    world.add(20, "burn");
    start("[Config]\npskill=k\ncheck=burn\nanzahl=2\n");
    tick({20});
    form->killClicked();
    EXPECT_EQ(runner.started.size(), 1u) << "the same line counted a second time";
}

// Each row's object is the index of its sample, so pid 21's row holds 1 and pid 22's row holds 2;
// the kill target is built from that sample, and its descriptor is -1 where world.descriptors has
// none.
TEST_F(Watch, KillCommandLearnsThePidLoadAndDescriptorOfTheJudgedRowAlsoFromTheKillButton)
{
    world.add(20, "burn");
    world.add(21, "burn");
    world.add(22, "burn");
    world.descriptors = {{20, 7}, {22, 9}};
    start("[Config]\npskill=k\ncheck=burn\nanzahl=3\n");
    // Hits are counted across all watched rows: this tick's two rows make 2, so with anzahl=3 the
    // click's first row makes 3 and is killed, and the second row, at 4, is killed as well.
    tick({21, 22}, 95);
    EXPECT_TRUE(runner.targets.empty());
    EXPECT_EQ(form->ListBox1.Objects(0), 1u) << "row of pid 21";
    EXPECT_EQ(form->ListBox1.Objects(1), 2u);
    form->killClicked();
    ASSERT_EQ(runner.targets.size(), 2u);
    EXPECT_EQ(runner.targets[0].pid, 21u);
    EXPECT_EQ(runner.targets[0].loadText, "95");
    EXPECT_EQ(runner.targets[0].processDescriptor, -1) << "the source holds none for 21";
    EXPECT_EQ(runner.targets[1].pid, 22u);
    EXPECT_EQ(runner.targets[1].processDescriptor, 9);
}

// pid 7 is the form's own pid: it is sampled, so CPULoads[0] reads 300 %, but it is neither listed
// nor killed, so only pid 8 reaches the runner.
TEST_F(Watch, OwnProcessIsSampledButNeverListedEvenWhenWatchedAndBusy)
{
    world.add(7, "kelvane");
    world.add(8, "kelvane");
    ownPid = 7;
    start("[Config]\npskill=k\ncheck=kelvane\nanzahl=1\n");
    tick({7, 8}, 300);
    EXPECT_EQ(form->ListBox1.Items(), std::vector<std::string>{"300 %: kelvane"});
    EXPECT_EQ(loadPercent(form->CPULoads[0], form->Timer1.Interval()), 300u) << "still sampled";
    ASSERT_EQ(runner.targets.size(), 1u);
    EXPECT_EQ(runner.targets[0].pid, 8u);
}

// Names reach the runner byte for byte, trailing blank, shell characters and newline included. In
// the log the newline is written as an escape, so each kill stays one line, while Label2 shows
// each name trimmed.
TEST_F(Watch, NameIsPassedAndLoggedExactlyAsListed)
{
    world.add(20, "burn ");  // trailing blank: must not turn into "burn"
    world.add(21, "-a b $(touch x); \"q\"");
    world.add(22, "evil\n");
    start("[Config]\npskill=k\ncheck=burn -a b $(touch x); \"q\" evil\nanzahl=1\n");
    tick({20, 21, 22});
    ASSERT_EQ(runner.started.size(), 3u);
    EXPECT_EQ(runner.started[0].second, "burn ");
    EXPECT_EQ(runner.started[1].second, "-a b $(touch x); \"q\"");
    EXPECT_EQ(runner.started[2].second, "evil\n");
    const std::string log = logText();
    EXPECT_NE(log.find(": 90 % burn \r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": 90 % evil\\x0A\r\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << "one kill, one line";
    // Label2 shows each judged line with its name trimmed, in the order judged.
    std::vector<std::string> shown;
    // toolkit.captions records each caption set as "Label2=" followed by the text, and that prefix
    // is 7 characters long.
    for (const std::string& caption : toolkit.captions)
        if (caption.rfind("Label2=", 0) == 0)
            shown.push_back(caption.substr(7));
    EXPECT_EQ(shown, (std::vector<std::string>{"90 %: burn", "90 %: -a b $(touch x); \"q\"", "90 %: evil"}));
}

// pid 30 ends after start-up and its number is reused by a busy process named "other"; neither
// tick lists it, counts a hit or kills, so the old row's name is never paired with the newcomer's
// load.
TEST_F(Watch, EndedWatchedProcessWhosePidWentToABusyNewcomerIsNotCounted)
{
    world.add(30, "burn");
    start("[Config]\npskill=k\ncheck=burn\nanzahl=1\n");
    world.vanish(30);
    world.reusePid(30, "other");  // busy under the pid that the row "burn" still holds
    tick({30});
    tick({30});
    EXPECT_TRUE(form->ListBox1.Items().empty());
    EXPECT_EQ(form->HitCount, 0);
    EXPECT_TRUE(runner.started.empty());
}

// With the log removed after start-up, pid 20's kill runs, then the append fails: one error is
// reported and the pass stops before pid 21, without closing the run. Once the file exists again,
// the next hit kills, logs and ends the run.
TEST_F(Watch, LogFailureAtAKillIsReportedAndTheNextHitTriesAgain)
{
    world.add(20, "burn");
    world.add(21, "burn2");
    start("[Config]\npskill=k\ncheck=burn burn2\nanzahl=1\n");
    std::filesystem::remove(defaultLog());
    tick({20, 21});
    EXPECT_EQ(runner.started.size(), 1u) << "the kill ran; the pass was abandoned at the log";
    ASSERT_EQ(toolkit.errors.size(), 1u);
    EXPECT_EQ(toolkit.errors[0].rfind("cannot append to log file '" + defaultLog() + "': ", 0), 0u)
        << toolkit.errors[0];
    EXPECT_FALSE(form->Application.Terminated());
    std::ofstream(defaultLog()).flush();  // the log is back
    tick({20});
    EXPECT_EQ(runner.started.size(), 2u);
    EXPECT_NE(logText().find("% burn\r\n"), std::string::npos);
    EXPECT_TRUE(form->Application.Terminated());
}

// The queued callback fires a tick while the pass is processing events; the form drops it, so the
// tick costs one cycle, two row reads and one list clear, on top of the two reads and one clear of
// start-up.
TEST_F(Watch, TickThatFallsDueDuringAPassIsDropped)
{
    world.add(1, "a");
    world.add(2, "b");
    start("[Config]\nZyklen=10\n");
    toolkit.pending.push_back([this] { form->timerFired(); });
    tick();
    EXPECT_EQ(form->CyclesLeft, 9) << "one pass, one cycle";
    EXPECT_EQ(world.readCalls, 4) << "two rows at start-up, two in the one pass";
    EXPECT_EQ(toolkit.clears, 2) << "at start-up and at the one pass: the list was not cleared under it";
    EXPECT_EQ(world.listCalls, 1) << "the process list is taken once, at start-up";
}

// A Kill click in the middle of a pass runs its own verdict pass over the one line listed so far,
// which is burn. The click and the pass each spend a cycle and each count burn once, and the
// pass's count reaches anzahl=2 and kills. The slider sets 700 ms, and the close request leads to
// a single quit.
TEST_F(Watch, SliderKillAndCloseRunBetweenTwoRowsOfAPass)
{
    world.add(1, "a");
    world.add(2, "burn");
    world.add(3, "c");
    start("[Config]\npskill=k\ncheck=burn\nanzahl=2\nZyklen=10\n");
    // Each event processing takes one step of this queue, so the user's actions run at the
    // third, before the third row: the "Kill" click judges the one line listed so far.
    std::size_t linesAtTheClick = 99;
    toolkit.pending.push_back([this, &linesAtTheClick] {
        toolkit.pending.push_back([this, &linesAtTheClick] {
            toolkit.pending.push_back([this, &linesAtTheClick] {
                linesAtTheClick = form->ListBox1.Items().size();
                form->sliderScrolled(700);
                form->killClicked();
                form->closeRequested();
            });
        });
    });
    // Read after start-up, so only this tick's event processing is counted.
    const int processCallsBefore = toolkit.processCalls;
    tick({2});
    EXPECT_EQ(toolkit.processCalls - processCallsBefore, 3) << "before every row";
    EXPECT_EQ(linesAtTheClick, 1u);
    EXPECT_EQ(form->Timer1.Interval(), 700u);
    EXPECT_EQ(form->CyclesLeft, 8) << "the click's verdict pass and the tick's";
    EXPECT_EQ(form->HitCount, 2) << "the click counted the line, and so did the pass";
    EXPECT_TRUE(form->Application.Terminated());
    EXPECT_EQ(runner.started.size(), 1u) << "the pass went on to its end and still killed";
    EXPECT_NE(logText().find("% burn\r\n"), std::string::npos);
    EXPECT_EQ(toolkit.quits, 1);
}

// Before create(), a close request neither ends the run nor quits. After start-up, one tick of the
// two cycles is not enough to end the run, but a close request then does, with one quit.
TEST_F(Watch, CloseRequestBeforeTheWindowIsTheMainWindowEndsNothing)
{
    build("[Config]\nZyklen=2\n");
    form->closeRequested();
    EXPECT_FALSE(form->Application.Terminated());
    form->create();
    EXPECT_FALSE(form->Application.Terminated());
    EXPECT_EQ(toolkit.quits, 0);
    tick();
    EXPECT_FALSE(form->Application.Terminated()) << "one of two cycles";
    form->closeRequested();
    EXPECT_TRUE(form->Application.Terminated());
    EXPECT_EQ(toolkit.quits, 1);
}

// A hit writes its count to Label1, and any scroll, even to the same position 50, writes the
// interval caption back. 99999 is held to 3000, and 0 stops the timer and is recorded as a 0 timer
// event.
TEST_F(Watch, SliderShowsTheIntervalAgainAfterAHitAndReactsToEveryScroll)
{
    world.add(20, "burn");
    start("[Config]\ncheck=burn\nanzahl=9\n");
    tick({20});
    EXPECT_EQ(form->Label1.Caption(), "1");
    form->sliderScrolled(50);  // the same position: the handler still runs
    EXPECT_EQ(form->Label1.Caption(), "Refresh-Interval: 50ms");
    form->sliderScrolled(99999);
    EXPECT_EQ(form->TrackBar1.Position(), 3000);
    EXPECT_EQ(form->Timer1.Interval(), 3000u);
    form->sliderScrolled(0);
    EXPECT_FALSE(form->Timer1.Running());
    EXPECT_EQ(toolkit.timerEvents.back(), 0);
}

// Setting the interval it already has records no timer event, while a new value records exactly
// one.
TEST_F(Watch, TimerIntervalRulesUnchangedRestartsNothing)
{
    start("");
    const auto events = toolkit.timerEvents.size();
    form->Timer1.SetInterval(50);
    EXPECT_EQ(toolkit.timerEvents.size(), events);
    form->Timer1.SetInterval(60);
    EXPECT_EQ(toolkit.timerEvents.size(), events + 1);
}

// The onClockRead hook notes how many timer events exist at each clock read. Button1Click takes a
// new baseline and only then restarts the timer at 50 ms, so every read sees the count from before
// the restart.
TEST_F(Watch, TimerCountStartsOnceTheBaselineIsTaken)
{
    world.add(1, "a");
    world.add(2, "b");
    start("");
    std::size_t eventsAtLastClockRead = 0;
    world.onClockRead = [this, &eventsAtLastClockRead] {
        eventsAtLastClockRead = toolkit.timerEvents.size();
    };
    const std::size_t before = toolkit.timerEvents.size();
    form->Button1Click(form.get());
    EXPECT_EQ(eventsAtLastClockRead, before) << "every baseline reading comes before the restart";
    ASSERT_EQ(toolkit.timerEvents.size(), before + 1);
    EXPECT_EQ(toolkit.timerEvents.back(), 50);
}

// Pairs of samples that a bunched or early tick gives, on a 50 ms timer: a process that
// used all of that short time is still not listed, while one a full interval apart is.
TEST_F(Watch, SamplesTooCloseTogetherMeasureNothing)
{
    struct Case {
        std::uint32_t firstMs, secondMs;  // the two ticks, each after the one before
        std::uint32_t percent;            // CPU share in both
        bool listedAtSecond;
        const char* why;
    };
    // Half the 50 ms interval, 25 ms, is the shortest gap that measures, so 24 ms lists nothing
    // even at 100 %. A load must be over 80 % to be listed, so 85 % is listed and 80 % is not. An
    // 80 ms tick followed by one 20 ms later is also too close.
    const Case cases[] = {
        {50, 1, 100, false, "samples 1 ms apart with 1 ms of CPU"},
        {80, 20, 100, false, "a late tick followed by one due at its old time"},
        {50, 24, 100, false, "just under half the interval"},
        {50, 25, 100, true, "half the interval is enough to measure"},
        {50, 50, 85, true, "a full interval at 85 %"},
        {50, 50, 80, false, "exactly 80 % is not over the limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The world is replaced in every case, so no process or CPU time carries over from the
        // case before.
        world = test::FakeProcessSource{};
        world.add(1, "init");
        world.add(2, "burst");
        start("[Config]\nZyklen=100\n");
        tick({2}, c.percent, c.firstMs);
        tick({2}, c.percent, c.secondMs);
        EXPECT_EQ(form->ListBox1.Items().size(), c.listedAtSecond ? 1u : 0u);
    }
}

// A first tick only 1 ms after the start-up baseline is too close to measure, so even 100 % lists
// nothing.
TEST_F(Watch, FirstTickRightAfterTheBaselineListsNothing)
{
    world.add(1, "init");
    world.add(2, "burst");
    start("");
    tick({2}, 100, 1);
    EXPECT_TRUE(form->ListBox1.Items().empty());
}

// A full stop is added unless the text is empty or ends in a character whose code is not above
// '.': "done." and "a -" stay as they are, while '?', '/' and digits get one.
TEST(ErrorReport, FullStopIsAddedOnlyAfterCharactersThatSortAfterIt)
{
    EXPECT_EQ(errorReportText("cannot open x"), "cannot open x.");
    EXPECT_EQ(errorReportText("done."), "done.");
    EXPECT_EQ(errorReportText("what?"), "what?.");
    EXPECT_EQ(errorReportText("a -"), "a -");
    EXPECT_EQ(errorReportText("dir/"), "dir/.");
    EXPECT_EQ(errorReportText("12"), "12.");
    EXPECT_EQ(errorReportText(""), "");
}

}  // namespace
}  // namespace kelvane
