#pragma once
#include <QLoggingCategory>

// The diagnostics of the formats and their readers: category "kv.packages".
Q_DECLARE_LOGGING_CATEGORY(kvPackages)
