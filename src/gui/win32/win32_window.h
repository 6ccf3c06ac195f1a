// The native main window of the Windows build: mirrors the form's components onto Win32
// controls and feeds the user's actions (timer, "Kill", slider, close) back into the form.
#pragma once

#include <windows.h>

#include <map>
#include <string>

#include "forms.h"
#include "main.h"

namespace kelvane::gui {

class Win32Window final : public Toolkit {
public:
    // Creates the window (hidden) with its controls laid out from `form`'s components and
    // attaches itself as the form's toolkit. Throws std::system_error when it can't.
    explicit Win32Window(TForm1& form);
    ~Win32Window() override;
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    HWND handle() const { return window_; }
    // The control of the component named `name` ("ListBox1", "Button3" ...); NULL if none.
    HWND control(const std::string& name) const;

    // Shows the window in the centre of the screen.
    void show();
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
    void fitToText(HWND label, const std::string& text);
    bool dispatchOne(MSG& message);
    // `pixels` of the 96-pixels-per-inch layout at the screen's pixels per inch.
    int scaled(int pixels) const { return ::MulDiv(pixels, dpi_, 96); }

    TForm1& form_;
    HWND window_ = nullptr;
    HFONT font_ = nullptr;
    int dpi_ = 96;
    std::map<std::string, HWND> controls_;  // by component name
};

}  // namespace kelvane::gui
