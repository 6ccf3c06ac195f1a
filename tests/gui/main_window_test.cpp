// The Qt main window mirrors the form faithfully: layout, captions, tab order, and that clicks,
// slider moves, ticks and closes reach the form. A scripted process world stands behind it.
#include <gtest/gtest.h>

#include <signal.h>

#include <QAbstractSlider>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "gui/qt/qt_toolkit.h"
#include "layout_table.h"
#include "main.h"
#include "program_run.h"
#include "scripted_form.h"

namespace kelvane {
namespace {

using gui::QtToolkit;
using test::TempDir;

struct MainWindow : ::testing::Test, test::ScriptedForm {
    std::unique_ptr<QtToolkit> toolkit;

    // Builds the form and its window and shows it; start-up has not run yet.
    void build(const std::string& ini = "")
    {
        toolkit = std::make_unique<QtToolkit>(ScriptedForm::build(ini));
        toolkit->showCentred();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    }
    void start(const std::string& ini = "")
    {
        build(ini);
        form->create();
    }
    QWidget& window() const { return toolkit->window(); }

    template <typename Widget>
    Widget* find(const QString& name) const
    {
        auto* widget = window().findChild<Widget*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    QSlider* slider() const { return find<QSlider>("TrackBar1"); }
    QLabel* label(const char* name) const { return find<QLabel>(name); }

    std::vector<std::string> listRows() const
    {
        const auto* list = find<QListWidget>("ListBox1");
        std::vector<std::string> rows;
        for (int row = 0; row < list->count(); ++row)
            rows.push_back(list->item(row)->text().toStdString());
        return rows;
    }
    // 100 ms pass in which each of `busy` uses 95 % of a processor; tick() then samples them.
    void busyFor100Ms(const std::vector<std::uint32_t>& busy)
    {
        world.advanceMs(100);
        for (const auto pid : busy)
            world.addCpuMs(pid, 95);
    }
    void tick(const std::vector<std::uint32_t>& busy)
    {
        busyFor100Ms(busy);
        form->timerFired();
    }
    // Counts the runs of TrackBar1Change from now on.
    int* countSliderHandler()
    {
        auto handler = form->TrackBar1.OnChange;
        form->TrackBar1.OnChange = [this, handler] {
            ++sliderHandlerRuns;
            handler();
        };
        return &sliderHandlerRuns;
    }
    int sliderHandlerRuns = 0;

    // Runs the message loop until something ends it; 99 when nothing did within 10 s.
    static int runLoop()
    {
        QTimer safety;
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        safety.start(10000);
        return QApplication::exec();
    }

    void TearDown() override
    {
        toolkit.reset();  // message boxes and posted reports go with the window
        form.reset();
    }
};

TEST_F(MainWindow, IsAFixedClientAreaOnButtonFaceCentredOnTheScreen)
{
    // The offscreen platform gives windows and buttons the same colour; with two different
    // ones only the button face can pass.
    const QPalette saved = QApplication::palette();
    QPalette distinct = saved;
    distinct.setColor(QPalette::Window, QColor(0xFF, 0xFF, 0xFF));
    distinct.setColor(QPalette::Button, QColor(0x12, 0x34, 0x56));
    QApplication::setPalette(distinct);
    struct Restore {
        const QPalette& palette;
        ~Restore() { QApplication::setPalette(palette); }
    } restore{saved};
    build();
    EXPECT_EQ(window().windowTitle(), "Kelvane");
    EXPECT_EQ(window().size(), QSize(333, 198));
    EXPECT_EQ(window().minimumSize(), QSize(333, 198));
    EXPECT_EQ(window().maximumSize(), QSize(333, 198));
    const QPoint screenCentre = window().screen()->geometry().center();
    EXPECT_LE((window().geometry().center() - screenCentre).manhattanLength(), 6)
        << "a frame, if the platform draws one, may shift it by its border";
    const QPalette& palette = window().palette();
    EXPECT_EQ(palette.color(QPalette::Window), QColor(0x12, 0x34, 0x56));
    EXPECT_TRUE(window().autoFillBackground());
    EXPECT_EQ(window().font().pixelSize(), 11);
    EXPECT_EQ(window().font().styleHint(), QFont::SansSerif);
}

TEST_F(MainWindow, EveryComponentSitsAtItsPlaceWithItsSizeAndCaption)
{
    build();
    for (const test::ExpectedComponent& c : test::kLayout) {
        if (c.width == 0)
            continue;  // labels: below
        SCOPED_TRACE(c.name);
        const auto* widget = find<QWidget>(c.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), QRect(c.left, c.top, c.width, c.height));
        EXPECT_EQ(widget->isVisible(), c.visible);
        if (const auto* button = qobject_cast<const QPushButton*>(widget)) {
            EXPECT_EQ(button->text(), c.text);
        }
    }
}

TEST_F(MainWindow, LabelsStartAsDotsAndFitEveryNewCaption)
{
    build();
    for (const test::ExpectedComponent& c : test::kLayout) {
        if (c.width != 0)
            continue;
        SCOPED_TRACE(c.name);
        const QLabel* widget = label(c.name);
        EXPECT_EQ(widget->text(), "...");
        EXPECT_EQ(widget->pos(), QPoint(c.left, c.top));
        EXPECT_EQ(widget->size(), widget->sizeHint());
        EXPECT_TRUE(widget->isVisible());
    }

    form->create();
    EXPECT_EQ(label("Label1")->text(), "Refresh-Interval: 50ms");
    EXPECT_EQ(label("Label1")->size(), label("Label1")->sizeHint());
    EXPECT_GT(label("Label1")->width(), 60);

    form->Label2.SetCaption("<b>99</b> %: a process with a long name");
    const QString caption = "<b>99</b> %: a process with a long name";
    EXPECT_EQ(label("Label2")->text(), caption);
    // Shown as markup, the tags would vanish and the label would be narrower than the text.
    EXPECT_EQ(label("Label2")->textFormat(), Qt::PlainText);
    EXPECT_GE(label("Label2")->width(), label("Label2")->fontMetrics().horizontalAdvance(caption))
        << "a caption is plain text, never markup";
    EXPECT_EQ(label("Label2")->size(), label("Label2")->sizeHint());
    EXPECT_EQ(label("Label2")->pos(), QPoint(165, 55));
}

TEST_F(MainWindow, ListKeepsLineOrderWithRowsThirteenHighAndSelectingDoesNothing)
{
    world.add(1, "init");
    start();
    form->ListBox1.Add("95 %: zeta");
    form->ListBox1.Add("91 %: alpha");
    ASSERT_EQ(listRows(), (std::vector<std::string>{"95 %: zeta", "91 %: alpha"}));

    auto* list = find<QListWidget>("ListBox1");
    EXPECT_EQ(list->visualItemRect(list->item(0)).height(), 13);
    EXPECT_EQ(list->visualItemRect(list->item(1)).top() - list->visualItemRect(list->item(0)).top(), 13);

    const auto captions = std::make_pair(form->Label1.Caption(), form->Label2.Caption());
    const auto cycles = form->CyclesLeft;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(1)).center());
    EXPECT_EQ(list->currentRow(), 1);
    EXPECT_EQ(list->selectedItems(), QList<QListWidgetItem*>{list->item(1)});
    // Single selection: a click with Ctrl or Shift selects the one line clicked, no range.
    for (const Qt::KeyboardModifier modifier : {Qt::ControlModifier, Qt::ShiftModifier}) {
        for (const int row : {0, 1}) {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, modifier,
                              list->visualItemRect(list->item(row)).center());
            EXPECT_EQ(list->selectedItems(), QList<QListWidgetItem*>{list->item(row)});
        }
    }
    EXPECT_EQ(form->ListBox1.Items(), (std::vector<std::string>{"95 %: zeta", "91 %: alpha"}));
    EXPECT_EQ(std::make_pair(form->Label1.Caption(), form->Label2.Caption()), captions);
    EXPECT_EQ(form->CyclesLeft, cycles);
}

TEST_F(MainWindow, EveryTickShowsExactlyTheFormsOverLimitLines)
{
    world.add(1, "init");
    world.add(7, "burner");
    world.add(9, "spinner");
    start("[Config]\nZyklen=100\n");
    for (const auto& busy : {std::vector<std::uint32_t>{7, 9}, {9}, {}, {7}}) {
        tick(busy);
        SCOPED_TRACE(busy.size());
        EXPECT_EQ(form->ListBox1.Items().size(), busy.size());
        EXPECT_EQ(listRows(), form->ListBox1.Items());
    }
}

TEST_F(MainWindow, SliderIsHorizontalZeroTo3000WithATickAtEveryValueBelowTheTrack)
{
    build();
    const QSlider* widget = slider();
    EXPECT_EQ(widget->orientation(), Qt::Horizontal);
    EXPECT_EQ(widget->minimum(), 0);
    EXPECT_EQ(widget->maximum(), 3000);
    EXPECT_EQ(widget->value(), 50);
    EXPECT_EQ(widget->tickPosition(), QSlider::TicksBelow);
    EXPECT_EQ(widget->tickInterval(), 1);
}

TEST_F(MainWindow, TabOrderIsButton1ListBox1TrackBar1Button2Button3)
{
    build();
    const QStringList order{"Button1", "ListBox1", "TrackBar1", "Button2", "Button3"};
    QStringList chain;
    QWidget* widget = find<QWidget>("Button1");
    do {
        if (order.contains(widget->objectName()))
            chain << widget->objectName();
        widget = widget->nextInFocusChain();
    } while (widget != find<QWidget>("Button1"));
    EXPECT_EQ(chain, order);

    // With the keyboard, the hidden buttons are passed over.
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    find<QWidget>("ListBox1")->setFocus(Qt::TabFocusReason);
    for (const char* next : {"TrackBar1", "Button3", "ListBox1"}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), next);
    }
}

TEST_F(MainWindow, KillClickRunsOneVerdictPassOverTheListsLines)
{
    world.add(1, "init");
    world.add(7, "burner");
    start("[Config]\ncheck=burner\nanzahl=5\nZyklen=10\npskill=kill-it\n");
    tick({7});
    ASSERT_EQ(form->ListBox1.Items(), std::vector<std::string>{"95 %: burner"});
    ASSERT_EQ(form->HitCount, 1);
    ASSERT_EQ(form->CyclesLeft, 9);

    QTest::mouseClick(find<QPushButton>("Button3"), Qt::LeftButton);
    EXPECT_EQ(form->CyclesLeft, 8);
    EXPECT_EQ(form->HitCount, 2);
    EXPECT_EQ(label("Label1")->text(), "2");
    EXPECT_EQ(label("Label2")->text(), "95 %: burner");
    EXPECT_EQ(listRows(), std::vector<std::string>{"95 %: burner"}) << "a verdict pass only reads";
    EXPECT_TRUE(runner.started.empty());
}

TEST_F(MainWindow, EveryKeyOnTheSliderRunsTheHandlerOnceEvenWithoutAMove)
{
    struct Case {
        int from;
        Qt::Key key;
        int to;
    };
    const Case cases[] = {{50, Qt::Key_Right, 51}, {50, Qt::Key_Left, 49},   {50, Qt::Key_Home, 0},
                          {50, Qt::Key_End, 3000}, {3000, Qt::Key_Right, 3000}, {0, Qt::Key_Left, 0}};
    start();
    const int* runs = countSliderHandler();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " key " + std::to_string(c.key));
        form->TrackBar1.SetPosition(c.from);
        form->Label1.SetCaption("7");  // as after a hit: the handler puts the interval back
        const int before = *runs;
        QTest::keyClick(slider(), c.key);
        EXPECT_EQ(*runs - before, 1);
        EXPECT_EQ(form->TrackBar1.Position(), c.to);
        EXPECT_EQ(slider()->value(), c.to);
        EXPECT_EQ(form->Timer1.Interval(), static_cast<std::uint32_t>(c.to));
        EXPECT_EQ(label("Label1")->text().toStdString(), "Refresh-Interval: " + std::to_string(c.to) + "ms");
        EXPECT_EQ(toolkit->timer().isActive(), c.to > 0);
        if (c.to > 0) {
            EXPECT_EQ(toolkit->timer().interval(), c.to);
        }
    }
}

TEST_F(MainWindow, ProgramMovesOfTheSliderShowOnTheWidgetWithoutComingBackAsScrolls)
{
    start("[Config]\nAbtastrate=200\n");
    EXPECT_EQ(slider()->value(), 200);
    const int* runs = countSliderHandler();
    const QSignalSpy actions(slider(), &QAbstractSlider::actionTriggered);
    const QSignalSpy values(slider(), &QAbstractSlider::valueChanged);

    struct Case {
        int set;
        int shown;
        int handlerRuns;
    };
    for (const Case c : {Case{700, 700, 1}, Case{5000, 3000, 2}, Case{3000, 3000, 2}, Case{-4, 0, 3}}) {
        SCOPED_TRACE(c.set);
        form->TrackBar1.SetPosition(c.set);
        EXPECT_EQ(slider()->value(), c.shown);
        EXPECT_EQ(slider()->sliderPosition(), c.shown);
        EXPECT_EQ(*runs, c.handlerRuns);
    }
    EXPECT_EQ(actions.count(), 0);
    EXPECT_EQ(values.count(), 0);
}

TEST_F(MainWindow, TimerRunsAtTheLayoutsSecondUntilStartUpSetsTheInterval)
{
    build();
    EXPECT_TRUE(toolkit->timer().isActive());
    EXPECT_EQ(toolkit->timer().interval(), 1000);
    EXPECT_EQ(toolkit->timer().timerType(), Qt::PreciseTimer);
    form->create();
    EXPECT_TRUE(toolkit->timer().isActive());
    EXPECT_EQ(toolkit->timer().interval(), 50);
}

TEST_F(MainWindow, IntervalZeroOrADisabledTimerStopsTheQtTimer)
{
    world.add(1, "init");
    start("[Config]\nAbtastrate=0\n");
    EXPECT_FALSE(toolkit->timer().isActive()) << "a Qt timer at 0 ms would fire whenever idle";
    form->TrackBar1.SetPosition(10);
    EXPECT_TRUE(toolkit->timer().isActive());
    EXPECT_EQ(toolkit->timer().interval(), 10);
    form->Timer1.SetEnabled(false);
    EXPECT_FALSE(toolkit->timer().isActive());
    form->Timer1.SetEnabled(true);
    EXPECT_TRUE(toolkit->timer().isActive());
    EXPECT_EQ(toolkit->timer().interval(), 10);
}

TEST_F(MainWindow, AnUnchangedIntervalKeepsTheCountAndANewOneRestartsIt)
{
    world.add(1, "init");
    start("[Config]\nAbtastrate=3000\n");
    const QTimer& timer = toolkit->timer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return timer.remainingTime() <= 2600; }, 5000));

    QTest::keyClick(slider(), Qt::Key_End);  // the handler runs; the interval stays 3000
    EXPECT_EQ(form->Label1.Caption(), "Refresh-Interval: 3000ms");
    EXPECT_LE(timer.remainingTime(), 2600);

    QTest::keyClick(slider(), Qt::Key_Left);  // 2999: a new count begins
    EXPECT_EQ(timer.interval(), 2999);
    EXPECT_GT(timer.remainingTime(), 2600);
}

TEST_F(MainWindow, TheQtTimerDrivesTheTicks)
{
    world.add(1, "init");
    start("[Config]\nAbtastrate=5\nZyklen=100\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->CyclesLeft <= 97; }, 10000));
}

TEST_F(MainWindow, ClosingTheWindowRequestsTheCloseAndKeepsItShown)
{
    start();
    EXPECT_FALSE(window().close()) << "the close is refused by the window";
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(form->Application.Terminated());
}

TEST_F(MainWindow, TickThatCameLateIsFollowedByAFullIntervalNotACatchUp)
{
    world.add(1, "init");
    start("[Config]\nAbtastrate=50\nZyklen=4\n");
    // Each pass reads the clock twice for its one row: the first read marks the pass.
    std::vector<std::chrono::steady_clock::time_point> passes;
    int reads = 0;
    world.onClockRead = [&] {
        if (reads++ % 2 == 0)
            passes.push_back(std::chrono::steady_clock::now());
    };
    // The loop is held up for 80 ms: the first tick comes 30 ms late.
    QTimer::singleShot(0, &window(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(80)); });
    EXPECT_EQ(runLoop(), 0);
    ASSERT_GE(passes.size(), 2u);
    for (std::size_t i = 1; i < passes.size(); ++i)
        EXPECT_GE(passes[i] - passes[i - 1], std::chrono::milliseconds(45)) << "pass " << i;
}

// Expected: wherever the run is held up (a stop and continue, a busy machine) — between two
// ticks, between two rows of a pass, or while the pass lists its lines — no row gets two
// samples less than an interval apart, which would measure a burst as a load. A hold-up only
// makes a window longer.
TEST_F(MainWindow, HoldUpsAnywhereNeverGiveARowTwoSamplesLessThanAnIntervalApart)
{
    enum class Where { BetweenTicks, BetweenRows, WhileListing };
    for (const int intervalMs : {20, 50}) {
        for (const Where where : {Where::BetweenTicks, Where::BetweenRows, Where::WhileListing}) {
            SCOPED_TRACE(std::to_string(intervalMs) + " ms, hold-up " + std::to_string(static_cast<int>(where)));
            TearDown();
            world = test::FakeProcessSource();
            constexpr std::size_t kRows = 3;
            world.add(1, "init");
            world.add(2, "alpha");
            world.add(3, "omega");
            start("[Config]\nAbtastrate=" + std::to_string(intervalMs) + "\nZyklen=8\n");
            // Two clock reads bracket each row's reading; the first one marks its sample.
            std::vector<std::vector<std::chrono::steady_clock::time_point>> samples(kRows);
            std::size_t reads = 0;
            world.onClockRead = [&] {
                const std::size_t read = reads++;
                if (read % 2 != 0)
                    return;
                const std::size_t row = read / 2 % kRows;
                samples[row].push_back(std::chrono::steady_clock::now());
                // In the third pass after start-up's, at its middle row.
                if (samples[row].size() != 4 || row != 1)
                    return;
                const auto holdUp = [] { std::this_thread::sleep_for(std::chrono::milliseconds(120)); };
                if (where == Where::BetweenRows)
                    holdUp();
                else if (where == Where::WhileListing)
                    QTimer::singleShot(0, &window(), holdUp);  // taken by the pass's own event round
            };
            if (where == Where::BetweenTicks)
                QTimer::singleShot(intervalMs * 5 / 2, &window(),
                                   [] { std::this_thread::sleep_for(std::chrono::milliseconds(120)); });
            EXPECT_EQ(runLoop(), 0);
            for (std::size_t row = 0; row < kRows; ++row)
                for (std::size_t i = 1; i < samples[row].size(); ++i)
                    EXPECT_GE(samples[row][i] - samples[row][i - 1], std::chrono::milliseconds(intervalMs) * 9 / 10)
                        << "row " << row << ", sample " << i;
        }
    }
}

TEST_F(MainWindow, ACloseDuringAPassLetsThePassFinishThenTheLoopEndsWithZero)
{
    world.add(1, "init");
    world.add(5, "alpha");
    world.add(7, "burner");
    world.add(9, "omega");
    start("[Config]\ncheck=burner\nanzahl=1\nZyklen=10\npskill=kill-it\nAbtastrate=3000\n");
    world.advanceMs(3000);  // one full interval at 95 %
    for (const std::uint32_t pid : {5u, 7u, 9u})
        world.addCpuMs(pid, 2850);

    // The close is queued before the tick, so the pass takes it between two of its rows.
    std::size_t linesWhenClosed = 99;
    QTimer::singleShot(0, &window(), [&] {
        QMetaObject::invokeMethod(
            &window(),
            [&] {
                linesWhenClosed = form->ListBox1.Items().size();
                window().close();
            },
            Qt::QueuedConnection);
        form->timerFired();
    });
    EXPECT_EQ(runLoop(), 0);
    EXPECT_LT(linesWhenClosed, 3u) << "the close came in the middle of the pass";
    EXPECT_EQ(listRows(), (std::vector<std::string>{"95 %: alpha", "95 %: burner", "95 %: omega"}));
    EXPECT_EQ(form->CyclesLeft, 9);
    EXPECT_EQ(runner.started, (std::vector<std::pair<std::string, std::string>>{{"kill-it", "burner"}}));
    EXPECT_NE(TempDir::read(form->LogFileName).find("burner"), std::string::npos)
        << "the kill is still logged after the close";
    EXPECT_TRUE(window().isVisible());
}

TEST_F(MainWindow, TheLastCycleEndsTheLoopWithZeroThoughTheWindowRefusesCloses)
{
    world.add(1, "init");
    start("[Config]\nAbtastrate=5\nZyklen=3\n");
    EXPECT_EQ(runLoop(), 0);
    EXPECT_EQ(form->CyclesLeft, 0);
    EXPECT_TRUE(window().isVisible());
}

TEST_F(MainWindow, RepaintNowTakesInNoUserInput)
{
    start();
    QMetaObject::invokeMethod(&window(), [&] { window().close(); }, Qt::QueuedConnection);
    toolkit->repaintNow();
    EXPECT_FALSE(form->Application.Terminated());
    QCoreApplication::processEvents();
    EXPECT_TRUE(form->Application.Terminated()) << "the close was queued all along";
}

QMessageBox* shownMessageBox()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible())
            return box;
    return nullptr;
}

TEST_F(MainWindow, ErrorReportIsABoxShownAfterTheHandlerWhileTicksGoOn)
{
    world.add(1, "init");
    const std::string log = dir.file("no/such/folder/k.log");
    testing::internal::CaptureStderr();
    start("[Config]\nProtokoll=" + log + "\nAbtastrate=5\nZyklen=1000\n");
    const std::string stderrText = testing::internal::GetCapturedStderr();
    const std::string text = "cannot create log file '" + log + "': No such file or directory.";
    EXPECT_EQ(stderrText, "Kelvane: " + text + "\n");
    EXPECT_EQ(shownMessageBox(), nullptr) << "shown only once the failing handler has unwound";

    ASSERT_TRUE(QTest::qWaitFor([] { return shownMessageBox() != nullptr; }, 5000));
    QPointer<QMessageBox> box = shownMessageBox();
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->windowTitle(), "Kelvane");
    EXPECT_EQ(box->text().toStdString(), text);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);

    const std::int32_t cycles = form->CyclesLeft;
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->CyclesLeft <= cycles - 3; }, 10000));
    EXPECT_TRUE(box && box->isVisible()) << "ticks go on while the report is shown";

    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull() || !box->isVisible(); }, 5000));
}

TEST_F(MainWindow, TheFormOutlivesItsWindow)
{
    world.add(1, "init");
    start();
    toolkit.reset();
    form->Label1.SetCaption("still here");
    form->ListBox1.Add("95 %: burner");
    form->TrackBar1.SetPosition(10);
    form->Application.ProcessMessages();
    EXPECT_EQ(form->Timer1.Interval(), 10u);
}

// The real program, run as with a display but on Qt's offscreen platform.
struct QtRun : ::testing::Test {
    test::ProgramFolder folder{KELVANE_PROGRAM};
    const std::vector<std::string> withDisplay{"DISPLAY=:kelvane-test", "QT_QPA_PLATFORM=offscreen"};
};

TEST_F(QtRun, EndsByItselfAfterItsCyclesWithCodeZero)
{
    folder.writeSettings("[Config]\n");  // a settings file without findings: nothing to report
    const test::ProgramResult result = folder.run(withDisplay);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err.find("Kelvane:"), std::string::npos) << result.err;
    EXPECT_EQ(TempDir::read(folder.defaultLog()), "");
}

// A platform that starts without a screen (the frame buffer one, where there is no frame
// buffer) would crash at the window; the run goes on without one.
TEST_F(QtRun, PlatformWithoutAScreenRunsWithoutAWindowInsteadOfCrashing)
{
    folder.writeSettings("[Config]\nZyklen=2\n");
    // Through env(1), which replaces the offscreen platform these tests run under.
    const test::ProgramResult result =
        test::Launched(folder, {"/usr/bin/env", "DISPLAY=:kelvane-test", "QT_QPA_PLATFORM=linuxfb"}).wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    if (!std::filesystem::exists("/dev/fb0")) {
        EXPECT_NE(result.err.find("running without a window"), std::string::npos) << result.err;
    }
}

TEST_F(QtRun, CloseSignalEndsAWindowThatWouldNeverTickWithCodeZero)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(folder.defaultLog());
        // Without a display an interval of 0 ends the run at once with code 2.
        folder.writeSettings("[Config]\nAbtastrate=0\n");
        const pid_t pid = folder.start(withDisplay);
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(folder.defaultLog()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(std::filesystem::exists(folder.defaultLog())) << "start-up made the log file";
        ::kill(pid, signal);
        const test::ProgramResult result = folder.wait(std::chrono::seconds(20));
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}

// Expected: with the window, as without it, a burner held at 70 % by the wall clock is never
// listed over the limit while Kelvane is stopped and continued, at 20 ms and at 50 ms. The
// burner works the first 70 % of every half millisecond, so no window of the 10 ms a pair of
// samples needs at least can see it above 76 %, however busy the machine.
TEST_F(QtRun, BurnerHeldBelowTheLimitIsNeverHitThroughStopsAndContinues)
{
    for (const char* intervalMs : {"20", "50"}) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(intervalMs) + " ms, run " + std::to_string(run));
            test::ChildProcess burner({KELVANE_BURNER, "--own-group", "--wall", "--percent", "70",
                                       "--seconds", "120", "--name", "kv-kept-qt"});
            ASSERT_TRUE(burner.awaitName("kv-kept-qt"));
            folder.writeSettings(std::string("[Config]\npskill=\nProtokoll=\ncheck=kv-kept-qt\nanzahl=1\n"
                                             "Abtastrate=") + intervalMs + "\nZyklen=" + (intervalMs[0] == '2' ? "150" : "60")
                                 + "\n");
            const pid_t watchdog = folder.start(withDisplay);
            ASSERT_GT(watchdog, 0);
            // Three stops at different points of the run, the way a busy host or a debugger
            // holds it up.
            for (const int pauseMs : {400, 330, 270}) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                if (::kill(watchdog, SIGSTOP) != 0)
                    break;  // already ended: the output below says why
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                ::kill(watchdog, SIGCONT);
            }
            const test::ProgramResult result = folder.wait(std::chrono::seconds(120));
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.out, "") << "a hit on a burner that never exceeds 76 %";
        }
    }
}

}  // namespace
}  // namespace kelvane
