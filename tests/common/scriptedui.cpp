#include "scriptedui.h"

#include <QTextDocument>

QStringList ScriptedUi::titles() const
{
    QStringList result;
    for (const Seen& m : messages)
        result << m.title;
    return result;
}

QStringList ScriptedUi::texts() const
{
    QStringList result;
    for (const Seen& m : messages)
        result << m.text;
    return result;
}

QStringList ScriptedUi::ids() const
{
    QStringList result;
    for (const Seen& m : messages)
        result << m.id;
    return result;
}

void ScriptedUi::showLog(const QString& html)
{
    log = html;
    logVisible = !html.isEmpty();
}

UpdateUi::Answer ScriptedUi::show(const UserMessage& message)
{
    const bool question = message.buttons == UserMessage::Buttons::YesNo;
    messages.append(Seen{question ? QStringLiteral("question") : QStringLiteral("information"), message.id,
                         message.title, message.text});
    const Answer fallback = question ? Answer::No : Answer::Ok;
    if (answers.isEmpty()) {
        ++unexpectedCount;
        return fallback;
    }
    const Answer answer = answers.takeFirst();
    const bool fits = question ? answer != Answer::Ok : answer == Answer::Ok;
    if (!fits) {
        ++unexpectedCount;
        return fallback;
    }
    return answer;
}

QStringList ScriptedUi::logLines() const
{
    QTextDocument document;
    document.setHtml(log);
    return document.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
