// The search's payload fetch over a link with a round trip, against curl --parallel fetching the
// same payloads through the same relay (its default 50 transfers: 50 connections over HTTP/1.1,
// multiplexed over HTTP/2; over HTTP/1.1 also 6 connections as a browser keeps them), same run:
// local nginx (HTTP/1.1, then HTTP/2), a latency relay in a child process (its buffers stay out
// of the search's memory figure), and runSearch on a catalogue whose files are all missing, so
// that every payload is fetched and staged. Prints the median time of the rounds (curl and the
// search interleaved), the ratio to curl, the connections and protocol each used and the rise of
// the search's peak memory. With --relay PORT DELAY_MS LIFETIME_MS it is that child.
#include "cataloguefixture.h"
#include "flow/stagedfiles.h"
#include "flow/updatesearch.h"
#include "latencyrelay.h"
#include "nginxserver.h"
#include "scriptedui.h"
#include "testsupport.h"
#include "transfer/downloader.h"
#include "transfer/serversettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <malloc.h>

namespace {
const int year = 2026;
int delayMs = 20; // each way

// A catalogue component whose every file is missing from the installation.
struct PayloadSet {
    QString name;
    int count;
    int size;           // of each body, a multiple of 4
    double targetRatio; // 0: no target
    QJsonArray entries;
    QStringList payloadNames;
};

// Writes the set's payloads to every server and lists them in the set. Random bodies do not
// compress, so the payloads are as large as the bodies.
bool publish(const QList<NginxServer*>& servers, PayloadSet& set, quint32 seed)
{
    QRandomGenerator random(seed);
    for (int i = 0; i < set.count; ++i) {
        QByteArray body(set.size, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32*>(body.data()), set.size / 4);
        const QByteArray payload = compressBuffer(body, 9);
        for (const NginxServer* server : servers)
            if (!writeFile(server->yearFolder(year) + QLatin1Char('/') + payloadNameOfBody(body), payload))
                return false;
        set.entries.append(fixture::fileEntry(QStringLiteral("d%1/f%2.dat").arg(i % 10).arg(i), body));
        set.payloadNames << payloadNameOfBody(body);
    }
    return true;
}

// The relay, run as a child of this program so that what it holds is not counted as ours.
class RelayProcess
{
public:
    ~RelayProcess()
    {
        process.kill();
        process.waitForFinished(10000);
    }

    bool start(const NginxServer& server, int lifetimeMs)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--relay"), QString::number(server.port()), QString::number(delayMs),
                       QString::number(lifetimeMs)});
        if (!process.waitForStarted(10000) || !process.waitForReadyRead(10000))
            return false;
        const QList<QByteArray> words = process.readLine().trimmed().split(' ');
        relayHost = QStringLiteral("127.0.0.1:%1").arg(QString::fromLatin1(words.value(1)));
        return words.value(0) == "port";
    }

    QString host() const { return relayHost; }

private:
    QProcess process;
    QString relayHost;
};

// One way of serving: nginx in one protocol and the relay in front of it.
struct Mode {
    QString name;
    NginxServer* server;
    RelayProcess* relay;
    QList<int> curlParallelMax; // each a baseline; 0: curl's default (50)
};

int runRelay(const QStringList& args)
{
    LatencyRelay::Settings settings;
    settings.targetPort = quint16(args.value(2).toUInt());
    settings.delayMs = args.value(3).toInt();
    settings.lifetimeMs = args.value(4).toInt();
    LatencyRelay relay;
    QString error;
    if (!relay.start(settings, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("port %u\n", unsigned(relay.port()));
    std::fflush(stdout);
    relay.waitUntilStopped();
    return 0;
}

struct Measured {
    qint64 ms = -1;
    qint64 peakKb = -1;
    QString connections; // how many nginx saw, and their protocols
};

// Where the server's logs stand, to tell what came in since.
struct LogMark {
    int accessLines;
    int protocolLines;
};

LogMark logMark(const NginxServer& server)
{
    return LogMark{int(server.accessLogLines().size()), int(server.protocolLogLines().size())};
}

// "<connections> <protocols>" of the requests nginx logged since the mark, e.g. "6 HTTP/1.1".
QString connectionsSince(const NginxServer& server, const LogMark& mark)
{
    QSet<QString> connections;
    for (const QString& line : server.accessLogLines().mid(mark.accessLines))
        connections.insert(line.section(QLatin1Char(' '), 2, 2));
    QSet<QString> protocols;
    for (const QString& line : server.protocolLogLines().mid(mark.protocolLines))
        protocols.insert(line.section(QLatin1Char(' '), 1, 1));
    QStringList sorted = protocols.values();
    sorted.sort();
    return QString::number(connections.size()) + QLatin1Char(' ') + sorted.join(QLatin1Char('+'));
}

// Freed memory of earlier rounds goes back to the system, so that the next peak is the search's own.
void releaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// parallelMax: curl's --parallel-max, or 0 for curl's own default (50 transfers, multiplexed over HTTP/2).
Measured timeCurl(const NginxServer& server, const QString& host, const PayloadSet& set, const QString& listPath,
                  int parallelMax)
{
    QByteArray list;
    for (const QString& name : set.payloadNames)
        list += "url = \"" + (updateServerBaseUrl(host, year) + name).toUtf8() + "\"\noutput = \"/dev/null\"\n";
    Measured measured;
    if (!writeFile(listPath, list))
        return measured;
    const LogMark mark = logMark(server);
    QProcess curl;
    QElapsedTimer timer;
    timer.start();
    QStringList arguments{QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--fail"),
                          QStringLiteral("--parallel")};
    if (parallelMax > 0)
        arguments << QStringLiteral("--parallel-max") << QString::number(parallelMax);
    arguments << QStringLiteral("--cacert") << server.caCertificatePath() << QStringLiteral("--config") << listPath;
    curl.start(QStringLiteral("curl"), arguments);
    if (!curl.waitForFinished(-1) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
        return measured;
    }
    measured.ms = timer.elapsed();
    measured.connections = connectionsSince(server, mark);
    return measured;
}

// One search with a fresh state and a fresh access manager: cold connections, as curl has them.
Measured timeSearch(const NginxServer& server, const QString& host, const PayloadSet& set,
                    const QString& installFolder)
{
    Measured measured;
    QObject owner;
    UpdaterState state;
    state.catalogue = fixture::model({fixture::component(QStringLiteral("Bench"), {}, set.entries)});
    state.catalogueYear = year;
    state.serverHost = host;
    state.executableFolder = installFolder + QStringLiteral("/updater");
    state.network = sharedAccessManager(&owner);
    ScriptedUi ui;
    ui.userChoice.components = {0};
    ui.ok().ok();
    const LogMark mark = logMark(server);
    releaseFreedMemory();
    const PeakMemory peak;
    QElapsedTimer timer;
    timer.start();
    runSearch(state, ui);
    const qint64 elapsed = timer.elapsed();
    const qint64 rise = peak.available() ? peak.riseKilobytes() : -1;
    const int staged = countNeeded(state.stagedFileMap);
    if (staged != set.entries.size() || ui.unexpected() != 0) {
        std::fprintf(stderr, "search staged %d of %d: %s %s\n", staged, int(set.entries.size()),
                     qPrintable(ui.texts().join(QStringLiteral(" | "))), qPrintable(ui.logLines().join(QLatin1Char('\n')).left(2000)));
        return measured;
    }
    measured.ms = elapsed;
    measured.peakKb = rise;
    measured.connections = connectionsSince(server, mark);
    return measured;
}

// The round whose time is the median of the rounds (the higher middle one of an even count).
Measured median(QList<Measured> rounds)
{
    std::sort(rounds.begin(), rounds.end(), [](const Measured& a, const Measured& b) { return a.ms < b.ms; });
    return rounds.value(int(rounds.size()) / 2);
}

QString curlName(int parallelMax)
{
    return QStringLiteral("curl -%1").arg(parallelMax > 0 ? parallelMax : 50);
}

void printRow(const QString& protocol, const PayloadSet& set, const QString& baseline, const Measured& curl,
              const Measured& search)
{
    const QString target = set.targetRatio > 0 ? QString::number(set.targetRatio, 'f', 1) : QStringLiteral("-");
    std::printf("%-9s %-18s %-8s %8lld %10lld %6.2f %7s %-12s %-12s %8lld\n", qPrintable(protocol), qPrintable(set.name),
                qPrintable(baseline), static_cast<long long>(curl.ms), static_cast<long long>(search.ms),
                double(search.ms) / double(qMax<qint64>(curl.ms, 1)), qPrintable(target),
                qPrintable(search.connections), qPrintable(curl.connections), static_cast<long long>(search.peakKb));
    std::fflush(stdout);
}

// A process of its own that fetches one URL as the programs start: the extra CA bundle installed
// (KV_EXTRA_CA_BUNDLE, the server's CA), then one download. Against curl started for the same URL, it
// shows what a process pays before its first request.
int runFetch(const QStringList& args)
{
    QString error;
    if (!installExtraCaCertificates(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    CDownloader downloader;
    if (!downloader.download(DownloadSettings(args.value(2)))) {
        std::fprintf(stderr, "%s\n", qPrintable(downloader.errorString));
        return 1;
    }
    return 0;
}

// The time from start to end of a process; -1 when it failed.
qint64 timeProcess(const QString& program, const QStringList& arguments, const QString& caBundle = QString())
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!caBundle.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KV_EXTRA_CA_BUNDLE"), caBundle);
        process.setProcessEnvironment(environment);
    }
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    return timer.elapsed();
}

// The settings' diagnostics (a missing platform, a dialog it cannot raise) are not the figures.
void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}
}

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    if (args.value(1) == QLatin1String("--relay"))
        return runRelay(args);
    if (args.value(1) == QLatin1String("--fetch"))
        return runFetch(args);
    qInstallMessageHandler(quietMessages);
    const int rounds = qMax(1, args.value(1, QStringLiteral("3")).toInt());
    const int lifetimeMs = qMax(1, args.value(2, QStringLiteral("900")).toInt()) * 1000;
    delayMs = qMax(0, args.value(3, QStringLiteral("20")).toInt());

    NginxServer http1(NginxServer::Protocol::Http1);
    NginxServer http2(NginxServer::Protocol::Http2);
    QString error;
    for (NginxServer* server : {&http1, &http2}) {
        if (!server->start(&error) || !trustServerCa(*server, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    PayloadSet warmUp{QStringLiteral("warm-up"), 1, 4096, 0, {}, {}};
    PayloadSet few{QStringLiteral("100 files of 4 KB"), 100, 4096, 0, {}, {}};
    // The target for 500 small files: 1.5 x curl over HTTP/2 at a 40 ms round trip, 1.3 x at
    // 100 ms; over HTTP/1.1 2 x curl with its 50 connections.
    PayloadSet many{QStringLiteral("500 files of 4 KB"), 500, 4096, delayMs >= 50 ? 1.3 : 1.5, {}, {}};
    PayloadSet large{QStringLiteral("5 files of 20 MB"), 5, 20 * 1024 * 1024, 1.3, {}, {}};
    quint32 seed = 1;
    for (PayloadSet* set : {&warmUp, &few, &many, &large}) {
        if (!publish({&http1, &http2}, *set, seed++)) {
            std::fprintf(stderr, "cannot write the payloads\n");
            return 1;
        }
    }
    QTemporaryDir work;
    const QString installFolder = work.filePath(QStringLiteral("install"));
    QDir().mkpath(installFolder + QStringLiteral("/updater"));

    // Both relays stop by themselves at the end of the lifetime; anything still fetching fails then.
    RelayProcess relay1, relay2;
    if (!relay1.start(http1, lifetimeMs) || !relay2.start(http2, lifetimeMs)) {
        std::fprintf(stderr, "the relay did not start\n");
        return 1;
    }
    // Over HTTP/1.1 curl opens its default 50 connections, and 6 as browsers keep them; over
    // HTTP/2 it multiplexes its default 50 transfers.
    const QList<Mode> modes{{QStringLiteral("HTTP/1.1"), &http1, &relay1, {0, 6}},
                            {QStringLiteral("HTTP/2"), &http2, &relay2, {0}}};
    // What the first request of the process sets up once (TLS library, network backends) is not
    // part of any search's peak.
    for (const Mode& mode : modes) {
        if (timeSearch(*mode.server, mode.relay->host(), warmUp, installFolder).ms < 0)
            return 1;
    }
    std::printf("%d ms each way (%d ms round trip) through a relay on loopback; median of %d rounds; the relay "
                "stops after %d s\n", delayMs, 2 * delayMs, rounds, lifetimeMs / 1000);
    std::printf("%-9s %-18s %-8s %8s %10s %6s %7s %-12s %-12s %8s\n", "server", "set", "baseline", "ms", "search ms",
                "ratio", "target", "search used", "curl used", "peak kB");
    for (const Mode& mode : modes) {
        const NginxServer& server = *mode.server;
        const QString host = mode.relay->host();
        for (const PayloadSet* set : {&few, &many, &large}) {
            QVector<QList<Measured>> curls(mode.curlParallelMax.size());
            QList<Measured> searches;
            qint64 peakKb = -1;
            for (int round = 0; round < rounds; ++round) {
                for (int b = 0; b < mode.curlParallelMax.size(); ++b) {
                    curls[b].append(timeCurl(server, host, *set, work.filePath(QStringLiteral("curl.list")),
                                             mode.curlParallelMax.at(b)));
                }
                searches.append(timeSearch(server, host, *set, installFolder));
                const bool failed = std::any_of(curls.cbegin(), curls.cend(), [](const QList<Measured>& c) {
                    return c.last().ms < 0;
                });
                if (failed || searches.last().ms < 0) {
                    std::fprintf(stderr, "stopped (the relays end after %d s)\n", lifetimeMs / 1000);
                    return 1;
                }
                peakKb = qMax(peakKb, searches.last().peakKb);
            }
            Measured search = median(searches);
            search.peakKb = peakKb;
            for (int b = 0; b < mode.curlParallelMax.size(); ++b)
                printRow(mode.name, *set, curlName(mode.curlParallelMax.at(b)), median(curls.at(b)), search);
        }
    }
    // One small file by a process of its own, started for it: the program's start with an extra
    // CA bundle against curl's.
    for (const Mode& mode : modes) {
        const QString url = updateServerBaseUrl(mode.relay->host(), year) + few.payloadNames.first();
        QList<Measured> curls, fetches;
        for (int round = 0; round < rounds; ++round) {
            Measured curl, fetch;
            curl.ms = timeProcess(QStringLiteral("curl"), {QStringLiteral("--silent"), QStringLiteral("--fail"),
                                                           QStringLiteral("--output"), QStringLiteral("/dev/null"),
                                                           QStringLiteral("--cacert"), mode.server->caCertificatePath(), url});
            fetch.ms = timeProcess(QCoreApplication::applicationFilePath(), {QStringLiteral("--fetch"), url},
                                   mode.server->caCertificatePath());
            if (curl.ms < 0 || fetch.ms < 0) {
                std::fprintf(stderr, "the fetch of one file by a process of its own failed\n");
                return 1;
            }
            curls.append(curl);
            fetches.append(fetch);
        }
        const PayloadSet one{QStringLiteral("1 file, a process"), 1, 4096, 0, {}, {}};
        printRow(mode.name, one, QStringLiteral("curl"), median(curls), median(fetches));
    }
    std::printf("ratio: search / curl --parallel (curl -50: its default --parallel-max 50; curl -6: --parallel-max 6);\n"
                "1 file, a process: a process of its own started for one file with the extra CA bundle set, against curl's;\n"
                "used: connections and protocol nginx saw in the median round;\npeak kB: highest rise of the resident size during a search, over the rounds\n");
    return 0;
}
