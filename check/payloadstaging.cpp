#include "check/payloadstaging.h"

#include "check/searchtexts.h"
#include "core/logline.h"
#include "core/sha256.h"
#include "packages/compression.h"
#include "transfer/fetchqueue.h"

#include <QCoreApplication>
#include <QJsonObject>

namespace {
// The body size the catalogue gives the file entry; it bounds the download and the unpacking.
qint64 catalogueSize(const UpdaterState& state, const EntryTarget& target)
{
    const QJsonObject component = state.components.at(target.componentIndex).toObject();
    const QJsonObject entry = component.value(QLatin1String("data")).toArray().at(target.fileIndex).toObject();
    return qint64(entry.value(QLatin1String("size")).toDouble(0));
}
}

QString payloadName(const QString& sha)
{
    return sha + QLatin1String(".bin");
}

qint64 payloadLimit(const UpdaterState& state, const EntryTarget& target)
{
    return maxCompressedSize(catalogueSize(state, target));
}

bool stageFetchedPayload(UpdaterState& state, SearchRun& run, const FetchResult& fetched, const EntryTarget& target)
{
    if (!fetched.ok) {
        appendLogLine(run.logText, LogLine::Error, SearchTexts::tr("Fehler beim Laden der Datei:"), target.targetPath,
                      fetched.errorText);
        if (state.offlineLoaded) {
            appendLogLine(run.logText, LogLine::Error,
                          SearchTexts::tr("Die Datei '%1' (%2,%3) befindet sich nicht im Offline-Update.")
                              .arg(target.targetPath.toHtmlEscaped(), QString::number(target.componentIndex),
                                   QString::number(target.fileIndex)));
        }
        return false;
    }

    const QByteArray body = decompressBuffer(fetched.body, catalogueSize(state, target));
    const QString hash = sha256Hex(body);
    if (hash != target.sha) {
        appendLogLine(run.logText, LogLine::Error, SearchTexts::tr("Falscher Hash-Wert der Serverdaten:"), hash);
        return false;
    }

    qint64 offset = 0;
    QString writeError;
    if (!appendBody(state.stagingFile, body, &offset, &writeError)) {
        appendLogLine(run.logText, LogLine::Error, SearchTexts::tr("Fehler beim Schreiben der temporären Datei:"),
                      target.fullPath, writeError);
        return false;
    }
    addRecord(state.stagedFileMap, target.sha,
              StagedFile{offset, body.size(), target.componentIndex, target.fileIndex, true});
    run.totalBytes += body.size();
    return true;
}
