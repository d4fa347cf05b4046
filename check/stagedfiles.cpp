#include "stagedfiles.h"

#include "stagingfile.h"

#include <QFile>

bool appendBody(StagingFile& stagingFile, const QByteArray& body, qint64* offset, QString* errorText)
{
    if (!stagingFile) {
        QString openError;
        QFile* created = openStagingFile(&openError);
        if (!created) {
            if (errorText)
                *errorText = openError;
            return false;
        }
        stagingFile = StagingFile(created);
    }
    const qint64 end = stagingFile->size();
    *offset = end;
    if (body.isEmpty())
        return true;
    if (!stagingFile->seek(end) || stagingFile->write(body) != body.size()) {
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
