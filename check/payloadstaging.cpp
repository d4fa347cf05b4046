#include "payloadstaging.h"

#include "compression.h"
#include "downloader.h"
#include "logline.h"
#include "sha256.h"

#include <QCoreApplication>
#include <QTemporaryFile>

namespace {
QString tr(const char* text)
{
    return QCoreApplication::translate("MainWindow", text);
}

struct Fetched {
    bool ok = false;
    QByteArray body;
    QString errorText;
};

Fetched fetchPayload(const UpdaterState& state, const QString& sha)
{
    DownloadSettings settings(nullptr, QString(), QStringLiteral("Downloading..."),
                              QStringLiteral("Brenlow-Agent"), 60000, {});
    QString baseUrl;
    setupServerDownload(state.window, state.serverHost, state.catalogueYear, settings, tr("Lade Datei..."),
                        sha + QLatin1String(".bin"), baseUrl);
    CDownloader downloader(nullptr);
    Fetched result;
    result.ok = downloader.download(settings);
    result.body = downloader.body;
    result.errorText = downloader.errorString;
    return result;
}
}

bool stagePayload(UpdaterState& state, SearchRun& run, const QString& sha, const QString& targetPath,
                  const QString& fullPath, int componentIndex, int fileIndex)
{
    const Fetched fetched = fetchPayload(state, sha);
    if (!fetched.ok) {
        appendLogLine(run.logText, true, tr("Fehler beim Laden der Datei:"), targetPath, fetched.errorText);
        if (state.offlineLoaded) {
            appendLogLine(run.logText, true,
                          tr("Die Datei '%1' (%2,%3) befindet sich nicht im Offline-Update.")
                              .arg(targetPath.toHtmlEscaped())
                              .arg(componentIndex)
                              .arg(fileIndex));
        }
        return false;
    }

    const QByteArray body = decompressBuffer(fetched.body);
    const QString hash = sha256Hex(body);
    if (hash != sha) {
        appendLogLine(run.logText, true, tr("Falscher Hash-Wert der Serverdaten:"), hash);
        return false;
    }

    qint64 offset = 0;
    QString writeError;
    if (!appendBody(state.stagingFile, body, &offset, &writeError)) {
        appendLogLine(run.logText, true, tr("Fehler beim Schreiben der temporären Datei:"), fullPath, writeError);
        return false;
    }
    addRecord(state.stagedFileMap, sha, StagedFile{offset, body.size(), componentIndex, fileIndex, true});
    run.totalBytes += body.size();
    return true;
}
