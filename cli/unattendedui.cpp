#include "cli/unattendedui.h"

#include "cli/unattendedtexts.h"

#include <QCoreApplication>
#include <QUrl>

#include <algorithm>

namespace {

// A text on one line: its line breaks become spaces.
QString oneLine(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.simplified();
}

// The box's title and text on one line.
QString oneLine(const UserMessage& message)
{
    return oneLine(message.title + QLatin1Char(' ') + message.text);
}

QString answerText(UpdateUi::Answer answer)
{
    switch (answer) {
    case UpdateUi::Answer::Yes:
        return UnattendedTexts::tr("[Antwort: Ja]");
    case UpdateUi::Answer::No:
        return UnattendedTexts::tr("[Antwort: Nein]");
    case UpdateUi::Answer::Ok:
        break;
    }
    return QString();
}

} // namespace

UnattendedUi::UnattendedUi(RunOutput& output, const UserChoice& choice, bool migrateDataFolder)
    : output(output), userChoice(choice), migrateDataFolder(migrateDataFolder)
{
}

void UnattendedUi::showLog(const LogText& log)
{
    // A result the search both logs and shows in a box is printed once, as the box.
    LogText entries = log;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [this](const LogEntry& entry) { return shownResults.contains(entry.text()); }),
                  entries.end());
    output.log(entries);
}

void UnattendedUi::setProgressVisible(bool visible)
{
    if (!visible)
        output.endProgress();
}

UpdateUi::Answer UnattendedUi::show(const UserMessage& message)
{
    const bool question = message.buttons == UserMessage::Buttons::YesNo;
    Answer answer = question ? Answer::No : Answer::Ok;
    bool error = false;
    switch (message.id) {
    case MessageId::SearchResult:
    case MessageId::InstallResult:
        break;
    case MessageId::ConfirmYear:
    case MessageId::ConfirmStart:
    case MessageId::BetaConfirmation:
        // The start and the beta were chosen by the options and the installation's record.
        answer = Answer::Yes;
        break;
    case MessageId::RenameDataFolder:
        answer = migrateDataFolder ? Answer::Yes : Answer::No;
        break;
    case MessageId::BothDataFolders:
        // The folders stay as they are; the installation itself goes on.
        answer = Answer::Yes;
        error = true;
        break;
    case MessageId::CallerRunning:
    case MessageId::CallerStillRunning:
    case MessageId::RestartElevated: // no elevation without a person: the run ends
    case MessageId::RenameFailed:
    case MessageId::RestartFailed:
    case MessageId::TypeConflict:
    case MessageId::SettingsChanged:
    case MessageId::AnotherRun:
    case MessageId::ManagedByPolicy:
    case MessageId::LockRefused:
    case MessageId::OfflineArchive:
    case MessageId::ArchiveStatement:
        error = true;
        break;
    }
    const QString text = question ? oneLine(message) + QLatin1Char(' ') + answerText(answer) : oneLine(message);
    // The search shows some results twice in a row (the window's boxes do); a line says it once.
    const bool repeated = text == lastShown;
    lastShown = text;
    if (message.id == MessageId::SearchResult)
        shownResults.insert(oneLine(message.text));
    if (repeated)
        return answer;
    if (error)
        output.errorLine(text);
    else
        output.line(text);
    return answer;
}

void UnattendedUi::openUrl(const QUrl& url)
{
    output.line(UnattendedTexts::tr("Hilfe: %1").arg(url.toString()));
}
