#include "versionrecord.h"

#include "editions.h"
#include "logline.h"
#include "winhelpers.h"

#include <QCoreApplication>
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
    QFile file(versionRecordPath(installationFolder));
    if (!file.open(QIODevice::ReadOnly))
        return values;
    QString text = QString::fromUtf8(file.readAll());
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

void appendWriteError(QString& logText, const QFile& file)
{
    appendLogLine(logText, true,
                  QCoreApplication::translate("VersionRecord", "Fehler beim Schreiben der Datei:"),
                  file.fileName(), file.errorString());
}

} // namespace

bool writeVersionRecord(const QString& installationFolder, int year, int edition,
                        int certificateFlag, int betaFlag, int bit64Flag, QString& logText)
{
    const QString path = versionRecordPath(installationFolder);
    if (QFile::exists(path))
        makeWritable(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        appendWriteError(logText, file);
        return false;
    }
    const QByteArray bytes = QStringLiteral("%1\r\n%2\r\n%3\r\n%4\r\n%5")
                                 .arg(year).arg(edition).arg(certificateFlag).arg(betaFlag)
                                 .arg(bit64Flag).toUtf8();
    // QFile buffers: a full disk may only show when the buffer is flushed.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        appendWriteError(logText, file);
        return false;
    }
    file.close();
    return true;
}
