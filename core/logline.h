#pragma once
#include <QString>

enum class LogLine { Normal, Error };

// Appends one HTML log line: a bold label and up to two details, red when it reports an error.
// The details are outside input (paths, URLs, server texts) and are escaped; labels are our own texts.
void appendLogLine(QString& logText, LogLine kind, const QString& label,
                   const QString& detail1 = QString(), const QString& detail2 = QString());
