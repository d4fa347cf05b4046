#pragma once
#include <QLoggingCategory>

// The diagnostics of the installation: category "kv.install".
Q_DECLARE_LOGGING_CATEGORY(kvInstall)
