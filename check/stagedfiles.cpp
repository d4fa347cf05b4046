#include "stagedfiles.h"

#include <QDebug>
#include <QDir>
#include <QTemporaryFile>

namespace {
// Unbuffered, so that a write that falls short is seen by the append that made it, and no
// unwritten rest stays behind in a buffer to fail the reads of earlier bodies.
class UnbufferedTemporaryFile : public QTemporaryFile
{
public:
    using QTemporaryFile::QTemporaryFile;
    bool openForStaging() { return open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
};
}

bool appendBody(StagingFile& stagingFile, const QByteArray& body, qint64* offset, QString* errorText)
{
    if (!stagingFile) {
        auto* created = new UnbufferedTemporaryFile(QDir::tempPath() + QLatin1String("/kv_updater_2_XXXXXX.tmp"));
        StagingFile file(created);
        if (!created->openForStaging()) {
            if (errorText)
                *errorText = file->errorString();
            return false;
        }
        qDebug() << "staging file" << file->fileName();
        stagingFile = file;
    }
    const qint64 end = stagingFile->size();
    *offset = end;
    if (body.isEmpty())
        return true;
    if (!stagingFile->seek(end) || stagingFile->write(body) != body.size()) {
        // A write that falls short part way leaves no error behind; writing the rest again
        // fails at once and keeps the system's reason (a full disk, a size limit).
        const qint64 written = stagingFile->size() - end;
        if (stagingFile->error() == QFileDevice::NoError && written >= 0 && written < body.size()
            && stagingFile->seek(end + written))
            stagingFile->write(body.constData() + written, body.size() - written);
        if (errorText)
            *errorText = stagingFile->errorString();
        return false;
    }
    return true;
}

void addRecord(StagedFileMap& map, const QString& key, const StagedFile& record)
{
    map.insert(key, record);
}

StagedFile* findRecord(StagedFileMap& map, const QString& key, qint32 componentIndex, qint32 fileIndex)
{
    for (auto it = map.find(key); it != map.end() && it.key() == key; ++it) {
        if (it->componentIndex == componentIndex && it->fileIndex == fileIndex)
            return &it.value();
    }
    return nullptr;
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
    for (auto it = map.begin(); it != map.end(); ++it)
        it->needed = false;
}

QByteArray readBody(const StagingFile& stagingFile, const StagedFile& record)
{
    if (record.length <= 0)
        return QByteArray();
    if (!stagingFile || !stagingFile->seek(record.offset))
        return QByteArray();
    return stagingFile->read(record.length);
}

int countNeeded(const StagedFileMap& map)
{
    int count = 0;
    for (const StagedFile& record : map)
        count += record.needed ? 1 : 0;
    return count;
}
