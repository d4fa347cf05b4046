#pragma once
#include <QLoggingCategory>

// The diagnostics of the release builder (mode 1 and kv_update_builder): category "kv.builder".
Q_DECLARE_LOGGING_CATEGORY(kvBuilder)
