#pragma once
#include <QString>

// Appends one HTML log line: a bold label and up to two details, red when it reports an error.
// The details are outside input (paths, URLs, server texts) and are escaped; labels are our own texts.
void appendLogLine(QString& logText, bool error, const QString& label,
                   const QString& detail1 = QString(), const QString& detail2 = QString());
