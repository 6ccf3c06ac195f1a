// Windows' Application event log: events under a source whose messages Kelvane.exe carries in
// its message table (the installer registers it as the source's message file).
#include <windows.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform.h"
#include "wide.h"

namespace kelvane::platform {

namespace {

WORD eventType(Priority priority)
{
    switch (priority) {
    case Priority::Error:
        return EVENTLOG_ERROR_TYPE;
    case Priority::Warning:
        return EVENTLOG_WARNING_TYPE;
    case Priority::Notice:
    case Priority::Info:
        break;
    }
    return EVENTLOG_INFORMATION_TYPE;
}

class ApplicationLog final : public EventLogWriter {
public:
    explicit ApplicationLog(HANDLE source) : source_(source) {}
    ~ApplicationLog() override { ::DeregisterEventSource(source_); }
    ApplicationLog(const ApplicationLog&) = delete;
    ApplicationLog& operator=(const ApplicationLog&) = delete;

    std::string write(std::uint32_t eventId, Priority priority, const std::vector<std::string>& inserts) override
    {
        // The texts are UTF-8, as everything Kelvane reads through the wide calls is; one that
        // is not (bytes of a name from outside) is written with U+FFFD for each such byte.
        std::vector<std::wstring> texts;
        texts.reserve(inserts.size());
        for (const std::string& insert : inserts)
            texts.push_back(wideOrReplaced(insert));
        std::vector<const wchar_t*> strings;
        strings.reserve(texts.size());
        for (const std::wstring& text : texts)
            strings.push_back(text.c_str());
        if (::ReportEventW(source_, eventType(priority), 0, eventId, nullptr, static_cast<WORD>(strings.size()), 0,
                           strings.empty() ? nullptr : strings.data(), nullptr)
            != 0)
            return {};
        return std::system_category().message(static_cast<int>(::GetLastError()));
    }

private:
    HANDLE source_;
};

}  // namespace

std::unique_ptr<EventLogWriter> openEventLog(const std::string& source)
{
    // Opens also where the source is not registered (a program run from the zip): the events
    // are written, and the Event Viewer shows their texts without the message around them.
    const HANDLE handle = ::RegisterEventSourceW(nullptr, wideOrReplaced(source).c_str());
    if (handle == nullptr)
        return nullptr;
    return std::make_unique<ApplicationLog>(handle);
}

}  // namespace kelvane::platform
