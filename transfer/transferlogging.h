#pragma once
#include <QLoggingCategory>

// The diagnostics of the downloads and the server settings: category "kv.transfer".
Q_DECLARE_LOGGING_CATEGORY(kvTransfer)
