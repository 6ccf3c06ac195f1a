// The native window mirrors the form faithfully: layout, captions, list lines, slider, the
// "Kill" button, the close request and real timer ticks. Needs a display (Xvfb under Wine).
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "gui/win32/win32_window.h"
#include "layout_table.h"
#include "platform.h"
#include "report.h"
#include "scripted_form.h"

namespace kelvane {
namespace {

struct MainWindow : ::testing::Test, test::ScriptedForm {
    std::unique_ptr<gui::Win32Toolkit> window;

    MainWindow() { logName = "Kelvane.log"; }
    // The process `pid` uses a full processor while the real timer ticks: time and CPU time
    // pass after each reading's closing clock read, not inside the bracket.
    void keepBusy(std::uint32_t pid)
    {
        world.onClockRead = [this, pid, reads = 0]() mutable {
            if (reads++ % 2 == 1) {
                world.advanceMs(20);
                world.addCpuMs(pid, 20);
            }
        };
    }
    void open(const std::string& ini)
    {
        window = std::make_unique<gui::Win32Toolkit>(build(ini));
        form->create();
        window->show();
    }
    void TearDown() override
    {
        window.reset();  // before the form it mirrors
        form.reset();
    }

    HWND control(const char* name) const
    {
        const HWND found = window->control(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // The control's rectangle in the window's client area.
    RECT placeOf(const char* name) const
    {
        RECT place{};
        ::GetWindowRect(control(name), &place);
        ::MapWindowPoints(nullptr, window->handle(), reinterpret_cast<POINT*>(&place), 2);
        return place;
    }
    std::string textOf(HWND control) const
    {
        char text[256] = {};
        ::GetWindowTextA(control, text, sizeof text);
        return text;
    }
};

TEST_F(MainWindow, LayoutIsTheFormsLayout)
{
    open("[Config]\nZyklen=100\n");
    EXPECT_EQ(textOf(window->handle()), "Kelvane");
    RECT client{};
    ::GetClientRect(window->handle(), &client);
    EXPECT_EQ(client.right, 333);
    EXPECT_EQ(client.bottom, 198);

    HWND expectedNext = ::GetWindow(window->handle(), GW_CHILD);
    for (const test::ExpectedComponent& c : test::kLayout) {
        SCOPED_TRACE(c.name);
        const HWND hwnd = control(c.name);
        EXPECT_EQ(hwnd, expectedNext) << "created in the form's order";
        expectedNext = ::GetWindow(hwnd, GW_HWNDNEXT);
        const RECT place = placeOf(c.name);
        EXPECT_EQ(place.left, c.left);
        EXPECT_EQ(place.top, c.top);
        if (c.width != 0) {
            EXPECT_EQ(place.right - place.left, c.width);
            EXPECT_EQ(place.bottom - place.top, c.height);
        } else {
            EXPECT_GT(place.right - place.left, 0);
        }
        EXPECT_EQ(::IsWindowVisible(hwnd) != FALSE, c.visible);
        if (*c.text != '\0') {
            EXPECT_EQ(textOf(hwnd), c.text);
        }
    }

    EXPECT_EQ(::SendMessageA(control("ListBox1"), LB_GETITEMHEIGHT, 0, 0), 13);
    const HWND slider = control("TrackBar1");
    EXPECT_EQ(::SendMessageA(slider, TBM_GETRANGEMIN, 0, 0), 0);
    EXPECT_EQ(::SendMessageA(slider, TBM_GETRANGEMAX, 0, 0), 3000);
    EXPECT_EQ(::SendMessageA(slider, TBM_GETPOS, 0, 0), 50);
    EXPECT_EQ(::SendMessageA(slider, TBM_GETNUMTICS, 0, 0), 3001) << "a tick at every value";
    const auto style = static_cast<DWORD>(::GetWindowLongPtrA(slider, GWL_STYLE));
    EXPECT_EQ(style & (TBS_AUTOTICKS | TBS_BOTTOM | TBS_VERT | TBS_ENABLESELRANGE),
              static_cast<DWORD>(TBS_AUTOTICKS | TBS_BOTTOM));
}

TEST_F(MainWindow, ListShowsTheFormsLinesAndLabelsFitTheirText)
{
    open("[Config]\nZyklen=100\n");
    const HWND list = control("ListBox1");
    form->ListBox1.Add("93 %: calc.exe");
    form->ListBox1.Add("81 %: my app.exe");
    ASSERT_EQ(::SendMessageA(list, LB_GETCOUNT, 0, 0), 2);
    char line[64] = {};
    ::SendMessageA(list, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(line));
    EXPECT_STREQ(line, "81 %: my app.exe") << "in the order added, not sorted";
    // A name beyond the code page is shown as it is, not as '?'.
    form->ListBox1.Add("97 %: 中文 Łukasz.exe");
    wchar_t wide[64] = {};
    ::SendMessageW(list, LB_GETTEXT, 2, reinterpret_cast<LPARAM>(wide));
    EXPECT_EQ(std::wstring(wide), L"97 %: \u4E2D\u6587 \u0141ukasz.exe");
    form->Label2.SetCaption("中文.exe");
    ::GetWindowTextW(control("Label2"), wide, 64);
    EXPECT_EQ(std::wstring(wide), L"\u4E2D\u6587.exe");
    form->ListBox1.Clear();
    EXPECT_EQ(::SendMessageA(list, LB_GETCOUNT, 0, 0), 0);

    const RECT before = placeOf("Label2");
    form->Label2.SetCaption("93 %: a much longer process name.exe");
    const RECT after = placeOf("Label2");
    EXPECT_EQ(textOf(control("Label2")), "93 %: a much longer process name.exe");
    EXPECT_GT(after.right - after.left, before.right - before.left);
}

// Pixels of a `width` x `height` area, 0x00RRGGBB, row by row from the top.
struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint32_t> bits;
    // Columns, from the left, that differ from `other` anywhere; empty when the two are equal.
    std::vector<int> columnsDifferingFrom(const Pixels& other) const
    {
        std::vector<int> columns;
        for (int x = 0; x < width; ++x)
            for (int y = 0; y < height; ++y)
                if (bits[static_cast<std::size_t>(y * width + x)] != other.bits[static_cast<std::size_t>(y * width + x)]) {
                    columns.push_back(x);
                    break;
                }
        return columns;
    }
};

// Draws into a fresh 32-bit bitmap of the area's size with `draw(dc)` and returns its pixels.
template <typename Draw>
Pixels drawnPixels(int width, int height, Draw draw)
{
    Pixels pixels{width, height, {}};
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const HDC memory = ::CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    const HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (memory == nullptr || bitmap == nullptr) {
        ADD_FAILURE() << "no bitmap";
        return pixels;
    }
    const HGDIOBJ previous = ::SelectObject(memory, bitmap);
    draw(memory);
    ::GdiFlush();
    const auto* first = static_cast<const std::uint32_t*>(bits);
    pixels.bits.assign(first, first + width * height);
    for (std::uint32_t& pixel : pixels.bits)
        pixel &= 0x00FFFFFF;
    ::SelectObject(memory, previous);
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    return pixels;
}

// What the window shows in `area` of its client area, read back from its surface: what has
// been painted there, not a fresh rendering.
Pixels shownPixels(HWND window, const RECT& area)
{
    return drawnPixels(area.right - area.left, area.bottom - area.top, [&](HDC memory) {
        const HDC screen = ::GetDC(window);
        ::BitBlt(memory, 0, 0, area.right - area.left, area.bottom - area.top, screen, area.left,
                 area.top, SRCCOPY);
        ::ReleaseDC(window, screen);
    });
}

// `text` drawn on one line at the left of an area in the button-face colour, as a label shows it.
Pixels labelPixels(HFONT font, const std::string& text, int width, int height)
{
    return drawnPixels(width, height, [&](HDC memory) {
        RECT all{0, 0, width, height};
        ::FillRect(memory, &all, ::GetSysColorBrush(COLOR_BTNFACE));
        const HGDIOBJ previous = ::SelectObject(memory, font);
        ::SetTextColor(memory, ::GetSysColor(COLOR_WINDOWTEXT));
        ::SetBkMode(memory, TRANSPARENT);
        ::DrawTextA(memory, text.c_str(), static_cast<int>(text.size()), &all,
                    DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_EXPANDTABS);
        ::SelectObject(memory, previous);
    });
}

TEST_F(MainWindow, LabelsShowTheirWholeTextAfterEveryChange)
{
    open("[Config]\nZyklen=100\nAbtastrate=0\n");
    const HFONT font = reinterpret_cast<HFONT>(::SendMessageA(control("Label2"), WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    // Longer, shorter and equal-length captions in turn, as successive passes set them.
    const char* const label2Captions[] = {
        "93 %: calc.exe", "88 %: explorer.exe", "81 %: a.exe", "120 %: my app.exe",
        "88 %: explorer.exe", "99 %: x", "85 %: explorer.exe", "85 %: explorer.exe",
    };
    const char* const label1Captions[] = {
        "Refresh-Interval: 3000ms", "1", "Refresh-Interval: 7ms", "12", "Refresh-Interval: 250ms",
    };
    struct Change {
        TLabel* label;
        const char* caption;
    };
    std::vector<Change> changes;
    for (const char* caption : label2Captions)
        changes.push_back({&form->Label2, caption});
    for (const char* caption : label1Captions)
        changes.push_back({&form->Label1, caption});

    for (const Change& change : changes) {
        SCOPED_TRACE(change.label->Name + " = " + change.caption);
        change.label->SetCaption(change.caption);
        // Whatever paints are pending are done; nothing is invalidated by the test itself.
        ::RedrawWindow(window->handle(), nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
        const RECT place = placeOf(change.label->Name.c_str());
        // From the label's left to the client area's right edge: the label and whatever an
        // earlier, longer caption covered.
        const RECT area{place.left, place.top, TForm1::kClientWidth, place.bottom};
        const Pixels shown = shownPixels(window->handle(), area);
        const Pixels expected = labelPixels(font, change.caption, area.right - area.left,
                                            area.bottom - area.top);
        const std::vector<int> wrong = shown.columnsDifferingFrom(expected);
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " columns differ, the first at x = "
                                   << (wrong.empty() ? 0 : wrong.front()) << " of "
                                   << area.right - area.left;
    }
}

TEST_F(MainWindow, EveryScrollNotificationReachesTheForm)
{
    open("[Config]\nZyklen=100\n");
    const HWND slider = control("TrackBar1");
    ::SendMessageA(slider, TBM_SETPOS, TRUE, 200);
    ::SendMessageA(window->handle(), WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, 200),
                   reinterpret_cast<LPARAM>(slider));
    EXPECT_EQ(form->TrackBar1.Position(), 200);
    EXPECT_EQ(form->Timer1.Interval(), 200u);
    EXPECT_EQ(textOf(control("Label1")), "Refresh-Interval: 200ms");

    // A notification that leaves the position as it was still runs the change handler.
    form->Label1.SetCaption("4");
    ::SendMessageA(window->handle(), WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(slider));
    EXPECT_EQ(textOf(control("Label1")), "Refresh-Interval: 200ms");

    form->TrackBar1.SetPosition(5000);  // a change by the program is mirrored, clamped
    EXPECT_EQ(::SendMessageA(slider, TBM_GETPOS, 0, 0), 3000);
}

TEST_F(MainWindow, KillButtonRunsOneVerdictPass)
{
    open("[Config]\nZyklen=100\nAbtastrate=0\n");
    const std::int32_t before = form->CyclesLeft;
    ::SendMessageA(control("Button3"), BM_CLICK, 0, 0);
    EXPECT_EQ(form->CyclesLeft, before - 1);
}

TEST_F(MainWindow, CloseRequestEndsTheRunButDoesNotHideTheWindow)
{
    open("[Config]\nZyklen=100\nAbtastrate=0\n");
    ::SendMessageA(window->handle(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(form->Application.Terminated());
    EXPECT_TRUE(::IsWindow(window->handle()));
    EXPECT_TRUE(::IsWindowVisible(window->handle()));
    EXPECT_EQ(window->run(), 0) << "the loop ends at once";
}

TEST_F(MainWindow, TimerTicksUntilTheCyclesRunOut)
{
    open("[Config]\nZyklen=3\nAbtastrate=20\n");
    EXPECT_EQ(window->run(), 0);  // returns only once the third pass asked to close
    EXPECT_TRUE(form->Application.Terminated());
    EXPECT_EQ(form->CyclesLeft, 0);
}

// Closes the first message box that the thread `threadId` shows and keeps its title and text;
// gives up after `timeout`, then ends any dialog of that thread so that the test goes on.
class MessageBoxCloser {
public:
    explicit MessageBoxCloser(DWORD threadId, std::chrono::seconds timeout = std::chrono::seconds(30))
        : thread_([this, threadId, timeout] { watch(threadId, timeout); })
    {
    }
    ~MessageBoxCloser() { join(); }
    // Waits until the box was closed or the watch gave up.
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    std::string title, text;
    bool found = false;

private:
    void watch(DWORD threadId, std::chrono::seconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            HWND box = nullptr;
            ::EnumThreadWindows(
                threadId,
                [](HWND window, LPARAM found) {
                    char name[16] = {};
                    ::GetClassNameA(window, name, sizeof name);
                    if (std::string(name) != "#32770")
                        return TRUE;
                    *reinterpret_cast<HWND*>(found) = window;
                    return FALSE;
                },
                reinterpret_cast<LPARAM>(&box));
            if (box != nullptr && ::IsWindowVisible(box)) {
                char buffer[512] = {};
                ::GetWindowTextA(box, buffer, sizeof buffer);
                title = buffer;
                ::GetDlgItemTextA(box, 0xFFFF, buffer, sizeof buffer);  // the message's text
                text = buffer;
                found = true;
                ::PostMessageA(box, WM_COMMAND, IDOK, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::thread thread_;
};

TEST_F(MainWindow, ErrorReportIsAMessageBoxTitledWithTheApplicationTitle)
{
    const std::string badLog = dir.file("no\\such\\dir\\k.log");
    {
        MessageBoxCloser closer(::GetCurrentThreadId());
        open("[Config]\nZyklen=100\nProtokoll=" + badLog + "\n");  // returns once the box is closed
        ASSERT_TRUE(closer.found) << "no message box";
        EXPECT_EQ(closer.title, "Kelvane");
        EXPECT_EQ(closer.text.rfind("cannot create log file '" + badLog + "': ", 0), 0u) << closer.text;
        EXPECT_EQ(closer.text.back(), '.') << closer.text;
    }
    EXPECT_FALSE(form->Application.Terminated()) << "the program goes on";
}

// Watches the thread `threadId` for message boxes until told to stop: how many it showed and
// how many were open at once at most. Clicks none, unless one is still open at the stop.
class MessageBoxCounter {
public:
    explicit MessageBoxCounter(DWORD threadId) : thread_([this, threadId] { watch(threadId); }) {}
    ~MessageBoxCounter() { stop(); }
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::set<HWND> seen;
    std::size_t mostAtOnce = 0;

private:
    void watch(DWORD threadId)
    {
        while (!stopping_) {
            std::vector<HWND> open;
            ::EnumThreadWindows(
                threadId,
                [](HWND window, LPARAM found) {
                    char name[16] = {};
                    ::GetClassNameA(window, name, sizeof name);
                    if (std::string(name) == "#32770" && ::IsWindowVisible(window))
                        reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&open));
            seen.insert(open.begin(), open.end());
            mostAtOnce = std::max(mostAtOnce, open.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TEST_F(MainWindow, ALogThatCantBeWrittenGivesOneBoxNotOneForEveryKill)
{
    // A watched process at full load on every pass: each pass kills, and each log line fails.
    world.add(20, "hog.exe");
    keepBusy(20);
    open("[Config]\npskill=kill.exe\ncheck=hog.exe\nanzahl=1\nAbtastrate=20\nZyklen=50\n");
    const std::string log = dir.file("Kelvane.log");
    // Gone after the start: a line is only ever appended to an existing log, so each one fails.
    ASSERT_TRUE(::DeleteFileA(log.c_str()));
    const std::size_t errorsBefore = errorReportCount();
    {
        MessageBoxCounter boxes(::GetCurrentThreadId());
        // The first failed line opens a box; the passes go on under it and the last one ends
        // the run, which closes it.
        EXPECT_EQ(window->run(), 0);
        boxes.stop();
        EXPECT_EQ(boxes.seen.size(), 1u) << "one box for all the failed lines";
        EXPECT_EQ(boxes.mostAtOnce, 1u);
    }
    EXPECT_TRUE(form->Application.Terminated());
    ASSERT_GT(runner.started.size(), 2u) << "the passes went on while the box was open";
    for (const auto& started : runner.started)
        EXPECT_EQ(started, std::make_pair(std::string("kill.exe"), std::string("hog.exe")));
    EXPECT_EQ(errorReportCount() - errorsBefore, runner.started.size())
        << "every failed line is reported and counted";
    EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(MainWindow, AKillCommandThatCantStartIsShownInABoxBeforeTheRunEnds)
{
    world.add(20, "hog.exe");
    keepBusy(20);
    runner.failWith = "cannot start kill command 'kill.exe': The system cannot find the file specified";
    open("[Config]\npskill=kill.exe\ncheck=hog.exe\nanzahl=1\nAbtastrate=20\nZyklen=1000\n");
    takeHeldReports();  // what earlier tests in this process reported
    window->watchReports();
    window->showStartProblems();  // none: no box
    MessageBoxCloser closer(::GetCurrentThreadId());
    EXPECT_EQ(window->run(), 0);  // the kill ends the run once the box is closed
    ASSERT_TRUE(closer.found) << "no message box";
    EXPECT_EQ(closer.title, "Kelvane");
    EXPECT_EQ(closer.text, runner.failWith + ".");
    EXPECT_EQ(runner.started.size(), 1u);
    EXPECT_NE(test::TempDir::read(dir.file("Kelvane.log")).find("hog.exe"), std::string::npos)
        << "logged as a kill all the same";
}

TEST_F(MainWindow, ProblemsOfTheStartUpAreShownTogetherInOneBox)
{
    takeHeldReports();
    // Reported before the window was there, as the settings findings are, and while it starts.
    report("settings file 'x.ini', line 2: unknown key 'chek' is passed over; did you mean 'check'?",
           platform::Priority::Warning);
    report("pass 1: not shown", platform::Priority::Info);
    open("[Config]\nZyklen=1000\nAbtastrate=0\n");
    window->watchReports();
    report("loads can't be measured", platform::Priority::Warning);
    {
        MessageBoxCloser closer(::GetCurrentThreadId());
        window->showStartProblems();
        ASSERT_TRUE(closer.found) << "no message box";
        EXPECT_EQ(closer.text, "Problems at start-up:\n\n"
                               "settings file 'x.ini', line 2: unknown key 'chek' is passed over; did you mean 'check'?\n\n"
                               "loads can't be measured.");
    }
    MessageBoxCloser again(::GetCurrentThreadId(), std::chrono::seconds(1));
    window->showStartProblems();
    again.join();
    EXPECT_FALSE(again.found) << "shown once only: " << again.text;
}

TEST_F(MainWindow, LongNamesScrollInTheListAndStopAtTheWindowsEdgeInTheLabel)
{
    open("[Config]\nZyklen=100\nAbtastrate=0\n");
    const HWND list = control("ListBox1");
    const std::string longLine = "100 %: " + std::string(60, 'W') + ".exe";
    form->ListBox1.Add("93 %: calc.exe");
    const auto extent = [&] { return ::SendMessageA(list, LB_GETHORIZONTALEXTENT, 0, 0); };
    EXPECT_LT(extent(), 156) << "a short line needs no scrolling";
    form->ListBox1.Add(longLine);
    EXPECT_GT(extent(), 400) << "the list scrolls to the end of the long line";
    form->ListBox1.Clear();
    EXPECT_EQ(extent(), 0);

    form->Label2.SetCaption(longLine);
    EXPECT_EQ(textOf(control("Label2")), longLine);
    RECT client{};
    ::GetClientRect(window->handle(), &client);
    EXPECT_LE(placeOf("Label2").right, client.right) << "Label2 runs past the window's edge";
    // A wider window gives the label more room.
    const LONG before = placeOf("Label2").right;
    RECT frame{};
    ::GetWindowRect(window->handle(), &frame);
    ::SetWindowPos(window->handle(), nullptr, 0, 0, frame.right - frame.left + 100, frame.bottom - frame.top,
                   SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_EQ(placeOf("Label2").right, before + 100);
}

TEST_F(MainWindow, TheWindowCantBeMadeSmallerThanItsLayout)
{
    open("[Config]\nZyklen=100\nAbtastrate=0\n");
    RECT frame{};
    ::GetWindowRect(window->handle(), &frame);
    MINMAXINFO limits{};
    ::SendMessageA(window->handle(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    EXPECT_EQ(limits.ptMinTrackSize.x, frame.right - frame.left);
    EXPECT_EQ(limits.ptMinTrackSize.y, frame.bottom - frame.top);
}

}  // namespace
}  // namespace kelvane
