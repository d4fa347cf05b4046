#include "installwriter.h"

#include "elevatedrestart.h"
#include "logline.h"
#include "pathutil.h"
#include "releaserecord.h"
#include "sha256.h"
#include "targetguard.h"
#include "versionrecord.h"
#include "winhelpers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QList>
#include <QMessageBox>
#include <QPair>
#include <QSaveFile>
#include <QVariantMap>

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("InstallWriter", text);
}

const char* const obsoleteFiles[] = {
    "ericapi.dll", "ericbasis.dll", "ericctrl.dll", "ericdata.dll", "ericplugin.dll",
    "ericprint.dll", "ericSystemCheck.exe", "ericxerces.dll", "ericxml.dll", "eSigner.dll",
};
const char* const obsoleteFolders[] = {"plugins", "plugins2"};

// The catalogue's file entry of a staged record, as the walk needs it.
struct Entry {
    QString relativePath;
    QString sha256;
    bool isDir = false;
    QDateTime created;
    QDateTime modified;
    QDateTime accessed;
};

Entry entryOf(const QJsonArray& components, int componentIndex, int fileIndex)
{
    const QVariantMap map = components.at(componentIndex).toObject().value(QLatin1String("data"))
                                .toArray().at(fileIndex).toObject().toVariantMap();
    Entry entry;
    entry.relativePath = map.value(QStringLiteral("targetpath")).toString();
    entry.sha256 = map.value(QStringLiteral("sha256")).toString();
    entry.isDir = map.value(QStringLiteral("isdir")).toBool();
    entry.created = map.value(QStringLiteral("time_c")).toDateTime();
    entry.modified = map.value(QStringLiteral("time_m")).toDateTime();
    entry.accessed = map.value(QStringLiteral("time_r")).toDateTime();
    return entry;
}

class InstallationWriter
{
public:
    InstallationWriter(UpdaterState& state) : state(state), folder(state.installationFolder()) {}

    void run(bool betaChecked, bool certificateFlag, int selectedEdition)
    {
        prepare();
        const bool recordWritten = writeRecord(betaChecked, certificateFlag, selectedEdition);
        removeObsoleteFiles();
        removeObsoleteFolders();
        if (recordWritten)
            walk();
        complete(selectedEdition);
    }

private:
    using Done = QPair<QString, StagedFile>;

    void prepare()
    {
        if (state.updateButton)
            state.updateButton->setEnabled(false);
        if (state.logView)
            state.logView->clear();
        if (state.mainProgressBar) {
            state.mainProgressBar->setRange(0, state.stagedFileMap.size());
            state.mainProgressBar->show();
        }
        staged = state.stagedFileMap;
    }

    bool writeRecord(bool betaChecked, bool certificateFlag, int selectedEdition)
    {
        // Without an installation folder every relative name would land in the working folder.
        if (folder.isEmpty()) {
            fail(tr("Der Installationsordner wurde nicht gefunden:"), state.executableFolder);
            return false;
        }
        const bool bit64 = state.bit64CheckBox && state.bit64CheckBox->isChecked();
        if (writeVersionRecord(folder, state.catalogueYear, selectedEdition, certificateFlag ? 1 : 0,
                               betaChecked ? 1 : 0, bit64 ? 1 : 0, runText)) {
            // A signed release is remembered so that no older one is installed later.
            if (state.verifiedRelease)
                recordInstalledRelease(folder, state.catalogueYear, state.verifiedRelease, runText);
            return true;
        }
        failed = true;
        return false;
    }

    void removeObsoleteFiles()
    {
        if (folder.isEmpty())
            return;
        for (const char* name : obsoleteFiles) {
            const QString path = folder + QLatin1String(name);
            // A link of that name is removed itself, never what it points to.
            if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
                continue;
            if (QFile::remove(path))
                appendLogLine(runText, false, tr("Datei wurde entfernt:"), path);
            else
                appendLogLine(runText, true, tr("Datei konnte nicht entfernt werden:"), path);
        }
    }

    void removeObsoleteFolders()
    {
        if (folder.isEmpty())
            return;
        for (const char* name : obsoleteFolders) {
            const QString path = folder + QLatin1String(name);
            const QFileInfo info(path);
            bool removed = false;
            if (info.isSymLink())
                removed = QFile::remove(path); // the link, not the folder it leads to
            else if (info.isDir())
                removed = QDir(path).removeRecursively();
            else
                continue;
            if (removed)
                appendLogLine(runText, false, tr("Verzeichnis wurde entfernt:"), path);
            else
                appendLogLine(runText, true, tr("Verzeichnis konnte nicht entfernt werden:"), path);
        }
    }

    void walk()
    {
        for (auto it = staged.cbegin(); it != staged.cend(); ++it) {
            if (!it->needed)
                continue;
            const Entry entry = entryOf(state.components, it->componentIndex, it->fileIndex);
            showProgress();
            QString target;
            QString reason;
            if (!resolveTarget(folder, entry.relativePath, &target, &reason)) {
                fail(tr("Ungültiger Zielpfad:"), entry.relativePath, reason);
                return;
            }
            const bool goOn = entry.isDir ? installFolder(it.key(), *it, entry, target)
                                          : installFile(it.key(), *it, entry, target);
            if (!goOn)
                return;
        }
    }

    void showProgress()
    {
        if (!state.mainProgressBar)
            return;
        state.mainProgressBar->setValue(progressCounter++);
        state.mainProgressBar->repaint();
    }

    bool installFolder(const QString& key, const StagedFile& record, const Entry& entry, const QString& target)
    {
        // A file of that name is no folder: creating the folder fails and says so.
        if (!QFileInfo(target).isDir() && !QDir().mkpath(target)) {
            fail(tr("Fehler beim Erstellen des Ordners:"), target, lastErrorText());
            return false;
        }
        const bool timesSet = setFileTimes(target, true, entry.created, entry.modified, entry.accessed);
        if (!timesSet)
            fail(tr("Fehler beim Setzen des Datums, evtl. blockiert ein Virenscanner die Datei:"), target,
                 lastErrorText());
        if (timesSet && !failed)
            done.append(Done(key, record));
        appendLogLine(runText, false, tr("Ordner:"), target, tr("wurde erstellt."));
        return true;
    }

    // The body goes to a temporary file beside the target, gets its times there and then replaces
    // the target in one rename, so a full disk or a killed process never leaves a torn program file.
    bool installFile(const QString& key, const StagedFile& record, const Entry& entry, const QString& target)
    {
        const QByteArray body = readBody(state.stagingFile, record);
        const QString hash = sha256Hex(body);
        if (hash != entry.sha256) {
            fail(tr("Falscher Hash-Wert in der temporären Datei:"), hash);
            return false;
        }
        const QString parent = normalizedPath(QFileInfo(target).absolutePath());
        if (!QFileInfo::exists(parent) && !QDir().mkpath(parent)) {
            fail(tr("Fehler beim Erstellen des Ordners:"), parent, lastErrorText());
            return false;
        }
        // The replacement takes over the target's permissions; it must not stay read-only.
        if (QFileInfo::exists(target))
            makeWritable(target);
        QSaveFile file(target);
        if (!file.open(QIODevice::WriteOnly)) {
            fail(indexed(tr("Fehler beim Öffnen der Datei (%1, %2):"), record), target, file.errorString());
            return false;
        }
        // A full disk may only show when the buffer is flushed.
        if ((!body.isEmpty() && file.write(body) != body.size()) || !file.flush()) {
            fail(indexed(tr("Fehler beim Schreiben der Datei (%1, %2):"), record), target, file.errorString());
            return false;
        }
        const bool timesSet = setFileTimes(target, false, entry.created, entry.modified, entry.accessed, &file);
        const QString timesError = timesSet ? QString() : lastErrorText();
        if (!file.commit()) {
            fail(indexed(tr("Fehler beim Schreiben der Datei (%1, %2):"), record), target, file.errorString());
            return false;
        }
        if (!timesSet)
            fail(tr("Fehler beim Setzen des Datums:"), target, timesError);
        if (timesSet && !failed)
            done.append(Done(key, record));
        appendLogLine(runText, false, tr("Datei:"), target, tr("wurde geschrieben."));
        return true;
    }

    static QString indexed(const QString& label, const StagedFile& record)
    {
        return label.arg(record.componentIndex).arg(record.fileIndex);
    }

    void fail(const QString& label, const QString& detail1, const QString& detail2 = QString())
    {
        appendLogLine(runText, true, label, detail1, detail2);
        failed = true;
    }

    void complete(int selectedEdition)
    {
        for (const Done& entry : qAsConst(done))
            setNeeded(state.stagedFileMap, entry.first, entry.second.componentIndex, entry.second.fileIndex, false);
        appendLogLine(runText, false, tr("%1 Datei(en) wurden aktualisiert.").arg(done.size()));
        if (!failed) {
            QMessageBox::information(state.window, tr("Ergebnis:"),
                                     tr("Die Aktualisierung wurde erfolgreich durchgeführt."));
            state.installedEdition = selectedEdition;
        }
        if (state.logView) {
            state.logView->setHtml(runText);
            state.logView->setVisible(!runText.isEmpty());
        }
        if (state.mainProgressBar)
            state.mainProgressBar->hide();
        if (state.updateButton)
            state.updateButton->setEnabled(failed);
        if (failed && !isProcessElevated())
            restartElevated(state, state.installedEdition >= 1 ? state.installedEdition : selectedEdition);
    }

    UpdaterState& state;
    const QString folder;
    StagedFileMap staged;
    QList<Done> done;
    QString runText;
    bool failed = false;
    int progressCounter = 1;
};

} // namespace

void writeInstallation(UpdaterState& state, bool betaChecked, bool certificateFlag, int selectedEdition)
{
    InstallationWriter(state).run(betaChecked, certificateFlag, selectedEdition);
}
