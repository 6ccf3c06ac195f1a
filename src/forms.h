// The window's components as plain objects carrying the rules the watch cycle relies on
// (slider clamping, timer interval rules, close requests, the error report).
// A toolkit backend (Qt, Win32, headless, or a test's) mirrors them and feeds user actions back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "report.h"

namespace kelvane {

class TLabel;
class TListBox;
class TTrackBar;
class TTimer;
class TButton;

// What the component layer needs from a real toolkit. Every call comes from the one thread.
class Toolkit {
public:
    virtual ~Toolkit() = default;
    virtual void captionChanged(const TLabel& label) = 0;
    virtual void linesCleared(const TListBox& list) = 0;
    virtual void lineAdded(const TListBox& list, const std::string& line) = 0;
    virtual void positionChanged(const TTrackBar& slider) = 0;
    // Interval or enabled state changed: interval 0 or disabled stops the timer; any other
    // interval restarts its count.
    virtual void timerChanged(const TTimer& timer) = 0;
    // Re-entrant: runs pending user actions (slider, "Kill", close) and due timer ticks.
    virtual void processMessages() = 0;
    // Draws pending changes at once without taking in user input.
    virtual void repaintNow() = 0;
    // Ends the message loop once the outermost running handler has returned.
    virtual void quit() = 0;
    // The standard error report: shows `text` (already punctuated) once the handler unwound.
    virtual void showError(const std::string& text) = 0;
};

// Stands in until a real toolkit is attached: every call does nothing.
class NullToolkit final : public Toolkit {
public:
    void captionChanged(const TLabel&) override {}
    void linesCleared(const TListBox&) override {}
    void lineAdded(const TListBox&, const std::string&) override {}
    void positionChanged(const TTrackBar&) override {}
    void timerChanged(const TTimer&) override {}
    void processMessages() override {}
    void repaintNow() override {}
    void quit() override {}
    void showError(const std::string&) override {}
};

struct TObject {
    virtual ~TObject() = default;
};

struct TBounds {
    int left = 0, top = 0, width = 0, height = 0;  // client-area pixels; 0 size = fit the text
};

class TControl : public TObject {
public:
    TControl(Toolkit*& toolkit, std::string name, TBounds bounds, bool visible = true)
        : toolkit_(toolkit), Name(std::move(name)), Bounds(bounds), Visible(visible) {}
    Toolkit& toolkit() const { return *toolkit_; }

private:
    Toolkit*& toolkit_;  // the form's current toolkit

public:
    const std::string Name;
    const TBounds Bounds;
    const bool Visible;
};

class TLabel : public TControl {
public:
    using TControl::TControl;
    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string caption);

private:
    std::string caption_ = "...";
};

// The over-limit list: its own lines are the record, the widget only shows them. Each line
// may carry a number beside its text, the way a list item carries an object; the window keeps
// there the row of the process table that the line came from.
class TListBox : public TControl {
public:
    using TControl::TControl;
    static constexpr std::size_t kNoObject = static_cast<std::size_t>(-1);
    const std::vector<std::string>& Items() const { return items_; }
    // What line `index` carries beside its text; kNoObject for none or past the end.
    std::size_t Objects(std::size_t index) const
    {
        return index < objects_.size() ? objects_[index] : kNoObject;
    }
    void Clear();
    void Add(const std::string& line, std::size_t object = kNoObject);

private:
    std::vector<std::string> items_;
    std::vector<std::size_t> objects_;  // beside items_, one per line
};

class TTrackBar : public TControl {
public:
    using TControl::TControl;
    static constexpr int kMin = 0;
    static constexpr int kMax = 3000;
    int Position() const { return position_; }
    // A change by the program: clamps to kMin..kMax and runs OnChange only on a real change.
    void SetPosition(int position);
    // The user's scroll notification: runs OnChange even when the position stays the same.
    void UserScrolled(int position);
    std::function<void()> OnChange;

private:
    int position_ = 50;
};

class TButton : public TControl {
public:
    TButton(Toolkit*& toolkit, std::string name, TBounds bounds, std::string caption, bool visible)
        : TControl(toolkit, std::move(name), bounds, visible), Caption(std::move(caption)) {}
    const std::string Caption;
};

class TTimer : public TObject {
public:
    explicit TTimer(Toolkit*& toolkit) : toolkit_(toolkit) {}
    bool Enabled() const { return enabled_; }
    std::uint32_t Interval() const { return intervalMs_; }
    // Whether ticks come at all: enabled and an interval above 0.
    bool Running() const { return enabled_ && intervalMs_ > 0; }
    void SetEnabled(bool enabled);
    // Setting the interval it already has changes nothing; 0 stops it; any other restarts it.
    void SetInterval(std::uint32_t intervalMs);
    // Starts the count again from now, when the timer is running.
    void Restart();

private:
    Toolkit*& toolkit_;
    bool enabled_ = true;
    std::uint32_t intervalMs_ = 1000;
};

// The application object: title, close request, error report.
class TApplication {
public:
    explicit TApplication(Toolkit*& toolkit) : toolkit_(toolkit) {}
    std::string Title = std::string(kAppTitle);
    bool Terminated() const { return terminated_; }
    // Deliberate: a close request before the window became the main window ends nothing.
    void SetMainFormReady() { mainFormReady_ = true; }
    // Asks the message loop to end once the outermost handler returns; a second request
    // changes nothing.
    void Terminate();
    void ProcessMessages() { toolkit_->processMessages(); }
    void ShowException(const std::string& message);

private:
    Toolkit*& toolkit_;
    bool terminated_ = false;
    bool mainFormReady_ = false;
};

// The error report's text: the message with a full stop added when it is not empty and its
// last character sorts after the full stop.
std::string errorReportText(const std::string& message);

}  // namespace kelvane
