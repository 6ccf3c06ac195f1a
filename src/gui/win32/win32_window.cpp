// The Win32 main window: a plain window class with child controls from the common controls,
// a window timer for Timer1, and a message loop that ends once a close request was made.
#include "gui/win32/win32_window.h"

#include <commctrl.h>

#include <system_error>
#include <utility>

#include "gui/win32/resource.h"
#include "platform.h"
#include "report.h"
#include "wide.h"

namespace kelvane::gui {

namespace {

constexpr const char* kWindowClass = "KelvaneTForm1";
constexpr UINT_PTR kTimerId = 1;
constexpr int kFirstControlId = 100;

void registerWindowClass(WNDPROC windowProc)
{
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = ::GetModuleHandleA(nullptr);
    windowClass.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    // The program's own icon for the caption and the taskbar; the system's where the module
    // has none (the tests link this window without the program's resources).
    windowClass.hIcon = ::LoadIconA(windowClass.hInstance, MAKEINTRESOURCEA(KELVANE_ICON));
    if (windowClass.hIcon == nullptr)
        windowClass.hIcon = ::LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kWindowClass;
    if (::RegisterClassExA(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        platform::throwLastError("cannot register the window class");
}

// Pixels per inch of the screen. The program is system DPI aware (its manifest says so): the
// layout's pixels are for 96 and scale as a unit, as the form's stored layout always did.
int systemDpi()
{
    const HDC screen = ::GetDC(nullptr);
    if (screen == nullptr)
        return 96;
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

}  // namespace

Win32Toolkit::Win32Toolkit(TForm1& form) : form_(form)
{
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_BAR_CLASSES | ICC_STANDARD_CLASSES;
    ::InitCommonControlsEx(&controls);  // Result ignored: the trackbar's creation fails below
    registerWindowClass(&Win32Toolkit::windowProc);

    dpi_ = systemDpi();
    const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    // With the classic frame and caption the window is 341 x 236 at 96 pixels per inch.
    RECT outer{0, 0, scaled(TForm1::kClientWidth), scaled(TForm1::kClientHeight)};
    ::AdjustWindowRectEx(&outer, style, FALSE, WS_EX_CONTROLPARENT);
    // The layout's size is the least the window can be made: smaller would hide controls.
    minimumSize_ = {outer.right - outer.left, outer.bottom - outer.top};
    // "MS Sans Serif", 8 points: -11 pixels at 96 pixels per inch.
    font_ = ::CreateFontA(scaled(-11), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                          DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif");
    window_ = ::CreateWindowExA(WS_EX_CONTROLPARENT, kWindowClass, form_.Application.Title.c_str(),
                                style, CW_USEDEFAULT, CW_USEDEFAULT, outer.right - outer.left,
                                outer.bottom - outer.top, nullptr, nullptr,
                                ::GetModuleHandleA(nullptr), this);
    if (window_ == nullptr) {
        const DWORD error = ::GetLastError();
        if (font_ != nullptr)
            ::DeleteObject(font_);
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "cannot create the main window");
    }
    try {
        createControls();
    } catch (...) {
        ::DestroyWindow(window_);
        ::DeleteObject(font_);
        throw;
    }
    form_.attach(*this);
    timerChanged(form_.Timer1);  // the layout's timer runs from the start
}

Win32Toolkit::~Win32Toolkit()
{
    watchingReports_.reset();
    form_.detach();
    ::KillTimer(window_, kTimerId);  // Result ignored: there may be no timer
    ::SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
    if (font_ != nullptr)
        ::DeleteObject(font_);
    // A quit request the loop did not take (the run had ended already) goes with the window.
    MSG quitMessage{};
    ::PeekMessageA(&quitMessage, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
}

HWND Win32Toolkit::createControl(const TControl& component, const char* windowClass,
                                const char* text, DWORD style, int id)
{
    const TBounds& bounds = component.Bounds;
    if (component.Visible)
        style |= WS_VISIBLE;
    // Wide controls: the texts they show (process names among them) are UTF-8, shown exactly.
    const HWND control = ::CreateWindowExW(
        0, platform::wideOrReplaced(windowClass).c_str(), platform::wideOrReplaced(text).c_str(), WS_CHILD | style, scaled(bounds.left), scaled(bounds.top),
        scaled(bounds.width), scaled(bounds.height), window_,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
        ::GetModuleHandleW(nullptr), nullptr);
    if (control == nullptr)
        platform::throwLastError(("cannot create the control " + component.Name).c_str());
    ::SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    controls_[component.Name] = control;
    return control;
}

void Win32Toolkit::createControls()
{
    // In the form's creation order, which is also the tab order of those that take the focus.
    int id = kFirstControlId;
    for (const TLabel* label : {&form_.Label1, &form_.Label2}) {
        // One line, cut with an ellipsis at the window's right edge (the list shows it whole).
        const HWND control = createControl(*label, "STATIC", label->Caption().c_str(),
                                           SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_ENDELLIPSIS, id++);
        fitToText(control, label->Caption());
    }
    createControl(form_.Button1, "BUTTON", form_.Button1.Caption.c_str(),
                  BS_PUSHBUTTON | WS_TABSTOP, id++);
    // A horizontal scroll bar for a line wider than the list (a long program name).
    const HWND list = createControl(form_.ListBox1, "LISTBOX", "",
                                    WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | LBS_NOTIFY
                                        | LBS_NOINTEGRALHEIGHT | LBS_HASSTRINGS,
                                    id++);
    ::SendMessageA(list, LB_SETITEMHEIGHT, 0, MAKELPARAM(scaled(TForm1::kListItemHeight), 0));
    const HWND slider = createControl(form_.TrackBar1, TRACKBAR_CLASSA, "",
                                      TBS_HORZ | TBS_AUTOTICKS | TBS_BOTTOM | WS_TABSTOP, id++);
    ::SendMessageA(slider, TBM_SETRANGEMIN, FALSE, TTrackBar::kMin);
    ::SendMessageA(slider, TBM_SETRANGEMAX, FALSE, TTrackBar::kMax);
    ::SendMessageA(slider, TBM_SETTICFREQ, 1, 0);  // a tick at every value
    ::SendMessageA(slider, TBM_SETPOS, TRUE, form_.TrackBar1.Position());
    for (const TButton* button : {&form_.Button2, &form_.Button3})
        createControl(*button, "BUTTON", button->Caption.c_str(), BS_PUSHBUTTON | WS_TABSTOP, id++);
}

HWND Win32Toolkit::control(const std::string& name) const
{
    const auto found = controls_.find(name);
    return found == controls_.end() ? nullptr : found->second;
}

SIZE Win32Toolkit::textSize(HWND control, const std::string& text) const
{
    SIZE size{};
    const HDC context = ::GetDC(control);
    if (context == nullptr)
        return size;
    const HGDIOBJ previous = ::SelectObject(context, font_);
    const std::wstring wide = platform::wideOrReplaced(text);
    ::GetTextExtentPoint32W(context, wide.c_str(), static_cast<int>(wide.size()), &size);
    ::SelectObject(context, previous);
    ::ReleaseDC(control, context);
    return size;
}

void Win32Toolkit::fitToText(HWND label, const std::string& text)
{
    SIZE size = textSize(label, text);
    if (size.cy == 0)
        return;
    // No further than the client area's right edge, less the layout's margin.
    RECT client{};
    RECT place{};
    ::GetClientRect(window_, &client);
    ::GetWindowRect(label, &place);
    ::MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&place), 2);
    const int room = client.right - place.left - scaled(kRightMargin);
    if (room > 0 && size.cx > room)
        size.cx = room;
    ::SetWindowPos(label, nullptr, 0, 0, size.cx, size.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Toolkit::show()
{
    RECT frame{};
    ::GetWindowRect(window_, &frame);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    ::SetWindowPos(window_, nullptr, (::GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                   (::GetSystemMetrics(SM_CYSCREEN) - height) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER);
    ::ShowWindow(window_, SW_SHOW);
    ::UpdateWindow(window_);
}

bool Win32Toolkit::dispatchOne(MSG& message)
{
    if (message.message == WM_QUIT) {
        // Left for the outermost loop: post it again and stop here.
        ::PostQuitMessage(static_cast<int>(message.wParam));
        return false;
    }
    if (!::IsDialogMessageA(window_, &message)) {
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
    }
    return true;
}

int Win32Toolkit::run()
{
    MSG message{};
    while (!form_.Application.Terminated()) {
        const BOOL got = ::GetMessageA(&message, nullptr, 0, 0);
        if (got == 0 || got == -1)
            break;
        dispatchOne(message);
    }
    return 0;
}

void Win32Toolkit::captionChanged(const TLabel& label)
{
    // Sized before the text is set: a static control may paint its new text at once, within
    // its old bounds (wrapped or cut), and a later resize repaints only the area it adds.
    // The whole control is then marked for painting, so no part of an earlier drawing stays.
    const HWND control = this->control(label.Name);
    fitToText(control, label.Caption());
    ::SetWindowTextW(control, platform::wideOrReplaced(label.Caption()).c_str());
    ::InvalidateRect(control, nullptr, TRUE);  // Result ignored: fails only for a bad handle
}

void Win32Toolkit::linesCleared(const TListBox& list)
{
    const HWND control = this->control(list.Name);
    ::SendMessageA(control, LB_RESETCONTENT, 0, 0);
    widestLine_ = 0;
    ::SendMessageA(control, LB_SETHORIZONTALEXTENT, 0, 0);
}

void Win32Toolkit::lineAdded(const TListBox& list, const std::string& line)
{
    const HWND control = this->control(list.Name);
    const std::wstring wide = platform::wideOrReplaced(line);
    ::SendMessageW(control, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
    // The list scrolls as far as its widest line reaches (with the room a line keeps at its
    // left); only a line that reaches further sets it anew.
    const int width = textSize(control, line).cx + scaled(kLineIndent);
    if (width > widestLine_) {
        widestLine_ = width;
        ::SendMessageA(control, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(width), 0);
    }
}

void Win32Toolkit::positionChanged(const TTrackBar& slider)
{
    ::SendMessageA(control(slider.Name), TBM_SETPOS, TRUE, slider.Position());
}

void Win32Toolkit::timerChanged(const TTimer& timer)
{
    // SetTimer on a running timer's id replaces it, so its count starts again.
    if (timer.Running())
        ::SetTimer(window_, kTimerId, timer.Interval(), nullptr);
    else
        ::KillTimer(window_, kTimerId);  // Result ignored: it may not have been running
}

void Win32Toolkit::processMessages()
{
    // Re-entrant: the slider, "Kill", a close of the window and a due tick run from here.
    MSG message{};
    while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        if (!dispatchOne(message))
            return;
}

void Win32Toolkit::repaintNow()
{
    ::RedrawWindow(window_, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

void Win32Toolkit::quit()
{
    ::PostQuitMessage(0);
}

void Win32Toolkit::showError(const std::string& text)
{
    reportingError_ = true;
    report(text);
    reportingError_ = false;
    showBox(text, MB_ICONERROR);
}

bool Win32Toolkit::showBox(const std::string& text, UINT icon)
{
    // Deliberate: one box at a time. The box runs its own loop, so ticks go on while it waits
    // for its click; a tick that fails again would otherwise stack a box on a box for every
    // tick. A problem that comes meanwhile is on standard error (and counted) all the same.
    if (boxOpen_)
        return false;
    boxOpen_ = true;
    ::MessageBoxW(window_, platform::wideOrReplaced(text).c_str(), platform::wideOrReplaced(form_.Application.Title).c_str(),
                  MB_OK | icon);
    boxOpen_ = false;
    return true;
}

void Win32Toolkit::watchReports()
{
    startingUp_ = true;
    // What was reported before the window was there comes first.
    startProblems_ = takeHeldReports();
    watchingReports_.emplace(static_cast<ReportSink&>(*this));
}

bool Win32Toolkit::take(std::string_view text, platform::Priority priority, ReportKind)
{
    if (priority != platform::Priority::Error && priority != platform::Priority::Warning)
        return false;  // the --verbose trace and notices are for standard error alone
    const std::string line = std::string(kAppTitle) + ": " + std::string(text);
    platform::writeToStderr(line, priority);
    reported(line, priority);
    return true;
}

void Win32Toolkit::reported(const std::string& line, platform::Priority priority)
{
    if (reportingError_)
        return;  // the standard error report, which shows its own box
    if (startingUp_)
        startProblems_.push_back(line);
    else
        showBox(boxText(line), priority == platform::Priority::Error ? MB_ICONERROR : MB_ICONWARNING);
}

std::string Win32Toolkit::boxText(const std::string& line) const
{
    // The box's title names the program already.
    const std::string prefix = form_.Application.Title + ": ";
    std::string text = line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
    if (!text.empty() && text.find_last_of(".!?") != text.size() - 1)
        text += '.';
    return text;
}

void Win32Toolkit::showStartProblems()
{
    startingUp_ = false;
    std::vector<std::string> problems = std::exchange(startProblems_, {});
    if (problems.empty())
        return;
    std::string text = problems.size() == 1 ? "A problem at start-up:" : "Problems at start-up:";
    for (const std::string& problem : problems)
        text += "\n\n" + boxText(problem);
    showBox(text, MB_ICONWARNING);
}

LRESULT CALLBACK Win32Toolkit::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* self = static_cast<Win32Toolkit*>(reinterpret_cast<const CREATESTRUCTA*>(lParam)->lpCreateParams);
        self->window_ = window;
        ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32Toolkit*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self == nullptr || self->window_ != window)
        return ::DefWindowProcA(window, message, wParam, lParam);
    return self->onMessage(message, wParam, lParam);
}

LRESULT Win32Toolkit::onMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_TIMER:
        if (wParam == kTimerId) {
            // Deliberate: the count starts again at every tick, so that a tick taken late is
            // followed by the next one a full interval later rather than by one already due.
            timerChanged(form_.Timer1);
            form_.timerFired();
            return 0;
        }
        break;
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED && reinterpret_cast<HWND>(lParam) == control("Button3")) {
            form_.killClicked();
            return 0;
        }
        break;
    case WM_HSCROLL: {
        // Every scroll notification counts, even one that leaves the position as it was.
        const HWND slider = control("TrackBar1");
        if (reinterpret_cast<HWND>(lParam) == slider && slider != nullptr) {
            form_.sliderScrolled(static_cast<int>(::SendMessageA(slider, TBM_GETPOS, 0, 0)));
            return 0;
        }
        break;
    }
    case WM_SIZE: {
        // The list is docked to the left edge at the full client height.
        const HWND list = control("ListBox1");
        if (list != nullptr)
            ::SetWindowPos(list, nullptr, 0, 0, scaled(form_.ListBox1.Bounds.width), HIWORD(lParam),
                           SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        // The labels may use the room a wider window gives, and must leave what a narrower takes.
        for (const TLabel* label : {&form_.Label1, &form_.Label2})
            if (const HWND shown = control(label->Name); shown != nullptr) {
                fitToText(shown, label->Caption());
                ::InvalidateRect(shown, nullptr, TRUE);  // Result ignored: fails only for a bad handle
            }
        return 0;
    }
    case WM_GETMINMAXINFO: {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
        limits->ptMinTrackSize.x = minimumSize_.cx;
        limits->ptMinTrackSize.y = minimumSize_.cy;
        return 0;
    }
    case WM_CLOSE:
        // A close request; the window stays as it is until the message loop has ended.
        form_.closeRequested();
        return 0;
    default:
        break;
    }
    return ::DefWindowProcA(window_, message, wParam, lParam);
}

}  // namespace kelvane::gui
