/*
 * Renames the user's data folder when an edition change needs the other folder name, and keeps a
 * small record so that an interrupted change can be settled later. The record is written first,
 * then the folder is renamed, and the record stays behind after a successful rename. Once the new
 * edition is recorded as installed, the record is dropped; otherwise the next start compares it
 * with the recorded edition and the folders on disk and may rename back. Questions to the user
 * decide whether the run goes on when the rename is impossible or fails.
 */
#include "install/datafoldermigration.h"

#include "flow/updateui.h"
#include "core/pathutil.h"
#include "core/regularfile.h"
#include "install/elevatedrestart.h"
#include "install/folderrename.h"
#include "install/installtexts.h"
#include "install/targetwrite.h"
#include "install/winhelpers.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

namespace {

const char* const salbriFolderName = "Kontovia";
const char* const corvexFolderName = "Kontovia Corvex";

// The accounting application's own data location for this installation, kept where it keeps its
// settings: HKEY_CURRENT_USER\Software\Kontovia\Kontovia on Windows, the native user settings of
// organisation and application "Kontovia" elsewhere. Read only.
bool usesOwnDataLocation(const UpdaterState& state)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Kontovia"),
                       QStringLiteral("Kontovia"));
    // Only that one key counts, not the machine-wide or organisation-wide ones.
    settings.setFallbacksEnabled(false);
    const QString key = QLatin1String("DATASOURCE_") + dataSourceKey(state.executableFolder)
        + QLatin1String("/USE_NEW_LOCATION");
    // A missing value counts as false, so the migration is considered unless the application has
    // set it.
    return settings.value(key, false).toBool();
}

// A rename the record of migrationinfo.dat announces: from and to are full paths.
struct MigrationRecord {
    int fromEdition = -1;
    int toEdition = -1;
    QString from;
    QString to;
};

const char* const migrationRecordName = "migrationinfo.dat";

// Four lines: the installed edition, the new one, the folder renamed and its new name.
QByteArray migrationRecordBytes(const MigrationRecord& record)
{
    return QByteArray::number(record.fromEdition) + '\n' + QByteArray::number(record.toEdition) + '\n'
        + record.from.toUtf8() + '\n' + record.to.toUtf8() + '\n';
}

// Fields may already be filled when this returns false, so callers use the record only after true.
bool readMigrationRecord(const QString& installationFolder, MigrationRecord* record)
{
    constexpr qint64 maxRecordSize = 16 * 1024; // two paths and two numbers
    QByteArray bytes;
    // Reading one byte past the limit tells a record of exactly 16384 bytes, which is accepted,
    // from a longer one, which gives 16385 and is refused.
    if (readRegularFile(migrationRecordPath(installationFolder), maxRecordSize + 1, &bytes) != RegularFileStatus::Opened
        || bytes.size() > maxRecordSize)
        return false;
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    // Four lines that each end in a newline split into five pieces, the last one empty. A record
    // cut short, or a path that itself contains a newline, fails this test.
    if (lines.size() != 5 || !lines.at(4).isEmpty())
        return false;
    bool fromOk = false;
    bool toOk = false;
    record->fromEdition = lines.at(0).toInt(&fromOk);
    record->toEdition = lines.at(1).toInt(&toOk);
    record->from = lines.at(2);
    record->to = lines.at(3);
    // The paths are later handed to a rename, and a relative one would depend on the working
    // directory.
    return fromOk && toOk && QFileInfo(record->from).isAbsolute() && QFileInfo(record->to).isAbsolute();
}

// Written through a new file renamed over the name, as the other records are, and on the disk
// before the rename it announces. false with the reason.
bool writeMigrationRecord(const QString& installationFolder, const MigrationRecord& record, QString* reason)
{
    const QString name = QLatin1String(migrationRecordName);
    TargetWriteResult result = writeTargetFile(installationFolder, name, migrationRecordBytes(record), TargetTimes());
    // Syncing the folder makes the new name durable. It is skipped after a failed write, so the
    // reason given below is that of the first failure.
    if (result.failed == TargetStep::None)
        result = syncTargetFolder(installationFolder, QString());
    if (result.failed == TargetStep::None)
        return true;
    *reason = installationFolder + name + QLatin1Char(' ') + result.errorText;
    return false;
}

// The result is not looked at: a record left over after a completed or failed rename is examined
// again at the next start.
void removeMigrationRecord(const QString& installationFolder)
{
    QFile::remove(migrationRecordPath(installationFolder));
}

QString renameText(const QString& from, const QString& to)
{
    return from + QLatin1String(" -> ") + to;
}

// Editions 3 and 5 share one folder and edition 1 uses the other, so 3 to 1 or 1 to 5 is a change,
// while 3 to 5 is not. An installed edition of -1 or any other number gives false.
bool changesDataFolder(int installedEdition, int selectedEdition)
{
    if (installedEdition == -1 || installedEdition == selectedEdition)
        return false;
    const bool toCorvex = (installedEdition == 3 || installedEdition == 5) && selectedEdition == 1;
    const bool fromCorvex = installedEdition == 1 && (selectedEdition == 3 || selectedEdition == 5);
    return toCorvex || fromCorvex;
}

// One migration attempt, kept for a single call of run(). It holds references to the caller's
// objects and must not outlive them. The stop reason is written exactly when run() returns false;
// on true it keeps its former value.
class Migration
{
public:
    Migration(UpdaterState& state, UpdateUi& ui, int selectedEdition, MigrationStop& stop)
        : stop(stop), state(state), ui(ui), selectedEdition(selectedEdition),
          helpPage(selectedEdition == 1 ? QStringLiteral("/HTML/wechsel_salbri_corvex.htm")
                                        : QStringLiteral("/HTML/wechsel_corvex_salbri.htm"))
    {
    }

    // Whether the run goes on to the writing stage.
    bool run()
    {
        // Declining the rename does not end the run: it goes on with the folder as it is, and the
        // help page explains the change.
        if (!askYes(ui, MessageId::RenameDataFolder, InstallTexts::tr("Bestätigung:"),
                    InstallTexts::tr("Die Tavonversion und die Salbri-Version benutzen voreingestellt einen anderen "
                       "Datenordner als die Corvexversion.\r\nWollen Sie den Datenordner umbenennen?")))
            return openHelpPage(true);
        const QStringList documents = QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation);
        if (documents.isEmpty())
            return openHelpPage(true);
        const QString documentsFolder = normalizedPath(documents.first());
        const QString salbriFolder = documentsFolder + QLatin1String(salbriFolderName);
        const QString corvexFolder = documentsFolder + QLatin1String(corvexFolderName);
        // With both present, the new name is already taken and neither folder can be picked as the
        // right one, so no record is written and the user decides.
        if (QFileInfo::exists(salbriFolder) && QFileInfo::exists(corvexFolder)) {
            // The question is answered first, then the help page opens for either answer; stopAs
            // is reached only on a no.
            return openHelpPage(askYes(ui, MessageId::BothDataFolders, InstallTexts::tr("Info:"),
                InstallTexts::tr("Es wurden sowohl ein Datenordner für die Corvexversion als auch für die Salbri-Version "
                   "gefunden,\r\nbenennen Sie den Ordner bitte manuell um.\r\n\r\nWollen Sie fortfahren?")))
                || stopAs(MigrationStop::Refused);
        }
        MigrationRecord record;
        record.fromEdition = state.installedEdition;
        record.toEdition = selectedEdition;
        record.from = selectedEdition == 1 ? salbriFolder : corvexFolder;
        record.to = selectedEdition == 1 ? corvexFolder : salbriFolder;
        const QString installationFolder = state.installationFolder();
        QString reason;
        // No rename that the installation could not record: the writing would fail there as well.
        if (!writeMigrationRecord(installationFolder, record, &reason))
            return renameFailed(reason);
        // On success the record stays on purpose: until the new edition is recorded as installed,
        // it is the one trace from which the rename can be undone.
        if (renameFolder(record.from, record.to, &reason))
            return openHelpPage(true);
        // No rename took place, so the record announces nothing. The reason was filled before this
        // removal and is not affected by it.
        removeMigrationRecord(installationFolder);
        return renameFailed(reason);
    }

private:
    // Offers the restart first if the process lacks elevated rights, then asks whether to go on
    // without the rename.
    bool renameFailed(const QString& reason)
    {
        if (!isProcessElevated()) {
            // The new process gets the installed edition, not the selected one: going from 3 to 1
            // passes 3, so that it still sees a change of edition. The selected one stands in when
            // no installed edition of 1 or above is known.
            const int edition = state.installedEdition >= 1 ? state.installedEdition : selectedEdition;
            // An agreed restart ends this process; the new one migrates again.
            restartOffered = true;
            // False means the user declined the restart. The question below follows, and a no
            // there still ends as RestartOffered because the flag was set before asking.
            if (restartElevated(state, ui, edition))
                return stopAs(MigrationStop::RestartOffered);
        }
        // The reason is the rename's own: the questions in between may change the last error.
        return openHelpPage(askYes(ui, MessageId::RenameFailed, InstallTexts::tr("Info:"),
            InstallTexts::tr("Fehler beim Umbenennen:\r\n%1\r\nBenennen Sie den Ordner bitte manuell um.\r\n\r\n"
               "Wollen Sie fortfahren?").arg(reason)))
            || stopAs(restartOffered ? MigrationStop::RestartOffered : MigrationStop::NotRenamed);
    }

    bool stopAs(MigrationStop why)
    {
        stop = why;
        return false;
    }

    bool openHelpPage(bool goOn) const
    {
        ui.openUrl(QUrl(QLatin1String("https://") + state.helpHost + helpPage));
        return goOn;
    }

    MigrationStop& stop;
    UpdaterState& state;
    UpdateUi& ui;
    const int selectedEdition;
    const QString helpPage;
    bool restartOffered = false;
};

} // namespace

QString migrationRecordPath(const QString& installationFolder)
{
    return installationFolder + QLatin1String(migrationRecordName);
}

void settleDataFolderMigration(const QString& installationFolder, int recordedEdition, LogText& log)
{
    MigrationRecord record;
    if (installationFolder.isEmpty() || !readMigrationRecord(installationFolder, &record))
        return;
    // Example: the record says 3 to 1. With edition 3 recorded, the new folder there and the old
    // one gone, the rename is undone. With edition 1 recorded, or no new folder, just the record
    // goes.
    const bool renamed = QFileInfo::exists(record.to);
    const bool sourceLeft = QFileInfo::exists(record.from);
    // The record names the new edition (the migration is complete), or another one than the
    // migration started from, or the rename never happened: nothing to undo.
    if (recordedEdition != record.fromEdition || !renamed) {
        removeMigrationRecord(installationFolder);
        return;
    }
    // Renaming back would hit an existing folder, so both stay untouched. The record stays too,
    // and the message returns at later starts while this state lasts.
    if (sourceLeft) {
        appendLogLine(log, LogLine::Error,
                      InstallTexts::tr("Die Umbenennung des Datenordners wurde unterbrochen, beide Datenordner sind "
                                       "vorhanden; benennen Sie den Ordner bitte manuell um:"),
                      renameText(record.to, record.from));
        return;
    }
    QString reason;
    if (!renameFolder(record.to, record.from, &reason)) {
        appendLogLine(log, LogLine::Error, InstallTexts::tr("Fehler beim Umbenennen:"),
                      renameText(record.to, record.from), reason);
        return;
    }
    // Removed after the rename back, not before: a run killed in between leaves a record whose new
    // folder is gone, which the next start simply drops.
    removeMigrationRecord(installationFolder);
    appendLogLine(log, LogLine::Normal,
                  InstallTexts::tr("Unterbrochene Umbenennung des Datenordners rückgängig gemacht:"),
                  renameText(record.to, record.from));
}

void endDataFolderMigration(const QString& installationFolder, int recordedEdition)
{
    MigrationRecord record;
    // A record for a different edition is left alone, for the next start to settle.
    if (readMigrationRecord(installationFolder, &record) && record.toEdition == recordedEdition)
        removeMigrationRecord(installationFolder);
}

QString dataSourceKey(const QString& executableFolder)
{
    QString key = normalizedPath(executableFolder).toLower();
    // QSettings takes slashes as group separators, so a raw path would fall apart into nested
    // groups. "C:/Apps/X/" becomes "c:|apps|x|".
    key.replace(QLatin1Char('\\'), QLatin1Char('|'));
    key.replace(QLatin1Char('/'), QLatin1Char('|'));
    return key;
}

bool migrateDataFolder(UpdaterState& state, UpdateUi& ui, int selectedEdition, MigrationStop* stop)
{
    // Takes the reason when the caller passes no stop, so that Migration can hold a plain
    // reference. It outlives the temporary object below.
    MigrationStop ignored = MigrationStop::None;
    // A data location of its own does not hang on the edition's folder name, so there is nothing
    // to rename.
    if (usesOwnDataLocation(state))
        return true;
    if (!changesDataFolder(state.installedEdition, selectedEdition))
        return true;
    return Migration(state, ui, selectedEdition, stop ? *stop : ignored).run();
}
