#include "check/deltastaging.h"

#include "core/regularfile.h"
#include "core/sha256.h"
#include "packages/delta.h"
#include "transfer/fetchqueue.h"

#include <QDebug>
#include <QFile>

namespace {
// The installed body, only if it still has the hash the search read.
bool readInstalledBody(const QString& fullPath, const QString& hash, QByteArray* body)
{
    QFile file;
    QString errorText;
    if (openRegularFile(file, fullPath, &errorText) != RegularFileStatus::Opened) {
        qDebug() << "delta not used:" << fullPath << errorText;
        return false;
    }
    *body = file.read(file.size());
    if (file.error() != QFileDevice::NoError || sha256Hex(*body) != hash) {
        qDebug() << "delta not used:" << fullPath << "changed since it was read";
        return false;
    }
    return true;
}

bool rebuildBody(const DeltaSource& source, const FetchResult& fetched, const EntryTarget& target, QByteArray* body)
{
    const QString name = usableDeltaName(source, target.entry.sha256);
    if (!fetched.ok) {
        qDebug() << "delta not used:" << name << fetched.errorText;
        return false;
    }
    QByteArray installed;
    if (!readInstalledBody(target.fullPath, source.installedHash, &installed))
        return false;
    QString error;
    if (!applyDelta(installed, fetched.body, target.entry.size, body, &error)) {
        qDebug() << "delta not used:" << name << error;
        return false;
    }
    if (sha256Hex(*body) != target.entry.sha256) {
        qDebug() << "delta not used:" << name << "the rebuilt body does not have the catalogue hash";
        return false;
    }
    qDebug() << "delta used:" << name << fetched.body.size() << "bytes fetched in place of a payload for"
             << target.entry.size << "bytes";
    return true;
}
}

qint64 usableDeltaSize(const DeltaSource& source, qint64 maxSize)
{
    if (source.installedHash.isEmpty())
        return -1;
    for (const CatalogueDelta& delta : source.deltas) {
        if (delta.from != source.installedHash)
            continue;
        const qint64 size = delta.size;
        if (size < 0 || size > maxSize) {
            qDebug() << "delta not used: the one from" << source.installedHash << "is listed with" << size
                     << "bytes, more than the full payload may have";
            return -1;
        }
        return size;
    }
    return -1;
}

QString usableDeltaName(const DeltaSource& source, const QString& sha)
{
    return deltaPayloadName(sha, source.installedHash);
}

bool stageFetchedDelta(UpdaterState& state, SearchRun& run, const DeltaSource& source, const FetchResult& fetched,
                       const EntryTarget& target)
{
    QByteArray body;
    if (!rebuildBody(source, fetched, target, &body))
        return false;
    qint64 offset = 0;
    QString writeError;
    // A staging file that cannot be written fails the full payload the same way; it reports it.
    if (!appendBody(state.stagingFile, body, &offset, &writeError)) {
        qDebug() << "delta not used:" << target.fullPath << writeError;
        return false;
    }
    addRecord(state.stagedFileMap, target.entry.sha256,
              StagedFile{offset, body.size(), target.entry.componentIndex, target.entry.index, true});
    run.totalBytes += body.size();
    return true;
}
