// The native main window of the Windows build: mirrors the form's components onto Win32
// controls and feeds the user's actions (timer, "Kill", slider, close) back into the form.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "forms.h"
#include "main.h"
#include "platform.h"
#include "report.h"

namespace kelvane::gui {

class Win32Toolkit final : public Toolkit, private ReportSink {
public:
    // Creates the window (hidden) with its controls laid out from `form`'s components and
    // attaches itself as the form's toolkit. Throws std::system_error when it can't.
    explicit Win32Toolkit(TForm1& form);
    ~Win32Toolkit() override;
    Win32Toolkit(const Win32Toolkit&) = delete;
    Win32Toolkit& operator=(const Win32Toolkit&) = delete;

    HWND handle() const { return window_; }
    // The control of the component named `name` ("ListBox1", "Button3" ...); NULL if none.
    HWND control(const std::string& name) const;

    // Shows the window in the centre of the screen.
    void show();
    // From now on the problems the program reports (settings findings, a kill command that
    // could not start, loads that can't be measured) are shown here as well as on standard
    // error: those of the start-up, until showStartProblems(), in one box together, later ones
    // each in a box of its own. Until the window goes.
    void watchReports();
    // Shows, in one box, the problems reported before watchReports() and since; none, no box.
    void showStartProblems();
    // The message loop, until a close request has ended it; returns the exit code.
    int run();

    void captionChanged(const TLabel& label) override;
    void linesCleared(const TListBox& list) override;
    void lineAdded(const TListBox& list, const std::string& line) override;
    void positionChanged(const TTrackBar& slider) override;
    void timerChanged(const TTimer& timer) override;
    void processMessages() override;
    void repaintNow() override;
    void quit() override;
    void showError(const std::string& text) override;

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT onMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void createControls();
    HWND createControl(const TControl& component, const char* windowClass, const char* text,
                       DWORD style, int id);
    // Sizes a label to its text, but no further than the client area's right edge.
    void fitToText(HWND label, const std::string& text);
    // The size of `text` in the window's font.
    SIZE textSize(HWND control, const std::string& text) const;
    bool dispatchOne(MSG& message);
    // A message box unless one is open already: one at a time, however many problems come
    // while it waits for its click. False when none was shown.
    bool showBox(const std::string& text, UINT icon);
    // Writes a warning or an error on standard error itself, then shows it: the line is there
    // before a box holds up the run.
    bool take(std::string_view text, platform::Priority priority, ReportKind kind) override;
    void reported(const std::string& line, platform::Priority priority);
    // A reported line as a box shows it: without the program's name, ended by a full stop.
    std::string boxText(const std::string& line) const;
    // `pixels` of the 96-pixels-per-inch layout at the screen's pixels per inch.
    int scaled(int pixels) const { return ::MulDiv(pixels, dpi_, 96); }

    TForm1& form_;
    HWND window_ = nullptr;
    HFONT font_ = nullptr;
    int dpi_ = 96;
    std::map<std::string, HWND> controls_;  // by component name
    SIZE minimumSize_{};         // of the whole window: the layout's
    int widestLine_ = 0;         // of the list's lines, in pixels
    // Pixels of the 96-pixels-per-inch layout: what a label leaves free at the window's right
    // edge, and what a list line keeps free at its left.
    static constexpr int kRightMargin = 8;
    static constexpr int kLineIndent = 6;
    bool boxOpen_ = false;
    std::optional<ReportSinkRegistration> watchingReports_;
    bool startingUp_ = false;            // reports are gathered for showStartProblems()
    bool reportingError_ = false;        // showError() is writing to standard error
    std::vector<std::string> startProblems_;  // the held reports first, then those since
};

}  // namespace kelvane::gui
