#include "packages/offlinearchive.h"

#include "packages/catalogue.h"
#include "packages/compression.h"

#include <QDir>
#include <QFileInfo>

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
    stream.resetStatus();
    count = 0;
    stream << archiveSignature() << catalogueYear;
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
    const qint64 end = file.pos();
    ++count;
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
    ok = ok && file.error() == QFileDevice::NoError;
    stream.setDevice(nullptr);
    return ok;
}

bool OfflineArchiveWriter::statusOk() const
{
    return stream.status() == QDataStream::Ok;
}

namespace {

// Skips one byte array without holding it: used for records after the handler stopped.
void skipByteArray(QDataStream& in)
{
    quint32 length = 0;
    in >> length;
    if (in.status() != QDataStream::Ok || length == 0xffffffffu)
        return;
    QIODevice* device = in.device();
    if (length > quint32(std::numeric_limits<int>::max())
        || qint64(length) > device->size() - device->pos()) {
        in.setStatus(QDataStream::ReadPastEnd);
        return;
    }
    in.skipRawData(int(length));
}

} // namespace

ArchiveReadResult readOfflineArchive(const QString& path, const ArchiveRecordHandler& handler)
{
    ArchiveReadResult result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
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

    // Stops at the first stream error: a damaged count must not drive the loop on.
    for (qint32 i = 0; i < result.recordCount && in.status() == QDataStream::Ok; ++i) {
        QString hash;
        qint32 componentIndex = 0;
        qint32 entryIndex = 0;
        in >> hash >> componentIndex >> entryIndex;
        if (result.stoppedByHandler) {
            skipByteArray(in);
            continue;
        }
        QByteArray payload;
        in >> payload;
        if (in.status() != QDataStream::Ok)
            break;
        const QByteArray body = decompressBuffer(payload);
        payload.clear();
        ++result.recordsDelivered;
        if (handler && !handler(hash, componentIndex, entryIndex, body))
            result.stoppedByHandler = true;
    }
    result.streamError = in.status() != QDataStream::Ok;

    QByteArray compressedCatalogue;
    in >> compressedCatalogue;
    result.catalogue = decodeArchiveCatalogue(compressedCatalogue);
    return result;
}
