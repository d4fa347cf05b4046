/*
 * Recognises a release that was taken back. A catalogue is reduced to a SHA-256 fingerprint, kept
 * with its year and release number in a small text record in the undo store. isHeldAsUndone()
 * reads that record back and compares the fingerprint first, then the release numbers; without a
 * readable, well-formed record nothing is held.
 */
#include "flow/undonerelease.h"

#include "flow/releaserecord.h"
#include "core/regularfile.h"
#include "core/sha256.h"

#include <QList>

namespace {

constexpr char recordMagic[] = "KVUNDONE 1";

void addText(Sha256& hash, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // The length prefix keeps field borders in the hash: "ab", "c" gives "2:ab1:c", but "a", "bc"
    // gives "1:a2:bc".
    hash.addData(QByteArray::number(bytes.size()) + ':' + bytes);
}

void addTime(Sha256& hash, const QDateTime& time)
{
    // An invalid time is hashed as empty text, distinct from the epoch's "0".
    addText(hash, time.isValid() ? QString::number(time.toMSecsSinceEpoch()) : QString());
}

} // namespace

QString undoStoreFolderName()
{
    return QStringLiteral("kv_undo.kvnew");
}

QByteArray catalogueFingerprint(const Catalogue& catalogue, int year)
{
    // Order and choice of fields are part of the stored format: after a change here, records
    // already written no longer match by fingerprint.
    Sha256 hash;
    addText(hash, QString::number(year));
    addText(hash, catalogue.version());
    for (const CatalogueComponent& component : catalogue.components()) {
        addText(hash, component.name);
        addText(hash, component.version);
        addText(hash, component.type);
        addText(hash, QStringLiteral("%1 %2 %3").arg(component.subtype).arg(int(component.bit64)).arg(int(component.beta)));
        // What a file is: its body and modification time. Creation and access times, and a
        // folder's times, are whatever the build machine's disk says, and move with every build.
        for (const CatalogueEntry& entry : component.entries) {
            addText(hash, entry.targetPath);
            addText(hash, entry.isFolder() ? QStringLiteral("folder") : entry.sha256);
            if (!entry.isFolder())
                addTime(hash, entry.times.modified);
        }
    }
    return hash.result();
}

QString undoneRecordPath(const QString& installationFolder)
{
    return installationFolder + undoStoreFolderName() + QStringLiteral("/undone");
}

QByteArray undoneRecordBytes(const UndoneRelease& undone)
{
    return QByteArray(recordMagic) + "\nyear " + QByteArray::number(undone.year) + "\nrelease "
        + QByteArray::number(undone.release) + "\ncatalogue " + undone.fingerprint.toHex() + '\n';
}

bool readUndoneRecord(const QString& installationFolder, UndoneRelease* undone)
{
    if (installationFolder.isEmpty())
        return false;
    constexpr qint64 maxRecordSize = 4096;
    QByteArray bytes;
    // Asking for one byte over the limit lets an oversized file show itself instead of passing as
    // a cut-off record.
    if (readRegularFile(undoneRecordPath(installationFolder), maxRecordSize + 1, &bytes) != RegularFileStatus::Opened
        || bytes.size() > maxRecordSize)
        return false;
    const QList<QByteArray> lines = bytes.split('\n');
    // Four lines, each ended by a newline, split into five pieces, the last one empty.
    if (lines.size() != 5 || lines.at(0) != recordMagic || !lines.at(4).isEmpty())
        return false;
    bool yearOk = false;
    bool releaseOk = false;
    UndoneRelease read;
    read.year = lines.at(1).startsWith("year ") ? lines.at(1).mid(5).toInt(&yearOk) : 0;
    read.release = lines.at(2).startsWith("release ") ? lines.at(2).mid(8).toULongLong(&releaseOk) : 0;
    read.fingerprint = lines.at(3).startsWith("catalogue ") ? QByteArray::fromHex(lines.at(3).mid(10)) : QByteArray();
    // A missing prefix leaves its flag false. fromHex() skips invalid characters, so the length
    // check catches a damaged fingerprint.
    if (!yearOk || !releaseOk || read.fingerprint.size() != 32)
        return false;
    *undone = read;
    return true;
}

bool isHeldAsUndone(const QString& installationFolder, const Catalogue& catalogue, int year, quint64 offeredRelease,
                    QString* releaseName)
{
    UndoneRelease undone;
    if (!readUndoneRecord(installationFolder, &undone))
        return false;
    bool held = catalogueFingerprint(catalogue, year) == undone.fingerprint;
    // With 12 undone and 10 recorded, offers 11 and 12 are held, while 10 and 13 are not. Zero
    // means unsigned and has no order.
    if (!held && offeredRelease != 0 && undone.release != 0)
        held = offeredRelease <= undone.release && offeredRelease > recordedRelease(installationFolder, year);
    if (held && releaseName)
        *releaseName = undone.release != 0 ? QString::number(undone.release) : catalogue.version();
    return held;
}
