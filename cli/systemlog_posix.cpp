#include "cli/systemlog.h"

#include <syslog.h>

void writeSystemLog(SystemLogLevel level, int, const QString& text)
{
    int priority = LOG_INFO;
    if (level == SystemLogLevel::Warning)
        priority = LOG_WARNING;
    else if (level == SystemLogLevel::Error)
        priority = LOG_ERR;
    // The identity stays referenced by syslog until closelog, so it lives in static storage. One
    // word: journald takes the tag up to the first blank, '[' or ':' as the identifier, and records
    // none for a tag with a blank in it ("Kontovia Update"), so `journalctl -t` could not find it.
    static const char identity[] = "kontovia-update";
    openlog(identity, LOG_PID, LOG_USER);
    syslog(priority, "%s", text.toUtf8().constData());
    closelog();
}
