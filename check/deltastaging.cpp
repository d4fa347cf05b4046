#include "check/deltastaging.h"

#include "check/searchtexts.h"
#include "check/serverfetch.h"
#include "core/sha256.h"
#include "packages/delta.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QJsonObject>

namespace {
qint64 listedDeltaSize(const QJsonArray& deltas, const QString& from)
{
    for (const QJsonValue& value : deltas) {
        const QJsonObject delta = value.toObject();
        if (delta.value(QLatin1String("from")).toString() == from)
            return qint64(delta.value(QLatin1String("size")).toDouble(-1));
    }
    return -1;
}

// The installed body, only if it still has the hash the search read.
bool readInstalledBody(const QString& fullPath, const QString& hash, QByteArray* body)
{
    QFile file(fullPath);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug() << "delta not used:" << fullPath << file.errorString();
        return false;
    }
    *body = file.readAll();
    if (file.error() != QFileDevice::NoError || sha256Hex(*body) != hash) {
        qDebug() << "delta not used:" << fullPath << "changed since it was read";
        return false;
    }
    return true;
}

bool rebuildBody(const UpdaterState& state, UpdateUi& ui, const DeltaSource& source, const QString& sha,
                 const QString& fullPath, QByteArray* body)
{
    const QString name = deltaPayloadName(sha, source.installedHash);
    // The catalogue lists the delta's size: nothing larger is taken.
    const ServerFile fetched = fetchServerFile(state, ui, SearchTexts::tr("Lade Datei..."), name,
                                               listedDeltaSize(source.deltas, source.installedHash));
    if (!fetched.ok) {
        qDebug() << "delta not used:" << name << fetched.errorText;
        return false;
    }
    QByteArray installed;
    if (!readInstalledBody(fullPath, source.installedHash, &installed))
        return false;
    QString error;
    if (!applyDelta(installed, fetched.body, source.bodySize, body, &error)) {
        qDebug() << "delta not used:" << name << error;
        return false;
    }
    if (sha256Hex(*body) != sha) {
        qDebug() << "delta not used:" << name << "the rebuilt body does not have the catalogue hash";
        return false;
    }
    qDebug() << "delta used:" << name << fetched.body.size() << "bytes fetched in place of a payload for"
             << source.bodySize << "bytes";
    return true;
}
}

bool stageFromDelta(UpdaterState& state, UpdateUi& ui, SearchRun& run, const DeltaSource& source, const QString& sha,
                    const QString& fullPath, int componentIndex, int fileIndex)
{
    if (source.installedHash.isEmpty() || listedDeltaSize(source.deltas, source.installedHash) < 0)
        return false;
    QByteArray body;
    if (!rebuildBody(state, ui, source, sha, fullPath, &body))
        return false;
    qint64 offset = 0;
    QString writeError;
    // A staging file that cannot be written fails the full payload the same way; it reports it.
    if (!appendBody(state.stagingFile, body, &offset, &writeError)) {
        qDebug() << "delta not used:" << fullPath << writeError;
        return false;
    }
    addRecord(state.stagedFileMap, sha, StagedFile{offset, body.size(), componentIndex, fileIndex, true});
    run.totalBytes += body.size();
    return true;
}
