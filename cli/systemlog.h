#pragma once
#include <QString>

enum class SystemLogLevel { Information, Warning, Error };

// One entry in the system's log under the name "Kontovia Update": the Application event log on
// Windows (event id eventId), syslog on other systems (facility user; the journal takes it over
// where systemd runs). Nothing is reported when the log cannot be written: the run's own output
// already says everything.
void writeSystemLog(SystemLogLevel level, int eventId, const QString& text);
