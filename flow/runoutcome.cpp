/*
 * Condenses a search's result into one RunOutcome and turns such a value into script names, German
 * sentences and message boxes. outcomeOf makes the value from the search, and resultMessages picks
 * the boxes by what happened and, for an up-to-date run, by whether a reason is set. outcomeOf
 * leaves the release field at its default; releaseOf reads that part from the updater's state, so
 * the caller has to join the two. The functions keep no state of their own and can be called in
 * any order.
 */
#include "flow/runoutcome.h"

#include "flow/searchtexts.h"
#include "flow/updatesearch.h"

#include <QCoreApplication>

namespace {

// The reasons' texts: one translation context.
class OutcomeTexts
{
    // Gives the class a static tr() without making it a QObject. Translations are looked up under
    // the context "Outcome", not under the class name, so changing that word would detach the
    // existing ones.
    Q_DECLARE_TR_FUNCTIONS(Outcome)
};

using Reason = RunOutcome::Reason;

Reason reasonOf(SearchResult::StopReason reason)
{
    switch (reason) {
    case SearchResult::StopReason::InvalidTargetPath:
        return Reason::InvalidTargetPath;
    case SearchResult::StopReason::ReadFailed:
        return Reason::ReadFailed;
    // Staging has no reason of its own here and shares FetchFailed. None goes the same way, so
    // that a stopped search always carries a reason and never reads as one without a cause.
    case SearchResult::StopReason::StagingFailed:
    case SearchResult::StopReason::None:
        break;
    }
    return Reason::FetchFailed;
}

// The default id suits the search's boxes; the installation's box has to pass its own, since title
// and text do not tell the two apart for code that goes by the id.
UserMessage resultMessage(const QString& title, const QString& text, MessageId id = MessageId::SearchResult)
{
    UserMessage message;
    message.id = id;
    message.title = title;
    message.text = text;
    return message;
}

} // namespace

ReleaseName releaseOf(const UpdaterState& state)
{
    ReleaseName release;
    // Year and version are filled only from a loaded catalogue, so that year 0 keeps meaning none
    // was loaded. The signed release is copied regardless: a statement verified before the
    // catalogue failed to load gives year 0 beside a release number.
    if (state.catalogue.isLoaded()) {
        release.catalogueYear = state.catalogueYear;
        release.version = state.catalogue.version();
    }
    release.signedRelease = state.verifiedRelease;
    return release;
}

// Plain literals and no tr(), because scripts compare these names and they must not change with
// the language.
QString reasonName(Reason reason)
{
    switch (reason) {
    case Reason::None: return QStringLiteral("none");
    case Reason::InvalidOption: return QStringLiteral("invalidOption");
    case Reason::LogFileUnusable: return QStringLiteral("logFileUnusable");
    case Reason::UnknownComponent: return QStringLiteral("unknownComponent");
    case Reason::ChoiceNotOffered: return QStringLiteral("choiceNotOffered");
    case Reason::UpdatesOff: return QStringLiteral("updatesOff");
    case Reason::InstallationLocked: return QStringLiteral("installationLocked");
    case Reason::LockRefused: return QStringLiteral("lockRefused");
    case Reason::InstallationMissing: return QStringLiteral("installationMissing");
    case Reason::NothingToUndo: return QStringLiteral("nothingToUndo");
    case Reason::UndoFailed: return QStringLiteral("undoFailed");
    case Reason::CatalogueMissing: return QStringLiteral("catalogueMissing");
    case Reason::ReleaseHeld: return QStringLiteral("releaseHeld");
    case Reason::StatementRefused: return QStringLiteral("statementRefused");
    case Reason::ArchiveDamaged: return QStringLiteral("archiveDamaged");
    case Reason::ArchiveNotStaged: return QStringLiteral("archiveNotStaged");
    case Reason::TypeConflict: return QStringLiteral("typeConflict");
    case Reason::InvalidTargetPath: return QStringLiteral("invalidTargetPath");
    case Reason::ReadFailed: return QStringLiteral("readFailed");
    case Reason::FetchFailed: return QStringLiteral("fetchFailed");
    case Reason::ReleaseRecordFailed: return QStringLiteral("releaseRecordFailed");
    case Reason::ReleaseUndone: return QStringLiteral("releaseUndone");
    case Reason::ProgramRunning: return QStringLiteral("programRunning");
    case Reason::SettingsChanged: return QStringLiteral("settingsChanged");
    case Reason::DataFolderKept: return QStringLiteral("dataFolderKept");
    case Reason::ConfirmationRefused: return QStringLiteral("confirmationRefused");
    case Reason::NotEnoughSpace: return QStringLiteral("notEnoughSpace");
    case Reason::WritingFailed: return QStringLiteral("writingFailed");
    }
    // Only a value without a case above gets here, and it would read as if there were no reason; a
    // new reason therefore needs its case both here and in reasonText. Leaving out a default lets
    // a compiler warn about the missing one.
    return QStringLiteral("none");
}

// The sentences take no arguments, so details such as a file name or a release number have to come
// from the log or from other fields of the outcome.
QString reasonText(Reason reason)
{
    switch (reason) {
    case Reason::None: return QString();
    case Reason::InvalidOption: return OutcomeTexts::tr("Eine Option oder ihr Wert wurde nicht verstanden.");
    case Reason::LogFileUnusable: return OutcomeTexts::tr("Die Protokolldatei kann nicht geöffnet werden.");
    case Reason::UnknownComponent: return OutcomeTexts::tr("Eine genannte Komponente ist in der Infodatei nicht enthalten.");
    case Reason::ChoiceNotOffered: return OutcomeTexts::tr("Die gewählte Version ist für diese Installation nicht verfügbar.");
    case Reason::UpdatesOff: return OutcomeTexts::tr("Die Richtlinie des Administrators schaltet Updates ab.");
    case Reason::InstallationLocked: return OutcomeTexts::tr("Eine andere Aktualisierung hält die Installation.");
    case Reason::LockRefused: return OutcomeTexts::tr("Die Sperrdatei der Installation kann nicht verwendet werden.");
    case Reason::InstallationMissing: return OutcomeTexts::tr("Der Installationsordner wurde nicht gefunden.");
    case Reason::NothingToUndo: return OutcomeTexts::tr("Es gibt keinen Lauf, der rückgängig gemacht werden kann.");
    case Reason::UndoFailed: return OutcomeTexts::tr("Der letzte Lauf konnte nicht vollständig rückgängig gemacht werden.");
    case Reason::CatalogueMissing: return OutcomeTexts::tr("Es konnte keine Infodatei geladen werden.");
    case Reason::ReleaseHeld: return OutcomeTexts::tr("Die Richtlinie des Administrators hält das Release zurück.");
    case Reason::StatementRefused: return OutcomeTexts::tr("Die Signatur des Releases wurde abgelehnt.");
    case Reason::ArchiveDamaged: return OutcomeTexts::tr("Das Offline-Update konnte nicht gelesen werden.");
    case Reason::ArchiveNotStaged: return OutcomeTexts::tr("Die Dateien des Offline-Updates konnten nicht alle bereitgestellt werden.");
    case Reason::TypeConflict: return OutcomeTexts::tr("Zwei gewählte Komponenten haben denselben Typ.");
    case Reason::InvalidTargetPath: return OutcomeTexts::tr("Ein Zielpfad liegt außerhalb der Installation.");
    case Reason::ReadFailed: return OutcomeTexts::tr("Eine installierte Datei konnte nicht gelesen werden.");
    case Reason::FetchFailed: return OutcomeTexts::tr("Eine Datei konnte nicht geladen oder geprüft werden.");
    case Reason::ReleaseRecordFailed: return OutcomeTexts::tr("Das installierte Release konnte nicht vermerkt werden.");
    // Which release is meant is not said here; outcomeOf puts it in heldRelease.
    case Reason::ReleaseUndone: return OutcomeTexts::tr("Das Release wurde rückgängig gemacht und wird nicht erneut installiert.");
    case Reason::ProgramRunning: return OutcomeTexts::tr("Kontovia läuft noch.");
    case Reason::SettingsChanged: return OutcomeTexts::tr("Die Einstellungen wurden seit der Suche verändert.");
    case Reason::DataFolderKept: return OutcomeTexts::tr("Der Datenordner konnte nicht umbenannt werden.");
    case Reason::ConfirmationRefused: return OutcomeTexts::tr("Eine Bestätigung wurde abgelehnt.");
    case Reason::NotEnoughSpace: return OutcomeTexts::tr("Auf dem Laufwerk ist nicht genug Platz.");
    case Reason::WritingFailed: return OutcomeTexts::tr("Die Installation wurde nicht vollständig geschrieben.");
    }
    return QString();
}

RunOutcome outcomeOf(const SearchResult& result)
{
    RunOutcome outcome;
    switch (result.outcome) {
    case SearchResult::Outcome::Finished:
        // Asked before the count, so that a release taken back is not offered as an update,
        // whatever the search counted. The early return leaves files and bytes at 0, and the
        // reason set here keeps resultMessages from saying that all files are current.
        if (result.heldAsUndone) {
            outcome = RunOutcome::of(RunOutcome::Happened::UpToDate, Reason::ReleaseUndone);
            outcome.heldRelease = result.heldRelease;
            return outcome;
        }
        // A count of 3 gives UpdatesAvailable, a count of 0 gives UpToDate with the reason None,
        // the one form of UpToDate that gets boxes.
        outcome.happened = result.count > 0 ? RunOutcome::Happened::UpdatesAvailable : RunOutcome::Happened::UpToDate;
        break;
    // This and the stopped search return at once, so the figures of an unfinished search do not
    // reach the outcome and stay 0.
    case SearchResult::Outcome::TypeConflict:
        return RunOutcome::of(RunOutcome::Happened::Failed, Reason::TypeConflict);
    case SearchResult::Outcome::Stopped:
        return RunOutcome::of(RunOutcome::Happened::Failed, reasonOf(result.reason));
    }
    // Only a finished search that was not held gets this far.
    outcome.files = result.count;
    outcome.bytes = result.bytes;
    outcome.bytesToFetch = result.bytesToFetch;
    return outcome;
}

// The 'g' format drops trailing zeros, so 5 000 000 bytes read 5, and it changes to an exponent
// for extreme sizes: 10 bytes read 1e-05 and 1 000 000 MB read 1e+06. QString::number writes a
// decimal point whatever the locale, even within the German sentence.
QString updatableText(int files, qint64 bytes)
{
    // Decimal megabytes, six significant digits: 1 234 567 bytes read 1.23457.
    return SearchTexts::tr("%1 Datei(en) (%2 MB) können aktualisiert werden.")
        .arg(files)
        .arg(QString::number(double(bytes) / 1000000.0, 'g', 6));
}

QList<UserMessage> resultMessages(const RunOutcome& outcome)
{
    const QString title = SearchTexts::tr("Ergebnis:");
    switch (outcome.happened) {
    case RunOutcome::Happened::Installed:
        // The same German word as title, but looked up in the context "Install", so the two can be
        // translated differently.
        return {resultMessage(QCoreApplication::translate("Install", "Ergebnis:"),
                              QCoreApplication::translate("Install", "Die Aktualisierung wurde erfolgreich durchgeführt."),
                              MessageId::InstallResult)};
    case RunOutcome::Happened::UpToDate:
        // An up-to-date outcome with a reason, such as a release held after an undo, gets no box:
        // the plain text would hide why nothing was offered.
        if (outcome.reason != Reason::None)
            break;
        // Twice, as the window always told it.
        return {resultMessage(title, SearchTexts::tr("Alle Dateien sind aktuell.")),
                resultMessage(title, SearchTexts::tr("Alle Dateien sind aktuell."))};
    case RunOutcome::Happened::UpdatesAvailable:
        // Two boxes in this order: first that the search went without errors, then what it found.
        // The second uses updatableText so that its wording matches the log line.
        return {resultMessage(title, SearchTexts::tr("Es sind keine Fehler aufgetreten.")),
                resultMessage(title, updatableText(outcome.files, outcome.bytes))};
    // Listed one by one instead of under a default, so that a compiler can point out a new value
    // for which nobody decided whether it needs a box.
    case RunOutcome::Happened::Undone:
    case RunOutcome::Happened::Failed:
    case RunOutcome::Happened::UsageError:
    case RunOutcome::Happened::ApplicationRunning:
    case RunOutcome::Happened::RightsMissing:
    case RunOutcome::Happened::CatalogueRefused:
    case RunOutcome::Happened::AnotherRun:
    case RunOutcome::Happened::HeldByPolicy:
        break;
    }
    // An empty list means that no result box is shown; the caller must not take its first element
    // unasked.
    return {};
}
