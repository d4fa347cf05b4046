#include "core/logline.h"

QString LogEntry::text() const
{
    QString line = label;
    for (const QString* detail : {&detail1, &detail2}) {
        if (!detail->isEmpty())
            line += QLatin1Char(' ') + *detail;
    }
    return line;
}

void appendLogLine(LogText& log, LogLine kind, const QString& label, const QString& detail1,
                   const QString& detail2)
{
    log.append(LogEntry{kind, label, detail1, detail2});
}

QString logHtml(const LogText& log)
{
    QString html;
    for (const LogEntry& entry : log)
        appendLogLine(html, entry.kind, entry.label, entry.detail1, entry.detail2);
    return html;
}

void appendLogLine(QString& html, LogLine kind, const QString& label,
                   const QString& detail1, const QString& detail2)
{
    const bool error = kind == LogLine::Error;
    if (!html.isEmpty())
        html += QLatin1String("<br>");
    if (error)
        html += QLatin1String("<font color=\"red\">");
    html += QLatin1String("<strong>") + label.toHtmlEscaped() + QLatin1String("</strong>");
    if (!detail1.isEmpty())
        html += QLatin1Char(' ') + detail1.toHtmlEscaped();
    if (!detail2.isEmpty())
        html += QLatin1Char(' ') + detail2.toHtmlEscaped();
    if (error)
        html += QLatin1String("</font>");
}
