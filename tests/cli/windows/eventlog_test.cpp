// Writes one entry of each kind through the command line's event-log call under a real Windows
// API. Plain C++ without Qt, so it builds with the cross tool chain alone. Exit status 0 when the
// log took every entry; the calling script checks what the log received.
#include "cli/eventlog_win.h"

#include <cstdio>

int wmain()
{
    struct {
        eventlog::EntryType type;
        std::uint32_t id;
        const wchar_t* text;
    } entries[] = {
        {eventlog::EntryType::Information, 100, L"Das Update wurde installiert. (R\u00fcckgabewert 0) \u2013 Infodatei 2027"},
        {eventlog::EntryType::Warning, 103, L"Kontovia l\u00e4uft noch. (R\u00fcckgabewert 3) \u2013 Infodatei 2027"},
        {eventlog::EntryType::Error, 101, L"Fehler (Download). (R\u00fcckgabewert 1) \u2013 keine Infodatei geladen"},
    };
    int failures = 0;
    for (const auto& entry : entries) {
        const bool written = eventlog::report(L"Kontovia Update", entry.type, entry.id, entry.text);
        std::printf("%s: event %u\n", written ? "PASS" : "FAIL", unsigned(entry.id));
        if (!written)
            ++failures;
    }
    return failures == 0 ? 0 : 1;
}
