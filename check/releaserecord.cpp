#include "check/releaserecord.h"

#include "check/searchtexts.h"
#include "core/logline.h"

#include <QCoreApplication>
#include <QFile>
#include <QMap>
#include <QSaveFile>

namespace {

QMap<int, quint64> readRecord(const QString& installationFolder)
{
    QMap<int, quint64> releases;
    QFile file(releaseRecordPath(installationFolder));
    if (!file.open(QIODevice::ReadOnly))
        return releases;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        bool yearOk = false, releaseOk = false;
        const int year = fields.size() == 2 ? fields.at(0).toInt(&yearOk) : 0;
        const quint64 release = fields.size() == 2 ? fields.at(1).toULongLong(&releaseOk) : 0;
        if (yearOk && releaseOk)
            releases.insert(year, release);
    }
    return releases;
}

} // namespace

QString releaseRecordPath(const QString& installationFolder)
{
    return installationFolder + QStringLiteral("releaseinfo.dat");
}

quint64 installedRelease(const QString& installationFolder, int year)
{
    return readRecord(installationFolder).value(year, 0);
}

bool recordInstalledRelease(const QString& installationFolder, int year, quint64 release, QString& logText)
{
    QMap<int, quint64> releases = readRecord(installationFolder);
    releases.insert(year, release);
    QByteArray bytes;
    for (auto it = releases.cbegin(); it != releases.cend(); ++it)
        bytes += QByteArray::number(it.key()) + ' ' + QByteArray::number(it.value()) + '\n';
    // A temporary file renamed over the old one: an interrupted run leaves the previous record.
    QSaveFile file(releaseRecordPath(installationFolder));
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    appendLogLine(logText, LogLine::Error, SearchTexts::tr("Fehler beim Schreiben der Datei:"),
                  file.fileName(), file.errorString());
    return false;
}
