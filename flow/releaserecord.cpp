/*
 * Reads and composes the small text record of installed releases, one line with year and number
 * per catalogue year. The lookups go through readRecord, which parses the file afresh on each
 * call, so nothing is cached and a missing or unreadable file counts as no entries. Nothing is
 * written here: releaseRecordWith and releaseRecordText return bytes for the caller to store.
 */
#include "flow/releaserecord.h"

#include "core/regularfile.h"

#include <QFile>
#include <QMap>

namespace {

constexpr int maxRecordSize = 64 * 1024;

QMap<int, quint64> readRecord(const QString& installationFolder)
{
    QMap<int, quint64> releases;
    // One line per year is a few hundred bytes at most; a larger file is no record of ours.
    QByteArray bytes;
    // Asking for one byte over the limit makes an oversized file show itself: 65536 bytes are
    // accepted, 65537 are not.
    if (readRegularFile(releaseRecordPath(installationFolder), maxRecordSize + 1, &bytes) != RegularFileStatus::Opened
        || bytes.size() > maxRecordSize)
        return releases;
    for (const QByteArray& line : bytes.split('\n')) {
        // Exactly one space must separate the numbers; a doubled one gives three fields and the
        // line is skipped. Of two lines for one year the later wins.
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

quint64 highestInstalledRelease(const QString& installationFolder)
{
    quint64 highest = 0;
    for (const quint64 release : readRecord(installationFolder))
        highest = qMax(highest, release);
    return highest;
}

quint64 recordedRelease(const QString& installationFolder, int year)
{
    return readRecord(installationFolder).value(year, 0);
}

QByteArray releaseRecordWith(const QString& installationFolder, int year, quint64 release)
{
    QMap<int, quint64> releases = readRecord(installationFolder);
    // Replaces the year's number even when the new one is lower. Lines that readRecord skipped are
    // not carried over.
    releases.insert(year, release);
    return releaseRecordText(releases);
}

QMap<int, quint64> recordedReleases(const QString& installationFolder)
{
    return readRecord(installationFolder);
}

QByteArray releaseRecordText(const QMap<int, quint64>& releases)
{
    QByteArray bytes;
    for (auto it = releases.cbegin(); it != releases.cend(); ++it)
        bytes += QByteArray::number(it.key()) + ' ' + QByteArray::number(it.value()) + '\n';
    return bytes;
}
