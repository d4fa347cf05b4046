#include "flow/flowlogging.h"

// Info and above shown; debug lines only when a rule enables them (--debug, QT_LOGGING_RULES).
Q_LOGGING_CATEGORY(kvFlow, "kv.flow", QtInfoMsg)
