#pragma once
#include <QByteArray>
#include <QHash>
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
// Read like the multi-map it is; records change only through the functions below, which keep an
// index by identity (key, component, entry): a search looks up every entry, and many entries may
// share one key (empty files, folders), so walking a key's records would make it quadratic.
class StagedFileMap : private QMultiMap<QString, StagedFile>
{
    using Records = QMultiMap<QString, StagedFile>;

public:
    using Records::const_iterator;
    using Records::ConstIterator;
    using Records::cbegin;
    using Records::cend;
    using Records::constBegin;
    using Records::constEnd;
    using Records::constFind;
    using Records::contains;
    using Records::count;
    using Records::isEmpty;
    using Records::keys;
    using Records::size;
    using Records::uniqueKeys;
    using Records::value;
    using Records::values;
    const_iterator begin() const { return cbegin(); }
    const_iterator end() const { return cend(); }

    void add(const QString& key, const StagedFile& record);
    StagedFile* find(const QString& key, qint32 componentIndex, qint32 fileIndex);
    void clearNeeded();

private:
    struct Identity {
        QString key;
        qint32 componentIndex;
        qint32 fileIndex;
        bool operator==(const Identity& other) const
        {
            return componentIndex == other.componentIndex && fileIndex == other.fileIndex && key == other.key;
        }
    };
    friend uint qHash(const Identity& identity, uint seed)
    {
        return qHash(identity.key, seed) ^ qHash(identity.componentIndex, seed * 31u + 1u)
            ^ qHash(identity.fileIndex, seed * 131u + 7u);
    }
    void prepareChange();

    // Iterators into this map's own nodes; a copy shares the nodes until one side changes.
    QHash<Identity, Records::iterator> index;
};
// The bodies back to back in one private temporary file (see stagingfile.h), removed with its
// last owner or with the process, however that ends.
using StagingFile = QSharedPointer<QFile>;

// Creates the staging file on first use; false with errorText when the system refuses.
bool openStagingFileOnce(StagingFile& stagingFile, QString* errorText = nullptr);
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

// Reads a record's bytes back piece by piece, so that a body of any size takes the memory of one
// piece. As with readBody, a short read ends the body early and the caller's hash check catches
// it. The staging file's position is its own between two pieces: an append seeks to the end anyway.
class StagedBodyReader
{
public:
    StagedBodyReader(const StagingFile& stagingFile, const StagedFile& record);
    // Up to capacity bytes of the body into data; 0 once the body (or what the file has of it) is read.
    qint64 read(char* data, qint64 capacity);
    qint64 bytesRead() const { return done; }

private:
    const StagingFile stagingFile;
    const StagedFile record;
    qint64 done = 0;
    bool ended = false;
};

// Writes one body into its place in the staging file piece by piece as it arrives, so that a body
// of any size takes the memory of one piece. The place is the caller's to choose (bodies arriving
// side by side each have their own); nothing is recorded here: the caller adds the record once the
// body has proved whole and right, and a body that did not leaves bytes that no record reaches.
class StagedBodyWriter
{
public:
    // stagingFile null: writing fails with openError (the staging file could not be created).
    StagedBodyWriter(const StagingFile& stagingFile, qint64 offset, const QString& openError = QString());
    // The body comes again from its first byte.
    void restart();
    // After a failed write nothing more is written; the error stays.
    void write(const char* data, qint64 size);
    bool ok() const { return errorText.isEmpty(); }
    QString error() const { return errorText; }
    qint64 offset() const { return start; }
    qint64 written() const { return done; }

private:
    const StagingFile stagingFile;
    const qint64 start;
    qint64 done = 0;
    QString errorText;
};

int countNeeded(const StagedFileMap& map);
