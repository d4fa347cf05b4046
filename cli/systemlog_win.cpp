/*
 * Hands one entry to the event log helper with the level translated; a level other than Warning or
 * Error goes out as Information.
 */
#include "cli/systemlog.h"

#include "cli/eventlog_win.h"

void writeSystemLog(SystemLogLevel level, int eventId, const QString& text)
{
    eventlog::EntryType type = eventlog::EntryType::Information;
    if (level == SystemLogLevel::Warning)
        type = eventlog::EntryType::Warning;
    else if (level == SystemLogLevel::Error)
        type = eventlog::EntryType::Error;
    eventlog::report(L"Kontovia Update", type, std::uint32_t(eventId), text.toStdWString());
}
