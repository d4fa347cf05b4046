#include "install/versionrecord.h"

#include "flow/releaserecord.h"
#include "flow/releasestate.h"
#include "flow/systemstate.h"
#include "core/editions.h"
#include "core/logline.h"
#include "core/regularfile.h"
#include "install/installtexts.h"
#include "install/targetwrite.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QStringList>

QString versionRecordPath(const QString& installationFolder)
{
    return installationFolder + QLatin1String("versioninfo.dat");
}

VersionRecordValues readVersionRecord(const QString& installationFolder, bool bitOption)
{
    VersionRecordValues values;
    values.bit64 = bitOption;
    if (installationFolder.isEmpty())
        return values; // no installation found; a relative path would read the working folder's file
    // Five short numbers; a larger file, a FIFO or a device is no record and is not waited for.
    constexpr qint64 maxRecordSize = 4096;
    QByteArray bytes;
    if (readRegularFile(versionRecordPath(installationFolder), maxRecordSize + 1, &bytes) != RegularFileStatus::Opened
        || bytes.size() > maxRecordSize)
        return values;
    QString text = QString::fromUtf8(bytes);
    text.remove(QLatin1Char('\r'));
    const QStringList parts = text.split(QLatin1Char('\n'));
    if (parts.size() >= 4) {
        const int edition = parts.at(1).toInt();
        if (isValidEdition(edition)) {
            values.installedEdition = edition;
            values.preselectedEdition = edition;
            values.editionKnown = true;
        }
        values.certificateFlag = parts.at(2).toInt();
        values.betaFlag = parts.at(3).toInt();
        if (parts.size() >= 5)
            values.bit64 = parts.at(4).toInt() == 1;
    }
    return values;
}

namespace {

// Both records are replaced in one rename, as program files are: a killed process leaves the old
// record, and a link of that name is replaced rather than written through.
bool writeRecord(const QString& installationFolder, const QString& name, const QByteArray& bytes, LogText& logText)
{
    const TargetWriteResult result = writeTargetFile(installationFolder, name, bytes, TargetTimes());
    logRemovedLeftOver(result, logText);
    if (result.failed == TargetStep::None)
        return true;
    appendLogLine(logText, LogLine::Error, InstallTexts::tr("Fehler beim Schreiben der Datei:"),
                  installationFolder + name, result.errorText);
    return false;
}

} // namespace

void logRemovedLeftOver(const TargetWriteResult& result, LogText& logText)
{
    if (!result.removedLeftOver.isEmpty())
        appendLogLine(logText, LogLine::Normal, InstallTexts::tr("Übrig gebliebene temporäre Datei wurde entfernt:"),
                      result.removedLeftOver);
}

bool writeVersionRecord(const QString& installationFolder, int year, int edition,
                        int certificateFlag, int betaFlag, int bit64Flag, LogText& logText)
{
    const QByteArray bytes = QStringLiteral("%1\r\n%2\r\n%3\r\n%4\r\n%5")
                                 .arg(year).arg(edition).arg(certificateFlag).arg(betaFlag)
                                 .arg(bit64Flag).toUtf8();
    return writeRecord(installationFolder, QStringLiteral("versioninfo.dat"), bytes, logText);
}

bool writeReleaseRecord(const QString& installationFolder, int year, quint64 release, LogText& logText)
{
    return writeReleaseRecord(installationFolder, year, release, VerifiedSigner(), logText);
}

bool writeReleaseRecord(const QString& installationFolder, int year, quint64 release, const VerifiedSigner& signer,
                        LogText& logText)
{
    if (!signer.rooted)
        return writeRecord(installationFolder, QStringLiteral("releaseinfo.dat"),
                           releaseRecordWith(installationFolder, year, release), logText);
    // Both copies of the state first: a run killed in between leaves a floor that holds either way.
    ReleaseState known = knownReleaseState(installationFolder);
    QMap<int, quint64> lines = holdingRecordLines(installationFolder, known, signer.revokedKeyIds,
                                                  QDateTime::currentSecsSinceEpoch());
    lines.insert(year, release);
    known.noteKeyListVersion(signer.keyListVersion);
    known.note(StateKind::Installed, year, release, signer.keyId);
    known.dropKeys(signer.revokedKeyIds);
    const QByteArray text = known.toText(installationFolder);
    QString systemError;
    if (!writeSystemState(installationFolder, text, &systemError))
        qDebug().noquote() << "release state not noted in" << systemStateLocation(installationFolder) << systemError;
    // Lines that no longer hold are dropped, so that an older updater put back by a recall is not
    // held by a leaked key's number either.
    return writeRecord(installationFolder, QStringLiteral("releasestate.dat"), text, logText)
        && writeRecord(installationFolder, QStringLiteral("releaseinfo.dat"), releaseRecordText(lines), logText);
}
