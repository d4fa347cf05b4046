#pragma once
#include <QLoggingCategory>

// The diagnostics of the updater without a window: category "kv.cli".
Q_DECLARE_LOGGING_CATEGORY(kvCli)
