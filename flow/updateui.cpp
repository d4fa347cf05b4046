/*
 * Turns message ids into text names and carries questions, notices and a run's results to the user
 * through one virtual call, UpdateUi::show(). askYes() and inform() build the UserMessage, so
 * callers pass only id, title and text, and the helper called decides the buttons. showOutcome()
 * sends the boxes of a finished step the same way, so an implementation that answers show() by
 * script gets them too.
 */
#include "flow/updateui.h"

#include "flow/runoutcome.h"

QString messageIdName(MessageId id)
{
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when an id is added without a name.
    switch (id) {
    case MessageId::AnotherRun:
        return QStringLiteral("anotherRun");
    case MessageId::LockRefused:
        return QStringLiteral("lockRefused");
    case MessageId::OfflineArchive:
        return QStringLiteral("offlineArchive");
    case MessageId::ArchiveStatement:
        return QStringLiteral("archiveStatement");
    case MessageId::TypeConflict:
        return QStringLiteral("typeConflict");
    case MessageId::SearchResult:
        return QStringLiteral("searchResult");
    case MessageId::BetaConfirmation:
        return QStringLiteral("betaConfirmation");
    case MessageId::SettingsChanged:
        return QStringLiteral("settingsChanged");
    case MessageId::CallerRunning:
        return QStringLiteral("callerRunning");
    case MessageId::CallerStillRunning:
        return QStringLiteral("callerStillRunning");
    case MessageId::ConfirmYear:
        return QStringLiteral("confirmYear");
    case MessageId::ConfirmStart:
        return QStringLiteral("confirmStart");
    case MessageId::RenameDataFolder:
        return QStringLiteral("renameDataFolder");
    case MessageId::BothDataFolders:
        return QStringLiteral("bothDataFolders");
    case MessageId::RenameFailed:
        return QStringLiteral("renameFailed");
    case MessageId::RestartElevated:
        return QStringLiteral("restartElevated");
    case MessageId::RestartFailed:
        return QStringLiteral("restartFailed");
    case MessageId::InstallResult:
        return QStringLiteral("installResult");
    case MessageId::ManagedByPolicy:
        return QStringLiteral("managedByPolicy");
    }
    // Reached only by a value outside the cases above, which yields a null string.
    return QString();
}

bool askYes(UpdateUi& ui, MessageId id, const QString& title, const QString& text)
{
    // Only Yes counts as consent: No gives false, and so does an Ok from an implementation that
    // ignores the buttons.
    return ui.show(UserMessage{id, title, text, UserMessage::Buttons::YesNo}) == UpdateUi::Answer::Yes;
}

void inform(UpdateUi& ui, MessageId id, const QString& title, const QString& text)
{
    ui.show(UserMessage{id, title, text, UserMessage::Buttons::Ok});
}

void UpdateUi::showOutcome(const RunOutcome& outcome)
{
    // One box at a time, in the order resultMessages() gives them; an empty list shows nothing.
    for (const UserMessage& message : resultMessages(outcome))
        show(message);
}
