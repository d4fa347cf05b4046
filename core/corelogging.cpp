#include "core/corelogging.h"

// Info and above shown; debug lines only when a rule enables them (--debug, QT_LOGGING_RULES).
Q_LOGGING_CATEGORY(kvCore, "kv.core", QtInfoMsg)

void enableDebugOutput(const QString& categories)
{
    // The rules set here come before QT_LOGGING_RULES, which may still turn a category off.
    QLoggingCategory::setFilterRules(categories + QStringLiteral(".debug=true"));
}
