/*
 * Renders log entries, kept as raw text, in two output forms. For HTML, logHtml passes each entry
 * to the appendLogLine overload for strings, which escapes label and details as it adds its own
 * tags. For plain text, LogEntry::text joins the parts without escaping, so its result still needs
 * printableLogText before it goes where control characters matter.
 */
#include "core/logline.h"

namespace {

bool isShownAsItself(char32_t codePoint)
{
    if (!QChar::isPrint(codePoint))
        return false;
    // Qt counts these as printable, but viewers may break the line at them.
    const QChar::Category category = QChar::category(codePoint);
    return category != QChar::Separator_Line && category != QChar::Separator_Paragraph;
}

void appendEscape(QString& out, char32_t codePoint)
{
    switch (codePoint) {
    case '\n':
        out += QLatin1String("\\n");
        return;
    case '\r':
        out += QLatin1String("\\r");
        return;
    case '\t':
        out += QLatin1String("\\t");
        return;
    default:
        break;
    }
    if (codePoint < 0x100)
        out += QStringLiteral("\\x%1").arg(uint(codePoint), 2, 16, QLatin1Char('0'));
    else if (codePoint < 0x10000)
        out += QStringLiteral("\\u%1").arg(uint(codePoint), 4, 16, QLatin1Char('0'));
    else
        out += QStringLiteral("\\U%1").arg(uint(codePoint), 8, 16, QLatin1Char('0'));
}

} // namespace

QString printableLogText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        char32_t codePoint = unit.unicode();
        int units = 1;
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(unit, text.at(i + 1));
            units = 2;
        }
        if (isShownAsItself(codePoint))
            out += text.midRef(i, units);
        else
            appendEscape(out, codePoint);
        i += units - 1;
    }
    return out;
}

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
    // The break goes in front, so the log never ends in one; anything already in html counts as an
    // earlier line.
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
