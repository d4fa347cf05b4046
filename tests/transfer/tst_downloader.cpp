#include "faultypeer.h"
#include "lateendofreply.h"
#include "nginxserver.h"
#include "testsupport.h"
#include "transfer/downloader.h"
#include "transfer/progressinfo.h"
#include "transfer/serversettings.h"
#include "transfer/transferwait.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <memory>

Q_DECLARE_METATYPE(NginxServer::Protocol)

namespace {
const int year = 2026;
// Contains spaces, so a log line split at spaces never gives it back as one field; the access log
// check compares the end of the line instead.
const QString displayName = QStringLiteral("Kontovia Aktualisierung Version 2.0");

// Gives the same bytes for the same size on each run: index 1 gives 7919 >> 3 = 989, whose low
// byte is 221, and index 2 gives 1979, low byte 187. The sequence repeats every 2048 bytes, so a
// lost stretch of that length shows in the size, which the comparison of two byte arrays covers
// too.
QByteArray patterned(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((unsigned(i) * 7919u) >> 3); // unsigned: wraps instead of overflowing
    return bytes;
}

// The error text the network layer itself gives for url, fetched without the downloader.
QString networkLayerError(const QString& url)
{
    // Declared before the reply so that it is destroyed after it. The manager is the reply's
    // parent and would otherwise delete the reply first, leaving the unique_ptr to delete it
    // again.
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(url))));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    return reply->errorString();
}

// Waits in an event loop, as a run without a window does. The window's progress dialog runs the
// same ticker; the downloader's cases in that dialog are in tests/app/tst_downloaddialog.cpp.
LoopTransferWait eventLoopWait;

// Leaves the time limit and the size limit at their defaults; cases that need others set them
// afterwards. The wait object is only pointed to and has file scope, so it outlives the downloads
// that use it.
DownloadSettings quickSettings(const QString& url)
{
    DownloadSettings settings(url);
    settings.wait = &eventLoopWait;
    return settings;
}

// Waits as eventLoopWait does; while it waits, cancel() ends the wait the way a cancel control
// does: the record is marked cancelled and the ticker stopped.
class CancellableWait : public TransferWait
{
public:
    bool wait(CProgressThreadInfo* info) override
    {
        // Stored before delegating, because the call below returns only when the wait is over;
        // cancel() runs from an event handled inside it.
        waiting = info;
        return LoopTransferWait().wait(info);
    }

    void cancel()
    {
        // Null before the first wait and again once the record is deleted, so a cancel outside a
        // wait does nothing.
        if (!waiting)
            return;
        // Marked first and announced second, so that whoever reads the record after the wait has
        // ended already finds it cancelled.
        waiting->cancelled = true;
        waiting->announceEnd();
    }

private:
    QPointer<CProgressThreadInfo> waiting; // the wait owns it and deletes it at its end
};

// A file of the update server as the window fetches it: on the manager that the window's downloads
// share, which needs no more of the window than an owner object.
void setupWindowDownload(QObject& window, const QString& host, DownloadSettings& settings, const QString& fileName)
{
    QString baseUrl;
    setupServerDownload(host, year, settings, QStringLiteral("Lade Datei..."), fileName, baseUrl);
    // Both are set after setupServerDownload, which resets the wait and the shared manager of the
    // settings it is given. In the other order the download would have neither.
    settings.wait = &eventLoopWait;
    settings.sharedManager = sharedAccessManager(&window);
}

// Carries out pending deleteLater() calls at once. They otherwise wait for control to return to an
// event loop, which does not happen between two statements of a case.
void flushDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Waits, from inside the next download's wait loop, until peer has read a request line. The
// reply is closed only after that loop has returned, so the request reaches the peer however
// soon a short time limit ends the wait on a slow machine.
void awaitRequestInsideTheLoop(QObject* context, const FaultyPeer& peer, bool& arrived)
{
    // The zero delay puts this into the first event loop that runs, so the call has to come before
    // download(). qWaitFor then spins a nested loop for up to 30 seconds, and download() cannot
    // return until that loop has ended. peer and arrived are captured by reference and must
    // outlive the download.
    QTimer::singleShot(0, context, [&peer, &arrived] {
        arrived = QTest::qWaitFor([&peer] { return !peer.requestLines.isEmpty(); }, 30000);
    });
}
}

using Reasons = QList<QSslError::SslError>;

class tst_Downloader : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs the cases in the order declared here, after this slot, and takes the rows of a
    // case from the slot with the same name plus _data. Some cases depend on the order: the one
    // that counts connections must come before the next that uses the shared manager, and the
    // proxy case, which changes the environment, comes last.
    void initTestCase();

    void requestIsBuiltFromTheSettings_data();
    void requestIsBuiltFromTheSettings();
    void serverDownloadIsSetUp();
    void fileNameStaysOneSegmentOfTheYearFolder();

    void successfulReplies_data();
    void successfulReplies();
    void redirectionIsReturnedNotFollowed();
    void percentagesArePostedOnceEachAsTheyChange_data();
    void percentagesArePostedOnceEachAsTheyChange();
    void progressReportsBecomePercentages_data();
    void progressReportsBecomePercentages();
    void failuresGiveTheNetworkLayersText_data();
    void failuresGiveTheNetworkLayersText();
    void errorStatusReadsInQtsCatalogue_data();
    void errorStatusReadsInQtsCatalogue();
    void failureWhoseEndComesLateIsEndedOnce();
    void untrustedCertificatesNeverYieldABody_data();
    void untrustedCertificatesNeverYieldABody();
    void silentPeerRunsIntoTheTimeLimit();
    void bodiesAboveTheLimitAreRefused_data();
    void bodiesAboveTheLimitAreRefused();
    void floodingPeersAreCutOff_data();
    void floodingPeersAreCutOff();
    void secondDownloadOnTheSameObject();
    void serverDownloadsSendTheDisplayNameAndShareConnections();
    void repliesOfTheSharedManagerGoWithTheirDownloader();
    void extraCaBundleKeepsTheSystemRoots();
    void requestsGoThroughTheSystemProxy();

private:
    QString url(const QString& fileName) const
    {
        return updateServerBaseUrl(server.host(), year) + fileName;
    }

    NginxServer server;
    // initTestCase does not add its CA to the trusted ones, so its certificate chain cannot be
    // verified.
    NginxServer untrustedServer;
    // Its CA is trusted like that of server, which leaves the host name in the certificate as the
    // one reason for refusal.
    NginxServer wrongNameServer{{QStringLiteral("update.kontovia.invalid")}};
    // Filled in initTestCase, before Qt Test asks for the rows that copy these bodies as expected
    // values.
    QByteArray smallBody;
    QByteArray largeBody;
    QByteArray textBody;
};

void tst_Downloader::initTestCase()
{
    // The window gives the application its name (and shows the same as its display name).
    QCoreApplication::setApplicationName(displayName);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY2(untrustedServer.start(&error), qPrintable(error));
    QVERIFY2(wrongNameServer.start(&error), qPrintable(error));
    QVERIFY2(trustServerCa(server, &error), qPrintable(error));
    QVERIFY2(trustServerCa(wrongNameServer, &error), qPrintable(error));

    smallBody = patterned(5000);
    largeBody = patterned(16 * 1024 * 1024); // many reads per percent
    // Hash lines hardly compress, so the chunked reply spans many reads.
    for (int line = 0; line < 40000; ++line)
        textBody += QCryptographicHash::hash(QByteArray::number(line), QCryptographicHash::Sha256).toHex() + '\n';
    // The two servers that must be refused get the file as well. A download that wrongly accepted
    // their certificate would then return a body, not a 404 that also counts as a failure.
    for (const NginxServer* each : {&server, &untrustedServer, &wrongNameServer})
        QVERIFY(writeFile(each->yearFolder(year) + QStringLiteral("/small.bin"), smallBody));
    QVERIFY(writeFile(server.yearFolder(year) + QStringLiteral("/large.bin"), largeBody));
    QVERIFY(writeFile(server.yearFolder(year) + QStringLiteral("/empty.bin"), QByteArray()));
    // 40,000 lines of 64 hex digits and a line break make 2,600,000 bytes.
    QVERIFY(writeFile(server.yearFolder(year) + QStringLiteral("/chunked.txt"), textBody));
}

void tst_Downloader::requestIsBuiltFromTheSettings_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("explicitSsl");
    QTest::newRow("https") << QStringLiteral("https://127.0.0.1/kvb_update/2026/info_v2.bin") << true;
    // Expects the default configuration to show through: the capitals do not get the explicit one,
    // although QUrl itself turns the scheme to lower case. The row of the same name in
    // successfulReplies_data shows that such an address still downloads.
    QTest::newRow("HTTPS in capitals") << QStringLiteral("HTTPS://127.0.0.1/kvb_update/2026/info_v2.bin") << false;
    QTest::newRow("http") << QStringLiteral("http://127.0.0.1/kvb_update/2026/info_v2.bin") << false;
}

void tst_Downloader::requestIsBuiltFromTheSettings()
{
    QFETCH(QString, url);
    QFETCH(bool, explicitSsl);
    const DownloadSettings settings(url, QStringLiteral("c"), QStringLiteral("Agent Ä"), 1000,
                                    {{"X-B", "2"}, {"X-A", "1"}});
    // A request without its own SSL configuration reports the default one; a default with
    // another protocol tells the two apart.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration marked = original;
    marked.setProtocol(QSsl::TlsV1_2OrLater);
    QSslConfiguration::setDefaultConfiguration(marked);
    const QNetworkRequest request = buildDownloadRequest(settings);
    // Read while the marked default is in place, because a request without a configuration of its
    // own looks up the default at this moment.
    const QSsl::SslProtocol protocol = request.sslConfiguration().protocol();
    // Put back before the first check. A failing QCOMPARE leaves the function at once, and the
    // marked default would then stay in force for the cases that follow.
    QSslConfiguration::setDefaultConfiguration(original);
    QCOMPARE(protocol, explicitSsl ? QSsl::SecureProtocols : QSsl::TlsV1_2OrLater);
    QCOMPARE(request.url(), QUrl(url));
    QCOMPARE(request.rawHeader("User-Agent"), QStringLiteral("Agent Ä").toUtf8());
    // User-Agent comes first, then the extra headers sorted by name, although the settings were
    // given X-B before X-A.
    QCOMPARE(request.rawHeaderList(), (QList<QByteArray>{"User-Agent", "X-A", "X-B"}));
}

void tst_Downloader::serverDownloadIsSetUp()
{
    // Each field starts with a value that must not survive, so that one the setup forgets to
    // overwrite shows up in the checks below.
    DownloadSettings out(QStringLiteral("stale"), QStringLiteral("stale"), QStringLiteral("stale"), 5,
                         {{"X-Stale", "1"}});
    out.wait = &eventLoopWait;
    QString baseUrl;
    setupServerDownload(QStringLiteral("update.example:8443"), 2027, out,
                        QStringLiteral("Lade Datei..."), QStringLiteral("info_v2.bin"), baseUrl);
    QCOMPARE(baseUrl, QStringLiteral("https://update.example:8443/kvb_update/2027/"));
    QCOMPARE(out.url, QStringLiteral("https://update.example:8443/kvb_update/2027/info_v2.bin"));
    QCOMPARE(out.caption, QStringLiteral("Lade Datei..."));
    // The setup takes the user agent from the application name, which initTestCase has set to
    // displayName.
    QCOMPARE(out.userAgent, displayName);
    QCOMPARE(out.timeoutMs, 300000);
    QVERIFY(out.extraHeaders.isEmpty());
    // How the caller waits and which connection it shares are the caller's to set.
    QVERIFY(!out.wait);
    QVERIFY(!out.sharedManager);
}

void tst_Downloader::fileNameStaysOneSegmentOfTheYearFolder()
{
    DownloadSettings out;
    QString baseUrl;
    setupServerDownload(QStringLiteral("h"), 2026, out, QString(),
                        QStringLiteral("../x/y?z#w"), baseUrl);
    const QUrl url(out.url);
    QCOMPARE(url.host(), QStringLiteral("h"));
    // Compared in encoded form, because the decoded path would show %2F as a plain slash and hide
    // whether the name is still one segment. The dots stay as they are; with no real slash after
    // them they do not lead to a parent folder.
    QCOMPARE(url.path(QUrl::FullyEncoded), QStringLiteral("/kvb_update/2026/..%2Fx%2Fy%3Fz%23w"));
    QVERIFY(!url.hasQuery());
    QVERIFY(!url.hasFragment());
}

void tst_Downloader::successfulReplies_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("small file") << QStringLiteral("small.bin") << QStringLiteral("https") << smallBody;
    QTest::newRow("empty body") << QStringLiteral("empty.bin") << QStringLiteral("https") << QByteArray();
    QTest::newRow("no total size") << QStringLiteral("chunked.txt") << QStringLiteral("https") << textBody;
    QTest::newRow("HTTPS in capitals") << QStringLiteral("small.bin") << QStringLiteral("HTTPS") << smallBody;
}

void tst_Downloader::successfulReplies()
{
    QFETCH(QString, fileName);
    QFETCH(QString, scheme);
    QFETCH(QByteArray, expected);
    CDownloader downloader;
    QString address = url(fileName);
    // The base address starts with "https", so the first five characters are exactly the scheme;
    // host, port and path stay untouched.
    address.replace(0, 5, scheme);
    QVERIFY2(downloader.download(quickSettings(address)), qPrintable(downloader.errorString));
    QCOMPARE(downloader.body, expected);
    QVERIFY(downloader.errorString.isEmpty());
}

void tst_Downloader::redirectionIsReturnedNotFollowed()
{
    // A folder without its trailing slash: nginx answers 301 with a small page.
    const QString folder = QStringLiteral("/kvb_update/%1").arg(year);
    CDownloader downloader;
    QVERIFY2(downloader.download(quickSettings(QStringLiteral("https://") + server.host() + folder)),
             qPrintable(downloader.errorString));
    QVERIFY2(downloader.body.contains("301 Moved Permanently"), downloader.body.constData());
    // The redirect leads to the same folder with a slash at its end. One request without the slash
    // and none with it show that the 301 page itself was returned as the body, and that download()
    // counts it as a success.
    QCOMPARE(server.requestCount(folder), 1);
    QCOMPARE(server.requestCount(folder + QLatin1Char('/')), 0);
}

void tst_Downloader::percentagesArePostedOnceEachAsTheyChange_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("totalKnown");
    QTest::newRow("with a total size") << QStringLiteral("large.bin") << true;
    QTest::newRow("without a total size") << QStringLiteral("chunked.txt") << false;
}

void tst_Downloader::percentagesArePostedOnceEachAsTheyChange()
{
    QFETCH(QString, fileName);
    QFETCH(bool, totalKnown);
    CDownloader downloader;
    QList<int> posted;
    connect(&downloader, &CDownloader::percentPosted, this, [&posted](int percent) { posted << percent; });
    QVERIFY2(downloader.download(quickSettings(url(fileName))), qPrintable(downloader.errorString));
    if (!totalKnown) {
        // Nothing while the body streams in; the network layer's closing report gives the
        // received size as the total, which is the only 100 posted.
        QCOMPARE(posted, QList<int>{100});
        return;
    }
    QVERIFY(!posted.isEmpty());
    // A transfer starts at 0 and only changes are posted, so the first value of a growing download
    // is at least 1.
    QVERIFY(posted.first() >= 1);
    QCOMPARE(posted.last(), 100);
    // Strictly rising values rule out both a repeated percentage and a step back. Gaps are
    // allowed, since one read may cover more than one percent.
    for (int i = 1; i < posted.size(); ++i)
        QVERIFY2(posted[i] > posted[i - 1], qPrintable(QString::number(posted[i])));
}

using Reports = QVector<QPair<qint64, qint64>>;

void tst_Downloader::progressReportsBecomePercentages_data()
{
    QTest::addColumn<Reports>("reports"); // (received, total) as the network layer reports them
    QTest::addColumn<QList<int>>("posted");
    // A total of -1 or 0 counts as 0 percent, which is also the starting value, so there is no
    // change to post.
    QTest::newRow("no total: nothing") << Reports{{0, -1}, {500, -1}, {900, 0}} << QList<int>{};
    // The reports give 0, 0, 1, 1, 2 and 100 percent; without the starting 0 and the repeats, 1, 2
    // and 100 remain.
    QTest::newRow("each change once") << Reports{{0, 1000}, {5, 1000}, {10, 1000}, {19, 1000}, {20, 1000}, {1000, 1000}}
                                      << QList<int>{1, 2, 100};
    // 99.9 and 99.95 percent are both cut to 99, so 99 is posted once and 100 is kept for a
    // complete body.
    QTest::newRow("truncated") << Reports{{999, 1000}, {1999, 2000}} << QList<int>{99};
    // 6,442,450,944 of 8,589,934,592 bytes. Neither number fits into 32 bits, so the calculation
    // has to stay in 64 bits to reach 75.
    QTest::newRow("beyond 2 GiB") << Reports{{Q_INT64_C(3) << 31, Q_INT64_C(4) << 31}} << QList<int>{75};
    // An unknown total after 50 percent counts as 0 again, and as that is a change it is posted.
    QTest::newRow("falls back") << Reports{{500, 1000}, {0, -1}} << QList<int>{50, 0};
}

void tst_Downloader::progressReportsBecomePercentages()
{
    QFETCH(Reports, reports);
    QFETCH(QList<int>, posted);
    // A peer that never answers keeps the transfer open while the reports are fed in; without a
    // time limit, only the cancel after them ends the wait.
    FaultyPeer peer(FaultyPeer::Behaviour::NeverAnswers);
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    DownloadSettings settings = quickSettings(QStringLiteral("http://127.0.0.1:%1/x.bin").arg(peer.serverPort()));
    CancellableWait wait;
    settings.wait = &wait;
    settings.timeoutMs = 0;
    CDownloader downloader;
    QList<int> seen;
    connect(&downloader, &CDownloader::percentPosted, this, [&seen](int percent) { seen << percent; });
    // Runs inside the wait loop of download(), when the transfer is open and the wait has its
    // record. Its own copy of the reports makes it independent of the fetched variable.
    QTimer::singleShot(0, this, [&downloader, &wait, reports] {
        // The slot is called by name, so the compiler does not notice when it is renamed or its
        // parameters change. Caller and downloader live in the same thread, so each call completes
        // before the next, and all of them before the cancel.
        for (const auto& report : reports)
            QMetaObject::invokeMethod(&downloader, "replyDownloadProgress", Q_ARG(qint64, report.first),
                                      Q_ARG(qint64, report.second));
        wait.cancel();
    });
    QVERIFY(!downloader.download(settings));
    QCOMPARE(seen, posted);
    // A cancel is no failure of the transfer: nothing to report, nothing kept.
    QVERIFY(downloader.errorString.isEmpty());
    QVERIFY(downloader.body.isEmpty());
}

void tst_Downloader::failuresGiveTheNetworkLayersText_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("mentions");
    // Listening without a port number lets the system pick a free one. Once the server is closed
    // nothing accepts connections there, so a connection attempt is refused at once.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 refusedPort = closed.serverPort();
    closed.close();
    QTest::newRow("404") << url(QStringLiteral("missing.bin")) << QStringLiteral("Not Found");
    QTest::newRow("refused") << QStringLiteral("https://127.0.0.1:%1/kvb_update/2026/info_v2.bin").arg(refusedPort)
                             << QStringLiteral("refused");
}

void tst_Downloader::failuresGiveTheNetworkLayersText()
{
    QFETCH(QString, address);
    QFETCH(QString, mentions);
    CDownloader downloader;
    QVERIFY(!downloader.download(quickSettings(address)));
    QCOMPARE(downloader.errorString, networkLayerError(address));
    // Two texts could also be equal because both requests failed for some other reason; the word
    // ties the failure to the one this row is about.
    QVERIFY2(downloader.errorString.contains(mentions), qPrintable(downloader.errorString));
}

void tst_Downloader::errorStatusReadsInQtsCatalogue_data()
{
    QTest::addColumn<NginxServer::Protocol>("protocol");
    QTest::addColumn<QString>("answer");
    QTest::newRow("HTTP/1.1: its reason phrase") << NginxServer::Protocol::Http1 << "Not Found";
    QTest::newRow("HTTP/2: its status code") << NginxServer::Protocol::Http2 << "404";
}

// Qt builds the text of an error status from its English source: with Qt's German catalogue
// installed, as the command line and a German window install it, it reads in German all the same.
void tst_Downloader::errorStatusReadsInQtsCatalogue()
{
    QFETCH(NginxServer::Protocol, protocol);
    QFETCH(QString, answer);
    NginxServer peer(protocol);
    // The peer's CA is added to the trusted ones; its file goes with the peer, so the later cases
    // find the suite's bundle named again.
    const QByteArray suiteBundle = qgetenv("KV_EXTRA_CA_BUNDLE");
    const auto restore = qScopeGuard([&suiteBundle] { qputenv("KV_EXTRA_CA_BUNDLE", suiteBundle); });
    QString error;
    QVERIFY2(peer.start(&error) && trustServerCa(peer, &error), qPrintable(error));
    QTranslator german;
    QVERIFY(german.load(QStringLiteral(KV_QT_CATALOGUE_DE)));
    QVERIFY(QCoreApplication::installTranslator(&german));
    const QString address = updateServerBaseUrl(peer.host(), year) + QStringLiteral("missing.bin");
    CDownloader downloader;
    const bool loaded = downloader.download(quickSettings(address));
    QCoreApplication::removeTranslator(&german);
    QVERIFY(!loaded);
    QCOMPARE(downloader.errorString, QStringLiteral("Bei der Übertragung von %1 trat ein Fehler auf - Die Antwort des "
                                                    "Servers ist: %2").arg(address, answer));
}

void tst_Downloader::failureWhoseEndComesLateIsEndedOnce()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QString address = QStringLiteral("https://127.0.0.1:%1/kvb_update/2026/info_v2.bin").arg(closed.serverPort());
    closed.close();
    const LateEndOfReply lateEnd;
    const WarningRecorder recorder;
    CDownloader downloader;
    QVERIFY(!downloader.download(quickSettings(address)));
    QVERIFY2(downloader.errorString.contains(QLatin1String("refused")), qPrintable(downloader.errorString));
    // Done while recorder still exists, so that warnings given during the pending deletions are
    // among those checked below.
    flushDeferredDeletes();
    const QStringList fromTheNetwork = recorder.warnings.filter(QStringLiteral("QNetworkReply"));
    QVERIFY2(fromTheNetwork.isEmpty(), qPrintable(fromTheNetwork.join(QLatin1Char('\n'))));
}

void tst_Downloader::untrustedCertificatesNeverYieldABody_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<Reasons>("expectedReasons");
    QTest::newRow("CA not trusted")
        << 0 << Reasons{QSslError::UnableToGetLocalIssuerCertificate, QSslError::UnableToVerifyFirstCertificate};
    QTest::newRow("certificate for another host") << 1 << Reasons{QSslError::HostNameMismatch};
}

void tst_Downloader::untrustedCertificatesNeverYieldABody()
{
    QFETCH(int, which);
    const NginxServer& peer = which == 0 ? untrustedServer : wrongNameServer;
    const QString address = updateServerBaseUrl(peer.host(), year) + QStringLiteral("small.bin");
    CDownloader downloader;
    QVERIFY(!downloader.download(quickSettings(address)));
    QVERIFY(downloader.body.isEmpty());
    QCOMPARE(downloader.errorString, networkLayerError(address));
    QVERIFY2(downloader.errorString.contains(QStringLiteral("SSL")), qPrintable(downloader.errorString));
    // The handshake fails before any HTTP request is sent, so the access log stays empty for this
    // file. The count covers the comparison request in networkLayerError too.
    QCOMPARE(peer.requestCount(QStringLiteral("/kvb_update/2026/small.bin")), 0);
    // The reasons are kept for the log line.
    QFETCH(Reasons, expectedReasons);
    QList<QSslError::SslError> reasons;
    for (const QSslError& error : downloader.certificateErrors)
        reasons << error.error();
    // The order counts as well as the content: the list must match the sequence in which the
    // errors were kept.
    QCOMPARE(reasons, expectedReasons);
}

void tst_Downloader::silentPeerRunsIntoTheTimeLimit()
{
    FaultyPeer peer(FaultyPeer::Behaviour::NeverAnswers);
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    DownloadSettings settings = quickSettings(QStringLiteral("http://127.0.0.1:%1/x.bin").arg(peer.serverPort()));
    settings.timeoutMs = 400;
    bool arrived = false;
    awaitRequestInsideTheLoop(this, peer, arrived);
    CDownloader downloader;
    QVERIFY(!downloader.download(settings));
    QVERIFY(arrived);
    // A time limit that runs out gives false without a text, just as a cancel does; errorString
    // alone cannot tell the two apart.
    QVERIFY(downloader.errorString.isEmpty());
    QVERIFY(downloader.body.isEmpty());
    QCOMPARE(peer.connections, 1);
    QCOMPARE(peer.requestLines, (QList<QByteArray>{"GET /x.bin HTTP/1.1"}));
    // The closed reply's late signals (cancellation error, finished) change nothing.
    flushDeferredDeletes();
    QCoreApplication::processEvents();
    QVERIFY(downloader.errorString.isEmpty());
    QVERIFY(downloader.body.isEmpty());
}

void tst_Downloader::bodiesAboveTheLimitAreRefused_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("expected");
    const qint64 small = smallBody.size();
    const qint64 text = textBody.size();
    // The limit itself is still allowed: the 5000 bytes of small.bin pass with a limit of 5000 and
    // are refused with 4999.
    QTest::newRow("announced size, at the limit") << QStringLiteral("small.bin") << small << true << smallBody;
    QTest::newRow("announced size, one above") << QStringLiteral("small.bin") << small - 1 << false << QByteArray();
    // With no announced size to compare, only counting the bytes as they arrive can enforce the
    // limit.
    QTest::newRow("no total size, at the limit") << QStringLiteral("chunked.txt") << text << true << textBody;
    QTest::newRow("no total size, one above") << QStringLiteral("chunked.txt") << text - 1 << false << QByteArray();
    QTest::newRow("empty body, limit 0") << QStringLiteral("empty.bin") << qint64(0) << true << QByteArray();
}

void tst_Downloader::bodiesAboveTheLimitAreRefused()
{
    QFETCH(QString, fileName);
    QFETCH(qint64, limit);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, expected);
    DownloadSettings settings = quickSettings(url(fileName));
    settings.maxBodySize = limit;
    CDownloader downloader;
    QCOMPARE(downloader.download(settings), accepted);
    QCOMPARE(downloader.body, expected);
    // The text names the limit, not the size of the reply, which is unknown for a body without a
    // total.
    const QString refusal = QStringLiteral("Die Antwort des Servers ist größer als die erlaubten %1 Bytes.").arg(limit);
    QCOMPARE(downloader.errorString, accepted ? QString() : refusal);
}

void tst_Downloader::floodingPeersAreCutOff_data()
{
    QTest::addColumn<FaultyPeer::Behaviour>("behaviour");
    QTest::newRow("endless body") << FaultyPeer::Behaviour::EndlessBody;
    QTest::newRow("Content-Length 10^12") << FaultyPeer::Behaviour::HugeLength;
}

void tst_Downloader::floodingPeersAreCutOff()
{
    QFETCH(FaultyPeer::Behaviour, behaviour);
    FaultyPeer peer(behaviour);
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    DownloadSettings settings = quickSettings(QStringLiteral("http://127.0.0.1:%1/info_v2.bin").arg(peer.serverPort()));
    settings.maxBodySize = 68;
    settings.timeoutMs = 60000; // only a downloader without a limit waits for it
    const PeakMemory memory;
    CDownloader downloader;
    QVERIFY(!downloader.download(settings));
    QCOMPARE(downloader.errorString, QStringLiteral("Die Antwort des Servers ist größer als die erlaubten 68 Bytes."));
    QVERIFY(downloader.body.isEmpty());
    // The peer stops by itself at 256 MiB. Staying below that shows that the downloader ended the
    // transfer, not that the peer ran out of data.
    QVERIFY(peer.floodSent < FaultyPeer::floodSize);
    // Placed after the other checks, so that a build or machine without usable memory figures
    // still tests the refusal itself.
    if (builtWithAddressSanitizer() || !memory.available())
        QSKIP("peak memory is not meaningful here");
    // The peer runs in this process too, so the rise includes its send queue. topUp adds a 64 KiB
    // piece only below 256 KiB, which keeps that queue under 320 KiB and far from the 32 MiB
    // allowed here.
    QVERIFY2(memory.riseKilobytes() < 32 * 1024, qPrintable(QString::number(memory.riseKilobytes())));
}

void tst_Downloader::secondDownloadOnTheSameObject()
{
    CDownloader downloader;
    QVERIFY(downloader.download(quickSettings(url(QStringLiteral("small.bin")))));
    QVERIFY(!downloader.download(quickSettings(url(QStringLiteral("missing.bin")))));
    QCOMPARE(downloader.body, smallBody); // kept from the first transfer
    QVERIFY(downloader.errorString.contains(QStringLiteral("Not Found")));
    const QString firstError = downloader.errorString;

    // The 4000 bytes arrive as ten pieces of 400, about 20 ms apart, so the body has to be put
    // together from several reads.
    FaultyPeer peer(FaultyPeer::Behaviour::Slow);
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    QVERIFY(downloader.download(quickSettings(QStringLiteral("http://127.0.0.1:%1/slow.bin").arg(peer.serverPort()))));
    QCOMPARE(downloader.body, FaultyPeer::slowBody());
    QCOMPARE(downloader.errorString, firstError); // success does not clear it

    FaultyPeer broken(FaultyPeer::Behaviour::ClosesMidBody);
    QVERIFY(broken.listen(QHostAddress::LocalHost));
    const QString brokenUrl = QStringLiteral("http://127.0.0.1:%1/broken.bin").arg(broken.serverPort());
    QVERIFY(!downloader.download(quickSettings(brokenUrl)));
    // Connects to the broken peer a second time, which works because it treats each connection in
    // the same way.
    QCOMPARE(downloader.errorString, networkLayerError(brokenUrl));
    // 100 of the 1000 announced bytes did arrive; they must not replace or extend the body kept
    // from the last success.
    QCOMPARE(downloader.body, FaultyPeer::slowBody());

    // The managers of earlier downloads are removed by deferred deletion and would still be
    // counted as children without this.
    flushDeferredDeletes();
    QCOMPARE(downloader.findChildren<QNetworkAccessManager*>().size(), 1); // earlier ones are gone
}

void tst_Downloader::serverDownloadsSendTheDisplayNameAndShareConnections()
{
    QObject window;
    for (const QString& fileName : {QStringLiteral("small.bin"), QStringLiteral("large.bin")}) {
        DownloadSettings settings;
        setupWindowDownload(window, server.host(), settings, fileName);
        // A new downloader for each file, so a shared connection can only come from the manager
        // that belongs to window.
        CDownloader downloader;
        QVERIFY2(downloader.download(settings), qPrintable(downloader.errorString));
    }
    QCOMPARE(window.findChildren<QNetworkAccessManager*>().size(), 1);
    QStringList connections;
    for (const QString& line : server.accessLogLines()) {
        const QStringList fields = line.split(QLatin1Char(' '));
        // Field 1 is the status and field 2 identifies the connection. value() gives an empty
        // string for a line with too few fields, which then simply does not match.
        if (line.endsWith(QLatin1Char(' ') + displayName) && fields.value(1) == QLatin1String("200")) {
            connections << fields.value(2);
            QCOMPARE(fields.value(3), QStringLiteral("cookie=-")); // the shared manager keeps none
        }
    }
    // Holds only while no earlier case has fetched from server under the display name. The next
    // case does so three times and therefore has to stay behind this one.
    QCOMPARE(connections.size(), 2);
    QCOMPARE(connections.first(), connections.last()); // one TLS connection served both
}

void tst_Downloader::repliesOfTheSharedManagerGoWithTheirDownloader()
{
    // Run as the search slot runs them, from an event handler of an outer loop: deletions
    // scheduled there wait for that loop, not for the downloads' own wait loops.
    QObject window;
    int succeeded = 0;
    // Stays -1 if the handler never gets as far as counting, so that the check for 0 cannot pass
    // by default.
    int repliesLeft = -1;
    QEventLoop outer;
    QTimer::singleShot(0, &outer, [&] {
        for (int i = 0; i < 3; ++i) {
            DownloadSettings settings;
            setupWindowDownload(window, server.host(), settings, QStringLiteral("small.bin"));
            CDownloader downloader;
            // The whole && expression is the condition of ?:, so a round adds 1 only if the
            // download succeeded and its body matches.
            succeeded += downloader.download(settings) && downloader.body == smallBody ? 1 : 0;
        }
        // Counted before control returns to the outer loop, so a reply merely scheduled for
        // deletion would still be found. 0 means that each reply was gone when its downloader was.
        repliesLeft = sharedAccessManager(&window)->findChildren<QNetworkReply*>().size();
        outer.quit();
    });
    outer.exec();
    QCOMPARE(succeeded, 3);
    QCOMPARE(repliesLeft, 0);
}

// The bundles' CAs join the default list; the system's roots stay out of it, looked up by Qt as a
// handshake needs them (tst_serversettings' systemRootsStayTrusted fetches through one).
void tst_Downloader::extraCaBundleKeepsTheSystemRoots()
{
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    if (system.isEmpty())
        QSKIP("this machine has no system CA certificates");
    const QList<QSslCertificate> trusted = QSslConfiguration::defaultConfiguration().caCertificates();
    QVERIFY(!trusted.contains(system.first()));
    QVERIFY(!trusted.contains(system.last()));
    QVERIFY(trusted.contains(QSslCertificate::fromPath(server.caCertificatePath()).value(0)));
    QVERIFY(!trusted.contains(QSslCertificate::fromPath(untrustedServer.caCertificatePath()).value(0)));
}

void tst_Downloader::requestsGoThroughTheSystemProxy()
{
    FaultyPeer proxy(FaultyPeer::Behaviour::NeverAnswers);
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    qputenv("https_proxy", QByteArrayLiteral("http://127.0.0.1:") + QByteArray::number(proxy.serverPort()));
    QVERIFY(installExtraCaCertificates()); // also switches to the system's proxy configuration
    // Loopback hosts never go through a proxy, so the name is one only the proxy could resolve.
    DownloadSettings settings = quickSettings(QStringLiteral("https://update.kontovia.invalid/kvb_update/2026/small.bin"));
    settings.timeoutMs = 1000; // the proxy never answers
    bool arrived = false;
    awaitRequestInsideTheLoop(this, proxy, arrived);
    CDownloader downloader;
    // Kept in a variable so that the environment variable is removed before the checks below,
    // which may leave the function early.
    const bool result = downloader.download(settings);
    qunsetenv("https_proxy");
    QVERIFY(arrived);
    QVERIFY(!result);
    QVERIFY(downloader.errorString.isEmpty());
    // For an HTTPS address the proxy is asked only for a tunnel to host and port, here the default
    // 443; the path of the file does not appear in the request.
    QCOMPARE(proxy.requestLines, (QList<QByteArray>{"CONNECT update.kontovia.invalid:443 HTTP/1.1"}));
}

// Creates a QCoreApplication, which is enough for the sockets, timers and event loops used here.
// The include below it brings in the meta-object code of the test class and has to follow the
// class definition.
QTEST_GUILESS_MAIN(tst_Downloader)
#include "tst_downloader.moc"
