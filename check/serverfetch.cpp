#include "serverfetch.h"

#include "downloader.h"

ServerFile fetchServerFile(const UpdaterState& state, const QString& caption, const QString& fileName)
{
    DownloadSettings settings(nullptr, QString(), QStringLiteral("Downloading..."),
                              QStringLiteral("Brenlow-Agent"), 60000, {});
    QString baseUrl;
    setupServerDownload(state.window, state.serverHost, state.catalogueYear, settings, caption, fileName,
                        baseUrl);
    CDownloader downloader(nullptr);
    ServerFile result;
    result.url = settings.url;
    result.ok = downloader.download(settings);
    result.body = downloader.body;
    result.errorText = downloader.errorString;
    return result;
}
