#pragma once
#include <QLoggingCategory>

// The diagnostics of the update flow (search, staging, deltas): category "kv.flow".
Q_DECLARE_LOGGING_CATEGORY(kvFlow)
