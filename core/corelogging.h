#pragma once
#include <QLoggingCategory>

// The diagnostics of the shared helpers (paths, files, policy, command line): category "kv.core".
Q_DECLARE_LOGGING_CATEGORY(kvCore)

// Turns on the debug lines of the categories the pattern names ("kv.*": every layer's), as
// --debug does. QT_LOGGING_RULES keeps the last word.
void enableDebugOutput(const QString& categories = QStringLiteral("kv.*"));
