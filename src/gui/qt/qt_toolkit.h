// The main window in Qt Widgets: mirrors TForm1's components on real widgets and feeds the
// user's clicks, slider moves and closes back into the form. It holds no watch logic.
#pragma once

#include <chrono>
#include <memory>

#include <QTimer>

#include "forms.h"
#include "main.h"

class QLabel;
class QListWidget;
class QPushButton;
class QSlider;
class QWidget;

namespace kelvane::gui {

class QtToolkit final : public Toolkit {
public:
    // Builds the window (hidden) from `form`'s layout and attaches itself to `form`.
    // Needs a QApplication. The form's timer is mirrored from here on (1000 ms, running).
    explicit QtToolkit(TForm1& form);
    // Detaches from the form, which falls back to a toolkit that shows nothing.
    ~QtToolkit() override;
    QtToolkit(const QtToolkit&) = delete;
    QtToolkit& operator=(const QtToolkit&) = delete;

    // The window, named "Form1"; its widgets carry their components' names.
    QWidget& window() const { return *window_; }
    // Timer1's mirror; its timeout runs TForm1::timerFired.
    const QTimer& timer() const { return timer_; }
    // Shows the window in the centre of its screen.
    void showCentred();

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
    // The constructor's steps, in order.
    void styleWindow();          // title, fixed client size, font, button-face background
    void createComponents();     // the widgets in the form's order, and the tab order
    void connectUserActions();   // "Kill" and the slider to the form
    void startTimers();          // the tick and the close-signal poll

    QLabel* labelFor(const TLabel& label) const;
    void pollCloseSignal();

    TForm1& form_;
    std::unique_ptr<QWidget> window_;
    QLabel* label1_ = nullptr;
    QLabel* label2_ = nullptr;
    QListWidget* listBox1_ = nullptr;
    QSlider* trackBar1_ = nullptr;
    QPushButton* button3_ = nullptr;
    QTimer timer_;
    QTimer signalPoll_;  // SIGTERM/SIGINT only set a flag; this turns it into a close request
    // When processMessages last let Qt run pending events; the epoch means never.
    std::chrono::steady_clock::time_point lastProcessed_{};
};

}  // namespace kelvane::gui
