// Component rules; the toolkit only mirrors what these decide.
#include "forms.h"

#include <algorithm>

namespace kelvane {

void TLabel::SetCaption(std::string caption)
{
    // An equal caption returns before the toolkit is told, so its mirror is updated only on a real
    // change.
    if (caption == caption_)
        return;
    caption_ = std::move(caption);
    toolkit().captionChanged(*this);
}

void TListBox::Clear()
{
    items_.clear();  // keeps its capacity: no allocation per tick once the list has grown
    // Cleared together with items_, so objects_ keeps one entry per line and Objects() never
    // returns a stale number.
    objects_.clear();
    toolkit().linesCleared(*this);
}

void TListBox::Add(const std::string& line, std::size_t object)
{
    items_.push_back(line);
    objects_.push_back(object);
    toolkit().lineAdded(*this, line);
}

void TTrackBar::SetPosition(int position)
{
    // Input is held to 0..3000 first: at 3000, SetPosition(5000) clamps to 3000, matches, and runs
    // no OnChange.
    position = std::clamp(position, kMin, kMax);
    if (position == position_)
        return;
    position_ = position;
    toolkit().positionChanged(*this);
    if (OnChange)
        OnChange();
}

void TTrackBar::UserScrolled(int position)
{
    position = std::clamp(position, kMin, kMax);
    if (position != position_) {
        position_ = position;
        toolkit().positionChanged(*this);
    }
    // Unlike SetPosition, OnChange runs here even when the clamped position equals the current
    // one.
    if (OnChange)
        OnChange();
}

void TTimer::SetEnabled(bool enabled)
{
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    toolkit_->timerChanged(*this);
}

void TTimer::SetInterval(std::uint32_t intervalMs)
{
    if (intervalMs == intervalMs_)
        return;
    intervalMs_ = intervalMs;
    toolkit_->timerChanged(*this);
}

void TApplication::Terminate()
{
    // Before SetMainFormReady, or after a first request, this returns early, so quit reaches the
    // toolkit at most once.
    if (!mainFormReady_ || terminated_)
        return;
    terminated_ = true;
    toolkit_->quit();
}

void TApplication::ShowException(const std::string& message)
{
    toolkit_->showError(errorReportText(message));
}

std::string errorReportText(const std::string& message)
{
    // The unsigned cast makes bytes above 127 sort after '.': "Disk full" gets a full stop, while
    // "Done!" stays as it is because '!' sorts before '.'.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + ".";
    return message;
}

}  // namespace kelvane
