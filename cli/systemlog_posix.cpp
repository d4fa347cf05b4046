#include "cli/systemlog.h"

#include <syslog.h>

void writeSystemLog(SystemLogLevel level, int, const QString& text)
{
    int priority = LOG_INFO;
    if (level == SystemLogLevel::Warning)
        priority = LOG_WARNING;
    else if (level == SystemLogLevel::Error)
        priority = LOG_ERR;
    // The identity stays referenced by syslog until closelog, so it lives in static storage.
    static const char identity[] = "Kontovia Update";
    openlog(identity, LOG_PID, LOG_USER);
    syslog(priority, "%s", text.toUtf8().constData());
    closelog();
}
