// Downloads from a local nginx, one CDownloader::download per file as the payload fetch does,
// against curl fetching the same URLs in one invocation (connection reuse), same run.
#include "nginxserver.h"
#include "testsupport.h"
#include "transfer/downloader.h"
#include "app/progressdialog.h"

#include <QApplication>
#include <QMessageLogContext>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTextStream>
#include <cstdio>
#include <memory>

namespace {
// Publishing and downloading must use the same year, as it selects both the server folder and the
// URL path.
const int year = 2026;

// One group of published files. The byte total lets the timing functions reject a run that
// received too little or too much.
struct Set {
    QString name;
    QStringList urls;
    qint64 bytes = 0;
};

// Repeatable content without a random generator. The arithmetic is unsigned and wraps, so large
// indexes are well defined; for i = 1 and seed 0 the shift gives 324027, whose low byte is 187.
QByteArray filler(int size, int seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 2654435761u + seed) >> 13);
    return bytes;
}

// File i is i bytes longer than the given size, so 500 files from 4096 bytes up add 500 * 4096 +
// 124750 = 2172750 bytes to the set.
bool publish(const NginxServer& server, Set& set, const QString& prefix, int count, int size)
{
    const QString folder = server.yearFolder(year);
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("%1%2.dat").arg(prefix).arg(i);
        if (!writeFile(folder + QLatin1Char('/') + name, filler(size + i, i)))
            return false;
        set.urls << updateServerBaseUrl(server.host(), year) + name;
        set.bytes += size + i;
    }
    return true;
}

// Milliseconds for curl to fetch every URL in one invocation, or -1.
qint64 timeCurl(const NginxServer& server, const Set& set, const QString& listPath)
{
    QByteArray list;
    // Each URL gets its own output line, because curl pairs them in order; the null device keeps
    // disk writes out of curl's time.
    for (const QString& url : set.urls)
        list += "url = \"" + url.toUtf8() + "\"\noutput = \"/dev/null\"\n";
    if (!writeFile(listPath, list))
        return -1;
    QProcess curl;
    QElapsedTimer timer;
    timer.start();
    // The time includes starting the process. Without --fail, an HTTP error page would pass as a
    // fetched file.
    curl.start(QStringLiteral("curl"), {QStringLiteral("--silent"), QStringLiteral("--fail"),
                                        QStringLiteral("--cacert"), server.caCertificatePath(),
                                        QStringLiteral("--config"), listPath});
    // -1 lifts the default limit of 30 seconds, which a slow run could exceed. A curl that cannot
    // be started also ends here.
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0)
        return -1;
    return timer.elapsed();
}

// Milliseconds for one download per URL; shared: through the window's shared access manager.
qint64 timeDownloads(QWidget& window, const Set& set, bool shared)
{
    QElapsedTimer timer;
    timer.start();
    qint64 received = 0;
    for (const QString& url : set.urls) {
        DownloadSettings settings;
        QString baseUrl;
        const QString fileName = url.section(QLatin1Char('/'), -1);
        // Split at slashes, a URL has its scheme in section 0, nothing in section 1 and host with
        // port in section 2; the last section is the file name.
        setupServerDownload(url.section(QLatin1Char('/'), 2, 2), year, settings, QStringLiteral("Lade Datei..."),
                            fileName, baseUrl);
        // The settings keep only a pointer to this wait object, so it has to live until download()
        // returns.
        DialogTransferWait offScreen(&window, DialogTransferWait::Placement::OffScreen);
        settings.wait = &offScreen;
        // Otherwise each download works with a manager of its own and cannot reuse the connection
        // of the previous one.
        if (shared)
            settings.sharedManager = sharedAccessManager(&window);
        CDownloader downloader;
        if (!downloader.download(settings)) {
            std::fprintf(stderr, "download failed: %s\n", qPrintable(downloader.errorString));
            return -1;
        }
        received += downloader.body.size();
    }
    const qint64 elapsed = timer.elapsed();
    // A wrong byte total counts as a failure, so a truncated body cannot pass as a fast download.
    return received == set.bytes ? elapsed : -1;
}

// The off-screen platform warns about every dialog it cannot raise; only failures matter here.
void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}
}

// Milliseconds for the same GETs on one plain access manager, no downloader and no dialog: the
// floor that the network layer itself sets.
qint64 timePlainManager(const Set& set)
{
    // One manager for the whole loop lets requests reuse connections; declared first, it also
    // outlives each reply.
    QNetworkAccessManager network;
    QElapsedTimer timer;
    timer.start();
    qint64 received = 0;
    for (const QString& url : set.urls) {
        std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(url))));
        QEventLoop loop;
        // Connecting after get() misses nothing, since the reply finishes only once the event loop
        // runs.
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        if (reply->error() != QNetworkReply::NoError)
            return -1;
        received += reply->readAll().size();
    }
    const qint64 elapsed = timer.elapsed();
    return received == set.bytes ? elapsed : -1;
}

int main(int argc, char* argv[])
{
    // Installed before the application object, so that messages from its start-up are filtered
    // too.
    qInstallMessageHandler(quietMessages);
    // Must be set before QApplication is constructed, which is when the platform plugin is chosen;
    // the benchmark then needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Kontovia Aktualisierung Version 2.0"));
    // Three rounds by default; text that is not a number reads as 0 and is raised to 1.
    const int rounds = argc > 1 ? qMax(1, atoi(argv[1])) : 3;

    NginxServer server;
    QString error;
    // The server's own certificate authority must be trusted before the first request, or the TLS
    // handshakes would fail.
    if (!server.start(&error) || !trustServerCa(server, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    Set small{QStringLiteral("500 small files"), {}, 0};
    Set large{QStringLiteral("5 files of 20 MB"), {}, 0};
    if (!publish(server, small, QStringLiteral("s"), 500, 4096)
        || !publish(server, large, QStringLiteral("l"), 5, 20 * 1024 * 1024)) {
        std::fprintf(stderr, "cannot write the files\n");
        return 1;
    }

    QWidget window;
    bool ok = true;
    std::printf("%-18s %8s %12s %14s %13s %10s %12s %11s\n", "set", "curl ms", "own mgr ms",
                "shared mgr ms", "plain mgr ms", "own/curl", "shared/curl", "plain/curl");
    for (Set* set : {&small, &large}) {
        // Best of the rounds, each tool measured in the same round.
        qint64 curl = -1, own = -1, shared = -1, plain = -1;
        for (int round = 0; round < rounds; ++round) {
            const qint64 c = timeCurl(server, *set, server.documentRoot() + QStringLiteral("/../curl.list"));
            const qint64 o = timeDownloads(window, *set, false);
            const qint64 s = timeDownloads(window, *set, true);
            const qint64 p = timePlainManager(*set);
            // One failed measurement drops the whole set, as a ratio needs all four times.
            if (c < 0 || o < 0 || s < 0 || p < 0) {
                ok = false;
                break;
            }
            curl = curl < 0 ? c : qMin(curl, c);
            own = own < 0 ? o : qMin(own, o);
            shared = shared < 0 ? s : qMin(shared, s);
            plain = plain < 0 ? p : qMin(plain, p);
        }
        // The break above leaves only the rounds; this one also skips the remaining set.
        if (!ok)
            break;
        // At least 1 ms, so that a curl time rounded down to 0 does not divide by zero.
        const double base = double(qMax<qint64>(curl, 1));
        std::printf("%-18s %8lld %12lld %14lld %13lld %10.2f %12.2f %11.2f\n", qPrintable(set->name),
                    static_cast<long long>(curl), static_cast<long long>(own), static_cast<long long>(shared),
                    static_cast<long long>(plain), own / base, shared / base, plain / base);
    }
    std::printf("own: a manager per download; shared: the window's manager (what the updater uses);\n"
                "plain: bare GETs on one manager, no downloader\n");
    std::printf("targets: small files at most 2.0 x curl, large files at most 1.2 x curl\n");
    // The exit code reports only whether every measurement worked; the printed targets are not
    // checked against the results.
    return ok ? 0 : 1;
}
