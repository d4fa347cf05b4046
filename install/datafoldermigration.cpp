/*
 * Decides whether an edition change calls for another data folder name and, if the user agrees,
 * renames the folder in the documents location. Control passes two silent checks first, the
 * application's own location setting and the pair of editions; only then is a Migration built and
 * run. Its questions lead either to true, meaning the installation continues, or to a stop reason
 * written through a reference into the caller's variable. A failed rename may also offer a restart
 * with elevated rights.
 */
#include "install/datafoldermigration.h"

#include "flow/updateui.h"
#include "core/pathutil.h"
#include "install/elevatedrestart.h"
#include "install/folderrename.h"
#include "install/installtexts.h"
#include "install/winhelpers.h"

#include <QCoreApplication>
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
    // QSettings splits keys at slashes. dataSourceKey leaves none in the path, so the whole folder
    // stays one group name, with USE_NEW_LOCATION as the entry inside it.
    const QString key = QLatin1String("DATASOURCE_") + dataSourceKey(state.executableFolder)
        + QLatin1String("/USE_NEW_LOCATION");
    // A missing entry reads as false, so the migration is still considered.
    return settings.value(key, false).toBool();
}

// Only a move between 1 and either 3 or 5 counts. For example 3 to 1 and 1 to 5 give true, while 3
// to 5, 2 to 1 and an installed edition of -1 give false.
bool changesDataFolder(int installedEdition, int selectedEdition)
{
    if (installedEdition == -1 || installedEdition == selectedEdition)
        return false;
    const bool toCorvex = (installedEdition == 3 || installedEdition == 5) && selectedEdition == 1;
    const bool fromCorvex = installedEdition == 1 && (selectedEdition == 3 || selectedEdition == 5);
    return toCorvex || fromCorvex;
}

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
        // Declining does not end the run: the help page opens and the installation continues with
        // the folder under its old name.
        if (!askYes(ui, MessageId::RenameDataFolder, InstallTexts::tr("Bestätigung:"),
                    InstallTexts::tr("Die Tavonversion und die Salbri-Version benutzen voreingestellt einen anderen "
                       "Datenordner als die Corvexversion.\r\nWollen Sie den Datenordner umbenennen?")))
            return openHelpPage(true);
        const QStringList documents = QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation);
        if (documents.isEmpty())
            return openHelpPage(true);
        const QString documentsFolder = normalizedPath(documents.first());
        // The names are appended directly, so this relies on normalizedPath ending the folder with
        // a separator.
        const QString salbriFolder = documentsFolder + QLatin1String(salbriFolderName);
        const QString corvexFolder = documentsFolder + QLatin1String(corvexFolderName);
        // With both folders present either rename would fail on its existing target, so the user
        // decides before one is tried. On a no, openHelpPage passes false on and the right side of
        // || records the reason.
        if (QFileInfo::exists(salbriFolder) && QFileInfo::exists(corvexFolder)) {
            return openHelpPage(askYes(ui, MessageId::BothDataFolders, InstallTexts::tr("Info:"),
                InstallTexts::tr("Es wurden sowohl ein Datenordner für die Corvexversion als auch für die Salbri-Version "
                   "gefunden,\r\nbenennen Sie den Ordner bitte manuell um.\r\n\r\nWollen Sie fortfahren?")))
                || stopAs(MigrationStop::Refused);
        }
        QString reason;
        // changesDataFolder has let only 1, 3 or 5 through, so everything other than 1 means the
        // way back from Corvex.
        const bool renamed = selectedEdition == 1 ? renameFolder(salbriFolder, corvexFolder, &reason)
                                                  : renameFolder(corvexFolder, salbriFolder, &reason);
        if (renamed)
            return openHelpPage(true);
        return renameFailed(reason);
    }

private:
    bool renameFailed(const QString& reason)
    {
        if (!isProcessElevated()) {
            const int edition = state.installedEdition >= 1 ? state.installedEdition : selectedEdition;
            // An agreed restart ends this process; the new one migrates again.
            restartOffered = true;
            // False means that the user declined the restart; the question about going on without
            // the rename then follows.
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

    // Hands the answer through unchanged, so a caller can open the page and return its decision in
    // one expression. The page opens whether or not the run goes on.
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
    // Stays true after a declined restart, so a run that then ends is reported as RestartOffered
    // and not as NotRenamed.
    bool restartOffered = false;
};

} // namespace

// If normalizedPath gives "C:/Kontovia/", the key is "c:|kontovia|". The result must match the
// group name in the settings character for character apart from case rules of the platform.
QString dataSourceKey(const QString& executableFolder)
{
    QString key = normalizedPath(executableFolder).toLower();
    key.replace(QLatin1Char('\\'), QLatin1Char('|'));
    key.replace(QLatin1Char('/'), QLatin1Char('|'));
    return key;
}

bool migrateDataFolder(UpdaterState& state, UpdateUi& ui, int selectedEdition, MigrationStop* stop)
{
    // Migration holds a reference, so a caller without a stop variable gets this local one; it
    // outlives the run, which finishes within the return statement.
    MigrationStop ignored = MigrationStop::None;
    if (usesOwnDataLocation(state))
        return true;
    if (!changesDataFolder(state.installedEdition, selectedEdition))
        return true;
    return Migration(state, ui, selectedEdition, stop ? *stop : ignored).run();
}
