// The Qt mirror of the main window: lays the widgets out as the form's components say and
// forwards clicks, slider scrolls, timer ticks and closes to TForm1's entry points.
#include "gui/qt/qt_toolkit.h"

#include <algorithm>
#include <climits>

#include <QAbstractSlider>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QWidget>

#include "platform.h"
#include "report.h"

namespace kelvane::gui {

namespace {

constexpr auto kSignalPollInterval = std::chrono::milliseconds(50);
// During a pass, pending events run at most once per this much pass time: a click, a slider
// move or a close is still taken within a few ms, and a pass over many rows stays cheap.
constexpr auto kProcessEventsSpacing = std::chrono::milliseconds(1);

// The window never closes by itself: a close is a request to the form, which ends the
// message loop once the outermost running handler has returned.
class MainWindow final : public QWidget {
public:
    explicit MainWindow(TForm1& form) : form_(form) {}

protected:
    void closeEvent(QCloseEvent* event) override
    {
        event->ignore();  // Deliberate: the window is not hidden by a close request
        form_.closeRequested();
    }

private:
    TForm1& form_;
};

class FixedRowHeight final : public QStyledItemDelegate {
public:
    FixedRowHeight(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(height_);
        return size;
    }

private:
    int height_;
};

QString toQString(const std::string& text)
{
    return QString::fromStdString(text);
}

// Names the widget after its component, places it in client coordinates, hides it if the
// component is hidden. A component without a size keeps the widget's own (labels fit text).
void place(QWidget& widget, const TControl& control)
{
    widget.setObjectName(toQString(control.Name));
    const TBounds& bounds = control.Bounds;
    if (bounds.width > 0 && bounds.height > 0)
        widget.setGeometry(bounds.left, bounds.top, bounds.width, bounds.height);
    else
        widget.move(bounds.left, bounds.top);
    if (!control.Visible)
        widget.hide();
}

QLabel* makeLabel(QWidget& window, const TLabel& label)
{
    auto* widget = new QLabel(&window);
    widget->setTextFormat(Qt::PlainText);  // a process name such as "<b>" is shown as it is
    widget->setText(toQString(label.Caption()));
    place(*widget, label);
    widget->adjustSize();
    return widget;
}

QPushButton* makeButton(QWidget& window, const TButton& button)
{
    auto* widget = new QPushButton(toQString(button.Caption), &window);
    place(*widget, button);
    return widget;
}

}  // namespace

QtToolkit::QtToolkit(TForm1& form) : form_(form), window_(std::make_unique<MainWindow>(form))
{
    styleWindow();
    createComponents();
    connectUserActions();
    startTimers();
    form_.attach(*this);
    timerChanged(form.Timer1);  // the layout's timer runs from the start, at 1000 ms
}

void QtToolkit::styleWindow()
{
    QWidget& window = *window_;
    window.setObjectName(QStringLiteral("Form1"));
    window.setWindowTitle(QStringLiteral("Kelvane"));
    window.setFixedSize(TForm1::kClientWidth, TForm1::kClientHeight);

    // The layout's "MS Sans Serif" 8 pt does not exist here; Liberation Sans (Arial's metrics)
    // is the nearest sans-serif, and fontconfig substitutes another sans-serif (DejaVu Sans)
    // where it is not installed. Set in pixels, 11 = 8 pt at 96 px per inch, as the layout
    // measures it, so that the text keeps its size relative to the fixed pixel layout.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    window.setFont(font);

    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));  // button face
    window.setPalette(palette);
    window.setAutoFillBackground(true);
}

void QtToolkit::createComponents()
{
    QWidget& window = *window_;
    // In the order the form creates its components; later siblings are drawn on top.
    label1_ = makeLabel(window, form_.Label1);
    label2_ = makeLabel(window, form_.Label2);
    QPushButton* button1 = makeButton(window, form_.Button1);

    listBox1_ = new QListWidget(&window);
    place(*listBox1_, form_.ListBox1);
    listBox1_->setItemDelegate(new FixedRowHeight(TForm1::kListItemHeight, listBox1_));
    listBox1_->setUniformItemSizes(true);  // one height for all rows: no measuring per row
    listBox1_->setSelectionMode(QAbstractItemView::SingleSelection);  // selecting does nothing
    listBox1_->setSortingEnabled(false);
    listBox1_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    trackBar1_ = new QSlider(Qt::Horizontal, &window);
    place(*trackBar1_, form_.TrackBar1);
    trackBar1_->setRange(TTrackBar::kMin, TTrackBar::kMax);
    trackBar1_->setValue(form_.TrackBar1.Position());
    trackBar1_->setTickPosition(QSlider::TicksBelow);
    trackBar1_->setTickInterval(1);

    QPushButton* button2 = makeButton(window, form_.Button2);
    button3_ = makeButton(window, form_.Button3);

    QWidget::setTabOrder(button1, listBox1_);
    QWidget::setTabOrder(listBox1_, trackBar1_);
    QWidget::setTabOrder(trackBar1_, button2);
    QWidget::setTabOrder(button2, button3_);
}

void QtToolkit::connectUserActions()
{
    QWidget& window = *window_;
    // "Start" and "show" are never shown, so no user can click them; only "Kill" is wired.
    QObject::connect(button3_, &QPushButton::clicked, &window, [this] { form_.killClicked(); });

    // Qt announces a user's action before it moves the value; sliderPosition() is already
    // where the action leads. Every action counts, also one that leaves the position as it
    // was (a key at the end of the range), and so does letting go of the handle.
    const auto scrolled = [this] { form_.sliderScrolled(trackBar1_->sliderPosition()); };
    QObject::connect(trackBar1_, &QAbstractSlider::actionTriggered, &window, scrolled);
    QObject::connect(trackBar1_, &QAbstractSlider::sliderReleased, &window, scrolled);
}

void QtToolkit::startTimers()
{
    QWidget& window = *window_;
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &window, [this] {
        // Deliberate: the count starts again at every tick, so that a tick that came late is
        // followed by the next one a full interval later; a running QTimer keeps its own
        // schedule and would fire again at once to catch up.
        timer_.start();
        form_.timerFired();
    });
    signalPoll_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&signalPoll_, &QTimer::timeout, &window, [this] { pollCloseSignal(); });
    signalPoll_.start(kSignalPollInterval);
}

QtToolkit::~QtToolkit()
{
    timer_.stop();
    signalPoll_.stop();
    form_.detach();
}

void QtToolkit::showCentred()
{
    const QRect screen = window_->screen()->geometry();
    window_->move(screen.center() - window_->rect().center());
    window_->show();
}

QLabel* QtToolkit::labelFor(const TLabel& label) const
{
    return &label == &form_.Label1 ? label1_ : label2_;
}

void QtToolkit::captionChanged(const TLabel& label)
{
    QLabel* widget = labelFor(label);
    widget->setText(toQString(label.Caption()));
    widget->adjustSize();
}

void QtToolkit::linesCleared(const TListBox&)
{
    // Most ticks list nothing: leave an empty list alone rather than reset its model.
    if (listBox1_->count() > 0)
        listBox1_->clear();
}

void QtToolkit::lineAdded(const TListBox&, const std::string& line)
{
    listBox1_->addItem(toQString(line));
}

void QtToolkit::positionChanged(const TTrackBar& slider)
{
    // A change by the program, or the user's own action being confirmed: show it without
    // announcing it, so that it never comes back into the form as a scroll.
    const QSignalBlocker quiet(trackBar1_);
    trackBar1_->setValue(slider.Position());
}

void QtToolkit::timerChanged(const TTimer& timer)
{
    // Deliberate: a Qt timer with interval 0 fires whenever the loop is idle; the form's
    // interval 0 means no ticks at all. The form reports only real changes, so every call
    // here that leaves the timer running is a restart of its count.
    if (!timer.Running()) {
        timer_.stop();
        return;
    }
    timer_.start(static_cast<int>(std::min<std::uint32_t>(timer.Interval(), INT_MAX)));
}

void QtToolkit::processMessages()
{
    if (platform::closeSignalled())
        form_.closeRequested();
    const auto now = std::chrono::steady_clock::now();
    if (now - lastProcessed_ < kProcessEventsSpacing)
        return;
    // Re-entrant: the slider (TrackBar1Change), "Kill" (Button3Click), a close of the window
    // and the error report's box run here; a tick that falls due is dropped by Timer1Timer.
    QCoreApplication::processEvents();
    lastProcessed_ = std::chrono::steady_clock::now();
}

void QtToolkit::repaintNow()
{
    // Paints at once; unlike processEvents() this takes in no user input.
    label1_->repaint();
    label2_->repaint();
}

void QtToolkit::quit()
{
    // Deliberate: not QCoreApplication::quit(). In Qt 6 that first tries to close every
    // window, and this window refuses closes, so the quit would be cancelled. exit() ends
    // the running loop once control is back in it; handlers still running go on first.
    QCoreApplication::exit(0);
}

void QtToolkit::showError(const std::string& text)
{
    report(text);
    // Shown once the failing handler has unwound. Modal, but without a loop of its own:
    // the timer keeps ticking while the box is up, and a close request still ends the run.
    const QString title = toQString(form_.Application.Title);
    const QString message = toQString(text);
    QTimer::singleShot(0, window_.get(), [this, title, message] {
        auto* box = new QMessageBox(QMessageBox::Critical, title, message, QMessageBox::Ok,
                                    window_.get());
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(true);
        box->show();
    });
}

void QtToolkit::pollCloseSignal()
{
    if (platform::closeSignalled())
        form_.closeRequested();
}

}  // namespace kelvane::gui
