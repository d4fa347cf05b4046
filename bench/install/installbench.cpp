// The peak memory of installing one large file, from its full payload and from a delta, against
// the body's size in the same run: local nginx serves the payloads, runSearch fetches and stages
// the body, and writeInstallation writes it into the installation. Each step's peak is the rise
// of the resident size above its level when the step starts. The delta is made here with libzstd
// as the builder makes one (the old body as the frame's reference prefix, a window reaching over
// both bodies, long-distance matching), at a low level so that making it takes seconds.
#include "cataloguefixture.h"
#include "flow/stagedfiles.h"
#include "flow/updatesearch.h"
#include "core/sha256.h"
#include "install/installwriter.h"
#include "nginxserver.h"
#include "packages/compression.h"
#include "packages/delta.h"
#include "scriptedui.h"
#include "testsupport.h"
#include "transfer/downloader.h"
#include "transfer/fetchpolicy.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <malloc.h>
#include <zstd.h>

namespace {
const int year = 2026;
const int changedBytes = 1024;

struct Bodies {
    QString newHash;
    QString oldHash;
    qint64 size = 0;
    qint64 payloadSize = 0;
    qint64 deltaSize = 0;
};

QByteArray randomBody(qint64 size, quint32 seed)
{
    QByteArray body(int(size), Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32*>(body.data()), body.size() / 4);
    return body;
}

bool makeFrame(const QByteArray& oldBody, const QByteArray& newBody, QByteArray* frame)
{
    ZSTD_CCtx* context = ZSTD_createCCtx();
    if (!context)
        return false;
    int windowLog = 10;
    while ((qint64(1) << windowLog) < qint64(oldBody.size()) + newBody.size())
        ++windowLog;
    frame->resize(int(ZSTD_compressBound(size_t(newBody.size()))));
    size_t result = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    for (const auto& parameter : {std::make_pair(ZSTD_c_windowLog, windowLog),
                                  std::make_pair(ZSTD_c_enableLongDistanceMatching, 1),
                                  std::make_pair(ZSTD_c_checksumFlag, 1), std::make_pair(ZSTD_c_contentSizeFlag, 1)}) {
        if (!ZSTD_isError(result))
            result = ZSTD_CCtx_setParameter(context, parameter.first, parameter.second);
    }
    if (!ZSTD_isError(result))
        result = ZSTD_CCtx_refPrefix(context, oldBody.constData(), size_t(oldBody.size()));
    if (!ZSTD_isError(result))
        result = ZSTD_compress2(context, frame->data(), size_t(frame->size()), newBody.constData(),
                                size_t(newBody.size()));
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(result)) {
        std::fprintf(stderr, "zstd: %s\n", ZSTD_getErrorName(result));
        return false;
    }
    frame->truncate(int(result));
    return true;
}

// The new body's payload and its delta from the old body on the server; the old body in oldPath.
bool publish(const NginxServer& server, qint64 size, const QString& oldPath, Bodies* bodies)
{
    const QByteArray newBody = randomBody(size, 1);
    QByteArray oldBody = newBody;
    oldBody.replace(int(size / 2), changedBytes, randomBody(changedBytes, 2));
    bodies->size = size;
    bodies->newHash = sha256Hex(newBody);
    bodies->oldHash = sha256Hex(oldBody);
    const QString folder = server.yearFolder(year) + QLatin1Char('/');
    QByteArray delta;
    if (!writeFile(oldPath, oldBody) || !makeFrame(oldBody, newBody, &delta)
        || !writeFile(folder + deltaPayloadName(bodies->newHash, bodies->oldHash), delta))
        return false;
    bodies->deltaSize = delta.size();
    const QByteArray payload = compressBuffer(newBody, 1);
    bodies->payloadSize = payload.size();
    return writeFile(folder + payloadNameOfBody(newBody), payload);
}

Catalogue benchCatalogue(const Bodies& bodies)
{
    CatalogueEntry entry;
    entry.targetPath = QStringLiteral("bin/program.dat");
    entry.sha256 = bodies.newHash;
    entry.size = bodies.size;
    const QDateTime time = QDateTime::fromString(QStringLiteral("2020-01-02T03:04:05"), Qt::ISODate);
    entry.times = CatalogueTimes{time, time, time};
    entry.deltas = {CatalogueDelta{bodies.oldHash, bodies.deltaSize, QString()}};
    return fixture::model({fixture::component(QStringLiteral("Bench"), {}, {catalogueEntryObject(entry)})});
}

struct Peaks {
    qint64 searchKb = -1;
    qint64 writeKb = -1;
    int requests = 0; // for the body's payload or delta (over HTTP/2 one per part)
    double searchSeconds = 0;
};

// Freed memory of earlier steps goes back to the system, so that the next peak is the step's own.
PeakMemory freshPeak()
{
    malloc_trim(0);
    return PeakMemory();
}

// One search and installation into a new installation folder; with an installed old body the
// search takes the delta, without one the full payload.
bool installOnce(const NginxServer& server, const Bodies& bodies, const QString& folder, const QString& oldPath,
                 bool fromDelta, qint64 partBytes, Peaks* peaks)
{
    const QString install = folder + QStringLiteral("/install/");
    QDir().mkpath(install + QStringLiteral("updater"));
    QDir().mkpath(install + QStringLiteral("bin"));
    if (fromDelta && !QFile::copy(oldPath, install + QStringLiteral("bin/program.dat")))
        return false;
    const QString fetched = QStringLiteral("/kvb_update/%1/").arg(year)
        + (fromDelta ? deltaPayloadName(bodies.newHash, bodies.oldHash) : payloadFileName(bodies.newHash));
    const int requestsBefore = server.requestCount(fetched);

    QObject owner;
    UpdaterState state;
    state.catalogue = benchCatalogue(bodies);
    state.catalogueYear = year;
    state.serverHost = server.host();
    state.executableFolder = install + QStringLiteral("updater");
    state.network = sharedAccessManager(&owner);
    state.fetchPolicy.http2PartBytes = partBytes;
    ScriptedUi ui;
    ui.userChoice.components = {0};
    ui.ok().ok();
    {
        const PeakMemory peak = freshPeak();
        QElapsedTimer clock;
        clock.start();
        runSearch(state, ui);
        peaks->searchSeconds = double(clock.elapsed()) / 1000.0;
        peaks->searchKb = peak.riseKilobytes();
    }
    peaks->requests = server.requestCount(fetched) - requestsBefore;
    if (countNeeded(state.stagedFileMap) != 1 || peaks->requests < 1) {
        std::fprintf(stderr, "the search did not stage the body from %s: %s\n", qPrintable(fetched),
                     qPrintable(ui.logLines().join(QLatin1Char('\n')).left(2000)));
        return false;
    }
    ui.ok();
    {
        const PeakMemory peak = freshPeak();
        InstallSettings settings;
        settings.edition = 3;
        writeInstallation(state, ui, settings);
        peaks->writeKb = peak.riseKilobytes();
    }
    QString written;
    if (ui.titles().value(ui.titles().size() - 1) != QLatin1String("Ergebnis:")
        || !sha256HexOfFile(install + QStringLiteral("bin/program.dat"), &written) || written != bodies.newHash) {
        std::fprintf(stderr, "the installation failed: %s\n", qPrintable(ui.logLines().join(QLatin1Char('\n')).left(2000)));
        return false;
    }
    QDir(folder).removeRecursively();
    return true;
}

void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    qInstallMessageHandler(quietMessages);
    const qint64 sizeMb = qMax(1, application.arguments().value(1, QStringLiteral("400")).toInt());
    const bool http2 = application.arguments().value(2) == QLatin1String("http2");
    // The size of the parts over HTTP/2 in MiB, to compare; 0: the whole body in one request.
    const qint64 partBytes = application.arguments().size() > 3
        ? qint64(application.arguments().value(3).toInt()) << 20
        : FetchPolicy().http2PartBytes;
    NginxServer server(http2 ? NginxServer::Protocol::Http2 : NginxServer::Protocol::Http1);
    QString error;
    if (!server.start(&error) || !trustServerCa(server, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QTemporaryDir work;
    const QString oldPath = work.filePath(QStringLiteral("old.dat"));
    Bodies bodies;
    if (!publish(server, sizeMb << 20, oldPath, &bodies)) {
        std::fprintf(stderr, "cannot write the payloads\n");
        return 1;
    }
    const double bodyMb = double(bodies.size) / 1048576.0;
    std::printf("one file of %.0f MB (%d bytes changed for the delta); payload %.1f MB, delta %.3f MB; over %s\n",
                bodyMb, changedBytes, double(bodies.payloadSize) / 1048576.0, double(bodies.deltaSize) / 1048576.0,
                http2 ? "HTTP/2" : "HTTP/1.1");
    std::printf("parts over HTTP/2: %.0f MiB\n", double(partBytes) / 1048576.0);
    std::printf("%-14s %14s %8s %14s %8s %8s %9s %9s\n", "installed from", "search+stage MB", "/ body", "writing MB",
                "/ body", "target", "requests", "search s");
    for (const bool fromDelta : {false, true}) {
        Peaks peaks;
        if (!installOnce(server, bodies, work.filePath(fromDelta ? QStringLiteral("delta") : QStringLiteral("full")),
                         oldPath, fromDelta, partBytes, &peaks))
            return 1;
        const double searchMb = double(peaks.searchKb) / 1024.0;
        const double writeMb = double(peaks.writeKb) / 1024.0;
        std::printf("%-14s %14.1f %8.3f %14.1f %8.3f %8s %9d %9.2f\n", fromDelta ? "delta" : "full payload", searchMb,
                    searchMb / bodyMb, writeMb, writeMb / bodyMb, "< 100 MB", peaks.requests, peaks.searchSeconds);
        std::fflush(stdout);
    }
    std::printf("MB: rise of the resident size above its level when the step began (peak reset per step);\n"
                "/ body: that rise against the body's size; requests: for the payload or delta\n");
    return 0;
}
