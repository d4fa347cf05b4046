/*
 * Turns a file name and a size limit into download settings for the server in use, runs one
 * download with them and copies its outcome into a ServerFile. StagingQueue takes only the
 * settings and runs its own transfers.
 */
#include "flow/serverfetch.h"

#include "flow/searchtexts.h"
#include "flow/updateui.h"
#include "transfer/downloader.h"

DownloadSettings serverFileSettings(const UpdaterState& state, UpdateUi& ui, const QString& caption,
                                    const QString& fileName, qint64 maxBodySize)
{
    DownloadSettings settings;
    QString baseUrl;
    setupServerDownload(state.serverInUse(), state.catalogueYear, settings, caption, fileName, baseUrl);
    // Set after the setup call, so that these three values win over anything it put into the
    // settings.
    settings.wait = ui.transferWait();
    settings.sharedManager = state.network;
    settings.maxBodySize = maxBodySize;
    return settings;
}

ServerFile fetchServerFile(const UpdaterState& state, UpdateUi& ui, const QString& caption,
                           const QString& fileName, qint64 maxBodySize)
{
    const DownloadSettings settings = serverFileSettings(state, ui, caption, fileName, maxBodySize);
    CDownloader downloader(nullptr);
    ServerFile result;
    result.url = settings.url;
    result.ok = downloader.download(settings);
    result.body = downloader.body;
    result.errorText = downloader.errorString;
    if (!result.ok && !downloader.certificateErrors.isEmpty())
        result.errorText += QLatin1String(": ") + certificateErrorText(downloader.certificateErrors);
    result.httpStatus = downloader.httpStatus;
    // Checked last, so that a text from the downloader or its certificate errors is kept; whole
    // seconds only: 2500 ms reads as 2.
    if (downloader.timedOut && result.errorText.isEmpty())
        result.errorText = SearchTexts::tr("Zeitlimit von %1 Sekunden überschritten.").arg(settings.timeoutMs / 1000);
    return result;
}
