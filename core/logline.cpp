#include "core/logline.h"

void appendLogLine(QString& logText, LogLine kind, const QString& label,
                   const QString& detail1, const QString& detail2)
{
    const bool error = kind == LogLine::Error;
    if (!logText.isEmpty())
        logText += QLatin1String("<br>");
    if (error)
        logText += QLatin1String("<font color=\"red\">");
    logText += QLatin1String("<strong>") + label + QLatin1String("</strong>");
    if (!detail1.isEmpty())
        logText += QLatin1Char(' ') + detail1.toHtmlEscaped();
    if (!detail2.isEmpty())
        logText += QLatin1Char(' ') + detail2.toHtmlEscaped();
    if (error)
        logText += QLatin1String("</font>");
}
