// The native window mirrors the form faithfully: layout, captions, list lines, slider, the
// "Kill" button, the close request and real timer ticks. Needs a display (Xvfb under Wine).
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fake_process_source.h"
#include "fakes.h"
#include "gui/win32/win32_window.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

struct MainWindow : ::testing::Test {
    test::TempDir dir;
    test::FakeProcessSource world;
    test::FakeCommandRunner runner;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<gui::Win32Window> window;

    void open(const std::string& ini)
    {
        form = std::make_unique<TForm1>(Services{
            world, runner, [ini] { return std::make_unique<TextProfile>(ini); },
            dir.file("Kelvane.log")});
        window = std::make_unique<gui::Win32Window>(*form);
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

    struct Case {
        const char* name;
        const char* text;
        int left, top, width, height;  // width 0: sized to the text
        bool visible;
    };
    const Case cases[] = {
        {"Label1", "Refresh-Interval: 50ms", 165, 75, 0, 0, true},
        {"Label2", "...", 165, 55, 0, 0, true},
        {"Button1", "Start", 245, 165, 75, 25, false},
        {"ListBox1", "", 0, 0, 156, 198, true},
        {"TrackBar1", "", 165, 5, 150, 31, true},
        {"Button2", "show", 245, 140, 75, 25, false},
        {"Button3", "Kill", 160, 95, 75, 25, true},
    };
    HWND expectedNext = ::GetWindow(window->handle(), GW_CHILD);
    for (const Case& c : cases) {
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
    form->ListBox1.Clear();
    EXPECT_EQ(::SendMessageA(list, LB_GETCOUNT, 0, 0), 0);

    const RECT before = placeOf("Label2");
    form->Label2.SetCaption("93 %: a much longer process name.exe");
    const RECT after = placeOf("Label2");
    EXPECT_EQ(textOf(control("Label2")), "93 %: a much longer process name.exe");
    EXPECT_GT(after.right - after.left, before.right - before.left);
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
    ~MessageBoxCloser() { thread_.join(); }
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

}  // namespace
}  // namespace kelvane
