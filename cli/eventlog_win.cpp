#include "cli/eventlog_win.h"

#include <windows.h>

namespace eventlog {

bool report(const std::wstring& source, EntryType type, std::uint32_t eventId, const std::wstring& text)
{
    // A source that is not registered still logs; the viewer then shows the text as the entry's
    // insertion string beside a note that the description is missing.
    HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
    if (log == nullptr)
        return false;
    WORD entryType = EVENTLOG_INFORMATION_TYPE;
    if (type == EntryType::Warning)
        entryType = EVENTLOG_WARNING_TYPE;
    else if (type == EntryType::Error)
        entryType = EVENTLOG_ERROR_TYPE;
    LPCWSTR strings[] = {text.c_str()};
    const BOOL written = ReportEventW(log, entryType, 0, DWORD(eventId), nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
    return written != FALSE;
}

} // namespace eventlog
