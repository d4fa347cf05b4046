#pragma once
#include <QLoggingCategory>

// The diagnostics of the window: category "kv.app".
Q_DECLARE_LOGGING_CATEGORY(kvApp)
