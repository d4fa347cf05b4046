#pragma once
#include <QByteArray>
#include <QMultiMap>
#include <QSharedPointer>
#include <QString>

class QFile;

// One staged body (or folder) of a file entry; identified by key, componentIndex and fileIndex.
struct StagedFile {
    qint64 offset = 0;
    qint64 length = 0;
    qint32 componentIndex = 0;
    qint32 fileIndex = 0;
    bool needed = false;
};

// Keyed by the entry's SHA-256 text; folders have the empty key, so they come first in a walk.
using StagedFileMap = QMultiMap<QString, StagedFile>;
// The bodies back to back in one private temporary file (see stagingfile.h), removed with its
// last owner or with the process, however that ends.
using StagingFile = QSharedPointer<QFile>;

// Appends a body at the end of the staging file (created on first use); offset = size before the write.
bool appendBody(StagingFile& stagingFile, const QByteArray& body, qint64* offset,
                QString* errorText = nullptr);
void addRecord(StagedFileMap& map, const QString& key, const StagedFile& record);
// The record with this identity, or nullptr.
StagedFile* findRecord(StagedFileMap& map, const QString& key, qint32 componentIndex, qint32 fileIndex);
bool setNeeded(StagedFileMap& map, const QString& key, qint32 componentIndex, qint32 fileIndex, bool needed);
void clearAllNeeded(StagedFileMap& map);
// Reads the record's bytes back; a short read gives fewer bytes, which the caller's hash check catches.
QByteArray readBody(const StagingFile& stagingFile, const StagedFile& record);
int countNeeded(const StagedFileMap& map);
