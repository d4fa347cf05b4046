#pragma once
#include <QString>

enum class SystemLogLevel { Information, Warning, Error };

// One entry in the system's log: the Application event log on Windows, source "Kontovia Update"
// (event id eventId), syslog on other systems, identifier "kontovia-update" (facility user; the
// journal takes it over where systemd runs). Nothing is reported when the log cannot be written: the run's own output
// already says everything.
void writeSystemLog(SystemLogLevel level, int eventId, const QString& text);
