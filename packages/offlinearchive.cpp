/*
 * Stores payloads and their catalogue in one file through a QDataStream, and reads them back. On
 * the writing side open() must come first, then appendRecord() per payload, then finish(), which
 * puts the catalogue last and closes the file. Because the catalogue lies at the end, reading
 * takes two passes. The first notes where each payload lies and skips its bytes until the stream
 * stands at the catalogue; the second seeks back to the noted places, unpacks each payload up to a
 * size limit and hands it to the handler. The stream status carries errors through both sides.
 */
#include "packages/offlinearchive.h"

#include "packages/catalogue.h"
#include "packages/cataloguemodel.h"
#include "packages/compression.h"

#include "core/regularfile.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QVector>

#include <limits>

bool OfflineArchiveWriter::open(const QString& path, qint32 catalogueYear, QString* errorText)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        if (errorText)
            *errorText = QDir::toNativeSeparators(folder);
        return false;
    }
    file.setFileName(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        if (errorText)
            *errorText = file.errorString();
        return false;
    }
    stream.setDevice(&file);
    stream.setVersion(archiveStreamVersion);
    // The stream object can serve several archives in turn; an error status left by an earlier one
    // would make every write here do nothing.
    stream.resetStatus();
    count = 0;
    stream << archiveSignature() << catalogueYear;
    // The signature takes 4 length bytes plus 36 characters of 2 bytes, the year 4 more, so the
    // count lies at offset 80 and the first record begins at 84.
    countPosition = file.pos();
    stream << count;
    if (!statusOk()) {
        if (errorText)
            *errorText = file.errorString();
        return false;
    }
    return true;
}

bool OfflineArchiveWriter::isOpen() const
{
    return file.isOpen();
}

bool OfflineArchiveWriter::appendRecord(const QString& hash, qint32 componentIndex,
                                        qint32 entryIndex, const QByteArray& payload)
{
    if (!isOpen() || !statusOk())
        return false;
    stream << hash << componentIndex << entryIndex << payload;
    // The count is rewritten in place, so the end of the record must be remembered; without the
    // seek back, the next record would overwrite the first one.
    const qint64 end = file.pos();
    ++count;
    // A failed seek is recorded in the stream status, because QDataStream then writes nothing: the
    // count cannot land at a wrong position, and later calls are refused at the top.
    if (!file.seek(countPosition))
        stream.setStatus(QDataStream::WriteFailed);
    stream << count;
    if (!file.seek(end))
        stream.setStatus(QDataStream::WriteFailed);
    return statusOk();
}

bool OfflineArchiveWriter::finish(const QByteArray& compressedCatalogue)
{
    if (!isOpen())
        return false;
    stream << compressedCatalogue;
    bool ok = statusOk() && file.flush();
    file.close();
    // Closing can fail too, so the file's error is looked at after close(). The file is closed
    // even when the flush failed.
    ok = ok && file.error() == QFileDevice::NoError;
    stream.setDevice(nullptr);
    return ok;
}

bool OfflineArchiveWriter::statusOk() const
{
    return stream.status() == QDataStream::Ok;
}

namespace {

// Where one record's payload lies in the file: its length field, then the bytes.
struct RecordPlace {
    QString hash;
    qint32 componentIndex = 0;
    qint32 entryIndex = 0;
    qint64 payloadOffset = 0;
    qint64 payloadLength = 0;
};

// Skips one byte array without holding it; false when the stream fails on it.
bool skipByteArray(QDataStream& in, qint64* length)
{
    quint32 claimed = 0;
    in >> claimed;
    *length = 0;
    if (in.status() != QDataStream::Ok)
        return false;
    // QDataStream marks a null array with this length and writes no bytes after it, so there is
    // nothing to skip and the length stays 0.
    if (claimed == 0xffffffffu)
        return true; // a null array
    QIODevice* device = in.device();
    // skipRawData() takes an int, and a claim beyond the rest of the file is damage: with 100
    // bytes left, a claimed 200 ends in ReadPastEnd before anything is skipped.
    if (claimed > quint32(std::numeric_limits<int>::max())
        || qint64(claimed) > device->size() - device->pos()) {
        in.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    in.skipRawData(int(claimed));
    *length = claimed;
    return in.status() == QDataStream::Ok;
}

// Walks the records without unpacking them, up to the catalogue; stops at the first stream
// error, as a damaged count must not drive the loop on.
QVector<RecordPlace> locateRecords(QDataStream& in, qint32 recordCount)
{
    QVector<RecordPlace> places;
    for (qint32 i = 0; i < recordCount && in.status() == QDataStream::Ok; ++i) {
        RecordPlace place;
        in >> place.hash >> place.componentIndex >> place.entryIndex;
        place.payloadOffset = in.device()->pos();
        if (!skipByteArray(in, &place.payloadLength))
            break;
        // Reached only for a record whose payload was skipped completely, so each place in the
        // list points to bytes within the file. A negative count gives an empty list.
        places.append(place);
    }
    return places;
}

// The 4 added bytes step over the length field: offset 200 with length 50 reads bytes 204 to 253.
QByteArray readPayload(QFile& file, const RecordPlace& place)
{
    if (!file.seek(place.payloadOffset + 4))
        return QByteArray();
    return file.read(place.payloadLength);
}

} // namespace

QHash<QString, qint64> catalogueSizes(const Catalogue& catalogue)
{
    QHash<QString, qint64> sizes;
    for (const CatalogueComponent& component : catalogue.components()) {
        for (const CatalogueEntry& entry : component.entries) {
            // Several entries may share a hash. The largest size wins whatever their order: 10 and
            // 25 give 25. A negative size becomes 0, which keeps -1 free to mean "not named" in
            // readOfflineArchive().
            if (!entry.isFolder())
                sizes.insert(entry.sha256, qMax(entry.size, sizes.value(entry.sha256, 0)));
        }
    }
    return sizes;
}

ArchiveReadResult readOfflineArchive(const QString& path, const ArchiveRecordHandler& handler,
                                     UncataloguedRecords uncatalogued)
{
    QFile file;
    QString errorText;
    if (openRegularFile(file, path, &errorText) != RegularFileStatus::Opened) {
        ArchiveReadResult result;
        result.outcome = ArchiveReadResult::OpenFailed;
        result.errorText = errorText;
        return result;
    }
    return readOfflineArchive(file, handler, uncatalogued);
}

ArchiveReadResult readOfflineArchive(QFile& file, const ArchiveRecordHandler& handler,
                                     UncataloguedRecords uncatalogued)
{
    ArchiveReadResult result;
    if (!file.seek(0)) {
        result.outcome = ArchiveReadResult::OpenFailed;
        result.errorText = file.errorString();
        return result;
    }
    // QDataStream reads texts and byte arrays in bounded steps and fails at the end of the
    // file, so a claimed length never allocates more than the file can supply.
    QDataStream in(&file);
    in.setVersion(archiveStreamVersion);
    QString signature;
    in >> signature;
    if (in.status() != QDataStream::Ok || signature != archiveSignature()) {
        result.outcome = ArchiveReadResult::WrongSignature;
        return result;
    }
    in >> result.catalogueYear >> result.recordCount;

    const QVector<RecordPlace> places = locateRecords(in, result.recordCount);
    // Taken before the catalogue is read, so it speaks for the records alone. After an error the
    // stream does not stand at the catalogue, which is why none is read then.
    result.streamError = in.status() != QDataStream::Ok;
    if (!result.streamError) {
        QByteArray compressedCatalogue;
        in >> compressedCatalogue;
        result.catalogueBinary = decompressBuffer(compressedCatalogue, maxCatalogueBodySize);
        result.catalogue = Catalogue::fromBinary(result.catalogueBinary, &result.catalogueError);
    } else {
        result.catalogue = Catalogue::fromBinary(QByteArray(), &result.catalogueError);
    }

    const bool catalogued = result.catalogue.isLoaded();
    // Without records nothing needs the sizes (a hash table of every entry of a large catalogue).
    if ((!catalogued && uncatalogued == UncataloguedRecords::Skip) || places.isEmpty())
        return result;
    const QHash<QString, qint64> sizes = catalogueSizes(result.catalogue);
    for (const RecordPlace& place : places) {
        const qint64 limit = catalogued ? sizes.value(place.hash, -1) : maxCatalogueBodySize;
        if (limit < 0) {
            ++result.recordsSkipped;
            continue;
        }
        const QByteArray body = decompressBuffer(readPayload(file, place), limit);
        // Counted before the handler answers, so the record it stops at is included: a stop at the
        // second delivered record gives 2.
        ++result.recordsDelivered;
        if (handler && !handler(place.hash, place.componentIndex, place.entryIndex, body)) {
            result.stoppedByHandler = true;
            break;
        }
    }
    return result;
}
