/*
 * Performs one blocking download of a named file from the server folder for the state's year and
 * packs the outcome into a ServerFile.
 */
#include "serverfetch.h"

#include "downloader.h"

ServerFile fetchServerFile(const UpdaterState& state, const QString& caption, const QString& fileName,
                           qint64 maxBodySize)
{
    DownloadSettings settings(nullptr, QString(), QStringLiteral("Downloading..."),
                              QStringLiteral("Brenlow-Agent"), 60000, {});
    QString baseUrl;
    setupServerDownload(state.window, state.serverHost, state.catalogueYear, settings, caption, fileName,
                        baseUrl);
    settings.maxBodySize = maxBodySize;
    CDownloader downloader(nullptr);
    ServerFile result;
    // Stored whatever the outcome, because callers quote the address in their error lines.
    result.url = settings.url;
    result.ok = downloader.download(settings);
    result.body = downloader.body;
    result.errorText = downloader.errorString;
    // Certificate problems are appended so that the log names them besides the general download
    // error.
    if (!result.ok && !downloader.certificateErrors.isEmpty())
        result.errorText += QLatin1String(": ") + certificateErrorText(downloader.certificateErrors);
    return result;
}
