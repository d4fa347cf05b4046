/*
 * Keeps staged bodies back to back in one temporary file, and the records that find them again by
 * offset and length. A body goes in through appendBody or StagedBodyWriter, its record through
 * addRecord, and readBody or StagedBodyReader brings it back. They share one file and its
 * position, so each access seeks first.
 */
#include "flow/stagedfiles.h"

#include "flow/stagingfile.h"

#include <QFile>

bool openStagingFileOnce(StagingFile& stagingFile, QString* errorText)
{
    if (stagingFile)
        return true;
    QString openError;
    QFile* created = openStagingFile(&openError);
    if (!created) {
        if (errorText)
            *errorText = openError;
        return false;
    }
    stagingFile = StagingFile(created);
    return true;
}

namespace {
// Writes bytes at a position; a write that falls short part way leaves no error behind, so the
// rest is written again, which fails at once and keeps the system's reason (a full disk, a size
// limit).
bool writeAt(QFile& file, qint64 position, const char* data, qint64 size, QString* errorText)
{
    // A failed seek counts as -1, which skips the second try below. If 60 of 100 bytes went out,
    // that try writes the other 40 at position + 60; the result is false either way.
    const qint64 written = file.seek(position) ? file.write(data, size) : -1;
    if (written == size)
        return true;
    if (file.error() == QFileDevice::NoError && written >= 0 && file.seek(position + written))
        file.write(data + written, size - written);
    if (errorText)
        *errorText = file.errorString();
    return false;
}
}

bool appendBody(StagingFile& stagingFile, const QByteArray& body, qint64* offset, QString* errorText)
{
    if (!openStagingFileOnce(stagingFile, errorText))
        return false;
    const qint64 end = stagingFile->size();
    *offset = end;
    // An empty body still creates the file and gets a valid offset.
    if (body.isEmpty())
        return true;
    return writeAt(*stagingFile, end, body.constData(), body.size(), errorText);
}

StagedBodyWriter::StagedBodyWriter(const StagingFile& stagingFile, qint64 offset, const QString& openError)
    : stagingFile(stagingFile)
    , start(offset)
    , errorText(stagingFile ? QString() : openError)
{
    // ok() goes by the text alone, so a missing file must never leave it empty.
    if (!stagingFile && errorText.isEmpty())
        errorText = QStringLiteral("no staging file");
}

void StagedBodyWriter::restart()
{
    // Only the count goes back: the new bytes overwrite the old from start, and an earlier error
    // stays.
    done = 0;
}

void StagedBodyWriter::write(const char* data, qint64 size)
{
    if (!ok() || size <= 0)
        return;
    if (writeAt(*stagingFile, start + done, data, size, &errorText))
        done += size;
    else if (errorText.isEmpty())
        errorText = QStringLiteral("write failed");
}

void StagedFileMap::prepareChange()
{
    // While the nodes are this map's alone the index is right; only the first change after a copy
    // pays for the walk below.
    if (Records::isDetached())
        return;
    // Shared with a copy: this side gets nodes of its own, so the index must point to them.
    Records::detach();
    index.clear();
    // Among records of one identity the latest added comes first in its key, and is the one found.
    for (auto it = Records::begin(); it != Records::end(); ++it) {
        const Identity identity{it.key(), it->componentIndex, it->fileIndex};
        if (!index.contains(identity))
            index.insert(identity, it);
    }
}

void StagedFileMap::add(const QString& key, const StagedFile& record)
{
    prepareChange();
    // A second record of the same identity replaces the first in the index, but both stay in the
    // map.
    index.insert(Identity{key, record.componentIndex, record.fileIndex}, Records::insert(key, record));
}

StagedFile* StagedFileMap::find(const QString& key, qint32 componentIndex, qint32 fileIndex)
{
    // Even a lookup detaches, because the caller may change the record through the pointer; with
    // shared nodes that would change the copy too.
    prepareChange();
    const auto found = index.constFind(Identity{key, componentIndex, fileIndex});
    return found == index.cend() ? nullptr : &found.value().value();
}

void StagedFileMap::clearNeeded()
{
    prepareChange();
    // Walks the records, not the index, which lacks the older duplicates of an identity.
    for (auto it = Records::begin(); it != Records::end(); ++it)
        it->needed = false;
}

void addRecord(StagedFileMap& map, const QString& key, const StagedFile& record)
{
    map.add(key, record);
}

StagedFile* findRecord(StagedFileMap& map, const QString& key, qint32 componentIndex, qint32 fileIndex)
{
    return map.find(key, componentIndex, fileIndex);
}

bool setNeeded(StagedFileMap& map, const QString& key, qint32 componentIndex, qint32 fileIndex, bool needed)
{
    StagedFile* record = findRecord(map, key, componentIndex, fileIndex);
    if (!record)
        return false;
    record->needed = needed;
    return true;
}

void clearAllNeeded(StagedFileMap& map)
{
    map.clearNeeded();
}

QByteArray readBody(const StagingFile& stagingFile, const StagedFile& record)
{
    if (record.length <= 0)
        return QByteArray();
    if (!stagingFile || !stagingFile->seek(record.offset))
        return QByteArray();
    return stagingFile->read(record.length);
}

StagedBodyReader::StagedBodyReader(const StagingFile& stagingFile, const StagedFile& record)
    : stagingFile(stagingFile), record(record), ended(!stagingFile || record.length <= 0)
{
}

qint64 StagedBodyReader::read(char* data, qint64 capacity)
{
    // A body of 10 bytes read with capacity 4 comes as 4, 4 and 2, then 0.
    const qint64 wanted = qMin(capacity, record.length - done);
    if (ended || wanted <= 0 || !stagingFile->seek(record.offset + done))
        return 0;
    const qint64 got = stagingFile->read(data, wanted);
    if (got <= 0) {
        ended = true; // the file ends early or cannot be read
        return 0;
    }
    done += got;
    return got;
}

int countNeeded(const StagedFileMap& map)
{
    int count = 0;
    for (const StagedFile& record : map)
        count += record.needed ? 1 : 0;
    return count;
}
