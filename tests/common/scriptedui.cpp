/*
 * Plays the user of the update flow from a queue of scripted answers. show() records a message,
 * lets the test act through whileShown, and then takes the next answer or falls back to No or OK
 * and counts the mismatch. The other methods turn the recorded messages and the log into plain
 * lists that tests compare.
 */
#include "scriptedui.h"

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

namespace {

// Which messages are questions. No default: a new message must be placed here.
bool isQuestion(MessageId id)
{
    switch (id) {
    case MessageId::BetaConfirmation:
    case MessageId::CallerStillRunning:
    case MessageId::ConfirmYear:
    case MessageId::ConfirmStart:
    case MessageId::RenameDataFolder:
    case MessageId::BothDataFolders:
    case MessageId::RenameFailed:
    case MessageId::RestartElevated:
        return true;
    case MessageId::AnotherRun:
    case MessageId::LockRefused:
    case MessageId::OfflineArchive:
    case MessageId::ArchiveStatement:
    case MessageId::TypeConflict:
    case MessageId::SearchResult:
    case MessageId::SettingsChanged:
    case MessageId::CallerRunning:
    case MessageId::RestartFailed:
    case MessageId::InstallResult:
    case MessageId::ManagedByPolicy:
        return false;
    }
    // Reached only with a value outside the enumerators, which then counts as information.
    return false;
}

} // namespace

QList<MessageId> ScriptedUi::ids() const
{
    QList<MessageId> result;
    for (const Seen& m : messages)
        result << m.id;
    return result;
}

void ScriptedUi::showLog(const LogText& shown)
{
    log = shown;
    logVisible = !shown.isEmpty();
}

UpdateUi::Answer ScriptedUi::show(const UserMessage& message)
{
    const bool question = message.buttons == UserMessage::Buttons::YesNo;
    messages.append(Seen{question ? QStringLiteral("question") : QStringLiteral("information"), message.id,
                         message.title, message.text});
    // The message is already recorded here, so a page opened from the callback counts it in
    // messagesBefore; an answer queued by the callback can still serve this message.
    if (whileShown)
        whileShown(message);
    const Answer fallback = question ? Answer::No : Answer::Ok;
    // This branch leaves the queue alone: the next scripted answer stays for the next message.
    if (answers.isEmpty() || question != isQuestion(message.id)) {
        ++unexpectedCount;
        return fallback;
    }
    const Answer answer = answers.takeFirst();
    const bool fits = question ? answer != Answer::Ok : answer == Answer::Ok;
    // The unfit answer has left the queue by now. With yes() scripted for an OK box, the result is
    // Ok and remaining() falls by one.
    if (!fits) {
        ++unexpectedCount;
        return fallback;
    }
    return answer;
}

void ScriptedUi::forgetMessages()
{
    answers.clear();
    messages.clear();
    unexpectedCount = 0;
}

QStringList ScriptedUi::logLines() const
{
    QStringList lines;
    for (const LogEntry& entry : log) {
        if (!entry.text().isEmpty())
            lines.append(entry.text());
    }
    return lines;
}

QStringList ScriptedUi::errorLines() const
{
    QStringList lines;
    for (const LogEntry& entry : log) {
        if (entry.isError() && !entry.text().isEmpty())
            lines.append(entry.text());
    }
    return lines;
}
