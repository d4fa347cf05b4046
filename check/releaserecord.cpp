/*
 * Reads and composes the small text record of installed releases, one "year number" line per
 * catalogue year. Both the lookup and the composing go through readRecord, and nothing here writes
 * to disk: releaseRecordWith only returns the new content.
 */
#include "check/releaserecord.h"

#include <QFile>
#include <QMap>

namespace {

QMap<int, quint64> readRecord(const QString& installationFolder)
{
    QMap<int, quint64> releases;
    QFile file(releaseRecordPath(installationFolder));
    if (!file.open(QIODevice::ReadOnly))
        return releases;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Exactly two fields count, so the empty piece after the last line break and malformed
        // lines are skipped. For a repeated year the last line wins.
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
    // Joined without a separator, so the folder has to end with one.
    return installationFolder + QStringLiteral("releaseinfo.dat");
}

quint64 installedRelease(const QString& installationFolder, int year)
{
    return readRecord(installationFolder).value(year, 0);
}

QByteArray releaseRecordWith(const QString& installationFolder, int year, quint64 release)
{
    QMap<int, quint64> releases = readRecord(installationFolder);
    // Replaces the year's number even by a lower one. "2023 7" and "2024 9" with 2024 and 12
    // become "2023 7" and "2024 12", sorted by year.
    releases.insert(year, release);
    QByteArray bytes;
    for (auto it = releases.cbegin(); it != releases.cend(); ++it)
        bytes += QByteArray::number(it.key()) + ' ' + QByteArray::number(it.value()) + '\n';
    return bytes;
}
