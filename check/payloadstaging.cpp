#include "check/payloadstaging.h"

#include "check/searchtexts.h"
#include "check/serverfetch.h"
#include "core/logline.h"
#include "core/sha256.h"
#include "packages/compression.h"

#include <QCoreApplication>
#include <QJsonObject>

namespace {
// The body size the catalogue gives the file entry; it bounds the download and the unpacking.
qint64 catalogueSize(const UpdaterState& state, int componentIndex, int fileIndex)
{
    const QJsonObject component = state.components.at(componentIndex).toObject();
    const QJsonObject entry = component.value(QLatin1String("data")).toArray().at(fileIndex).toObject();
    return qint64(entry.value(QLatin1String("size")).toDouble(0));
}
}

bool stagePayload(UpdaterState& state, UpdateUi& ui, SearchRun& run, const QString& sha, const QString& targetPath,
                  const QString& fullPath, int componentIndex, int fileIndex)
{
    const qint64 size = catalogueSize(state, componentIndex, fileIndex);
    const ServerFile fetched = fetchServerFile(state, ui, SearchTexts::tr("Lade Datei..."), sha + QLatin1String(".bin"),
                                               maxCompressedSize(size));
    if (!fetched.ok) {
        appendLogLine(run.logText, LogLine::Error, SearchTexts::tr("Fehler beim Laden der Datei:"), targetPath, fetched.errorText);
        if (state.offlineLoaded) {
            appendLogLine(run.logText, LogLine::Error,
                          SearchTexts::tr("Die Datei '%1' (%2,%3) befindet sich nicht im Offline-Update.")
                              .arg(targetPath.toHtmlEscaped(), QString::number(componentIndex),
                                   QString::number(fileIndex)));
        }
        return false;
    }

    const QByteArray body = decompressBuffer(fetched.body, size);
    const QString hash = sha256Hex(body);
    if (hash != sha) {
        appendLogLine(run.logText, LogLine::Error, SearchTexts::tr("Falscher Hash-Wert der Serverdaten:"), hash);
        return false;
    }

    qint64 offset = 0;
    QString writeError;
    if (!appendBody(state.stagingFile, body, &offset, &writeError)) {
        appendLogLine(run.logText, LogLine::Error, SearchTexts::tr("Fehler beim Schreiben der temporären Datei:"), fullPath, writeError);
        return false;
    }
    addRecord(state.stagedFileMap, sha, StagedFile{offset, body.size(), componentIndex, fileIndex, true});
    run.totalBytes += body.size();
    return true;
}
