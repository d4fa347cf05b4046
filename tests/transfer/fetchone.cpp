// Fetches one URL as the programs do after start-up: the extra CA bundle that KV_EXTRA_CA_BUNDLE
// names installed beside the system's roots. Exit code 0: the body came; 1: the fetch failed (the
// reason on standard error); 2: the bundle was unusable. For suites that run it where the
// system's certificate folder is one of theirs.
#include "transfer/downloader.h"
#include "transfer/serversettings.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QString error;
    if (!installExtraCaCertificates(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    DownloadSettings settings(application.arguments().value(1));
    settings.timeoutMs = 30000;
    CDownloader downloader;
    if (!downloader.download(settings)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(downloader.errorString),
                     qPrintable(certificateErrorText(downloader.certificateErrors)));
        return 1;
    }
    return 0;
}
