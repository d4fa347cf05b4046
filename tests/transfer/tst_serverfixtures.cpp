/*
 * Fetches files from local nginx servers, directly and through a relay that delays the traffic,
 * and checks content, protocol, log lines and timing. initTestCase() starts one server for each
 * protocol and gives both the same two files. The data-driven tests choose a server by protocol,
 * build the address with url() and pass it to get(), which returns a Fetched. Both servers and
 * their logs last for the whole suite, so these tests count the log lines before a request and
 * look only at those added after it. The other two tests bring a server of their own.
 */
#include "latencyrelay.h"
#include "nginxserver.h"
#include "testsupport.h"
#include "transfer/downloader.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <memory>

namespace {
const int year = 2026;
using Protocol = NginxServer::Protocol;

// The same size gives the same bytes each time. The product wraps in unsigned arithmetic, and the
// cast keeps bits 11 to 18: index 0 gives 0, index 1 gives 2654435761 >> 11 = 1296111, whose low
// byte is 239. Unlike one repeated byte, this shows when a piece of the body was lost or moved on
// its way.
QByteArray patterned(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((unsigned(i) * 2654435761u) >> 11);
    return bytes;
}

struct Fetched {
    // Stays like this when get() gives up waiting, so an unfinished request cannot pass for a
    // success.
    QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
    QByteArray body;
    bool http2 = false;
    qint64 elapsedMs = 0;
};

enum class Http2 { Allowed, NotAsked };
enum class Close { KeepAlive, AfterReply };

// One GET on a fresh access manager, as a client with a cold connection sends it.
Fetched get(const QString& url, Http2 http2, Close close = Close::KeepAlive)
{
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(url)};
    // Set in both cases, since the default of this attribute differs between Qt 5 and Qt 6.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, http2 == Http2::Allowed);
    if (close == Close::AfterReply)
        request.setRawHeader("Connection", "close");
    QElapsedTimer timer;
    timer.start();
    // The reply is also a child of network. Declared later, it is destroyed first and leaves its
    // parent, so it is not deleted twice.
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit); // a hung relay fails instead of hanging
    loop.exec();
    Fetched fetched;
    fetched.elapsedMs = timer.elapsed();
    if (!reply->isFinished())
        return fetched;
    fetched.error = reply->error();
    fetched.body = reply->readAll();
    fetched.http2 = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    return fetched;
}

LatencyRelay::Settings relayTo(const NginxServer& server, int delayMs)
{
    LatencyRelay::Settings settings;
    settings.targetPort = quint16(server.port());
    settings.delayMs = delayMs;
    // Twice the 60 seconds get() waits, so a stuck fetch reaches that limit before the relay ends
    // by itself.
    settings.lifetimeMs = 120000;
    settings.windowBytes = 256 * 1024; // far below the body: the relay must wait for its reader
    return settings;
}
}

// These let the enums travel through addColumn() and QFETCH(). The macro has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(NginxServer::Protocol)
Q_DECLARE_METATYPE(Http2)
Q_DECLARE_METATYPE(Close)

// The servers the transfer and search suites run against: nginx in either protocol, and the
// relay that puts a round trip between a client and it.
class tst_ServerFixtures : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void startsWhateverTheApplicationIsCalled();
    void requestsAreLoggedWithTheirProtocol_data();
    void requestsAreLoggedWithTheirProtocol();
    void relayedRequestsArriveWholeAndLate_data();
    void relayedRequestsArriveWholeAndLate();
    void relayEndsItsConnectionsWithItsLifetime();

private:
    NginxServer& server(Protocol protocol) { return protocol == Protocol::Http2 ? http2Server : http1Server; }
    // An empty host means the server's own; a relay's host sends the same path through the relay.
    // The file name is added without a separator, so the base URL has to end in a slash.
    QString url(Protocol protocol, const QString& host, const QString& fileName)
    {
        return updateServerBaseUrl(host.isEmpty() ? server(protocol).host() : host, year) + fileName;
    }

    // Relies on HTTP/1.1 being the default protocol of NginxServer; server() hands this one out
    // for Protocol::Http1.
    NginxServer http1Server;
    NginxServer http2Server{Protocol::Http2};
    QByteArray largeBody;
};

void tst_ServerFixtures::initTestCase()
{
    QString error;
    largeBody = patterned(4 * 1024 * 1024);
    for (NginxServer* each : {&http1Server, &http2Server}) {
        QVERIFY2(each->start(&error), qPrintable(error));
        // get() does not ignore TLS errors, so each server's CA must be trusted before the first
        // fetch.
        QVERIFY2(trustServerCa(*each, &error), qPrintable(error));
        QVERIFY(writeFile(each->yearFolder(year) + QStringLiteral("/small.bin"), "small body"));
        QVERIFY(writeFile(each->yearFolder(year) + QStringLiteral("/large.bin"), largeBody));
    }
}

void tst_ServerFixtures::startsWhateverTheApplicationIsCalled()
{
    const QString name = QCoreApplication::applicationName();
    // The name with spaces is in force only while the server object is constructed. It is put back
    // before the first check that could return early, so later tests do not inherit it.
    QCoreApplication::setApplicationName(QStringLiteral("Kontovia Aktualisierung Version 2.0"));
    NginxServer named;
    QCoreApplication::setApplicationName(name);
    QString error;
    QVERIFY2(named.start(&error), qPrintable(error));
    QVERIFY(writeFile(named.yearFolder(year) + QStringLiteral("/small.bin"), "small body"));
    QVERIFY2(trustServerCa(named, &error), qPrintable(error));
    QCOMPARE(get(updateServerBaseUrl(named.host(), year) + QStringLiteral("small.bin"), Http2::NotAsked).body,
             QByteArray("small body"));
}

void tst_ServerFixtures::requestsAreLoggedWithTheirProtocol_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<Http2>("http2");
    QTest::addColumn<QString>("logged");
    // Both sides decide the protocol: HTTP/2.0 is expected only where the server speaks it and the
    // client allows it. In the other two rows one side is missing and HTTP/1.1 is used.
    QTest::newRow("default server, HTTP/2 allowed") << Protocol::Http1 << Http2::Allowed << "HTTP/1.1";
    QTest::newRow("HTTP/2 server, HTTP/2 allowed") << Protocol::Http2 << Http2::Allowed << "HTTP/2.0";
    QTest::newRow("HTTP/2 server, not asked for") << Protocol::Http2 << Http2::NotAsked << "HTTP/1.1";
}

void tst_ServerFixtures::requestsAreLoggedWithTheirProtocol()
{
    QFETCH(Protocol, protocol);
    QFETCH(Http2, http2);
    QFETCH(QString, logged);
    const int before = server(protocol).protocolLogLines().size();
    const Fetched fetched = get(url(protocol, QString(), QStringLiteral("small.bin")), http2);
    QCOMPARE(fetched.error, QNetworkReply::NoError);
    QCOMPARE(fetched.body, QByteArray("small body"));
    QCOMPARE(fetched.http2, logged == QLatin1String("HTTP/2.0"));
    // Drops the lines of earlier rows. The whole remaining list is compared, so a second request
    // would fail the test as well as a wrong protocol.
    const QStringList lines = server(protocol).protocolLogLines().mid(before);
    QCOMPARE(lines, QStringList{QStringLiteral("/kvb_update/%1/small.bin %2").arg(year).arg(logged)});
}

void tst_ServerFixtures::relayedRequestsArriveWholeAndLate_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<Close>("close");
    QTest::newRow("HTTP/1.1") << Protocol::Http1 << Close::KeepAlive;
    // Here the end of the connection follows close behind the last bytes, and the relay must still
    // deliver those it is holding back.
    QTest::newRow("HTTP/1.1, the server closes after the reply") << Protocol::Http1 << Close::AfterReply;
    QTest::newRow("HTTP/2 through the relay's TLS") << Protocol::Http2 << Close::KeepAlive;
}

void tst_ServerFixtures::relayedRequestsArriveWholeAndLate()
{
    QFETCH(Protocol, protocol);
    QFETCH(Close, close);
    const int delayMs = 50;
    LatencyRelay relay;
    QString error;
    QVERIFY2(relay.start(relayTo(server(protocol), delayMs), &error), qPrintable(error));
    // The relay must have a host of its own: a request that went straight to the server would pass
    // the content checks too.
    QVERIFY(relay.host() != server(protocol).host());
    const int before = server(protocol).protocolLogLines().size();

    const Fetched fetched = get(url(protocol, relay.host(), QStringLiteral("large.bin")), Http2::Allowed, close);
    QCOMPARE(fetched.error, QNetworkReply::NoError);
    // The size tells a body cut short from one that was altered, which the digests below would
    // not.
    QCOMPARE(fetched.body.size(), largeBody.size());
    QCOMPARE(QCryptographicHash::hash(fetched.body, QCryptographicHash::Sha256),
             QCryptographicHash::hash(largeBody, QCryptographicHash::Sha256));
    QCOMPARE(fetched.http2, protocol == Protocol::Http2);
    // One connection and one log line show that the body arrived whole at the first attempt, not
    // after a repeat.
    QCOMPARE(relay.acceptedConnections(), 1);
    QCOMPARE(server(protocol).protocolLogLines().mid(before).size(), 1);
    // The request waits one delay out, its reply one back, besides the TLS handshake's trips.
    QVERIFY2(fetched.elapsedMs >= 2 * delayMs, qPrintable(QString::number(fetched.elapsedMs)));
}

void tst_ServerFixtures::relayEndsItsConnectionsWithItsLifetime()
{
    QTcpServer silent; // accepts and never answers: nothing but the relay's end closes the client
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    LatencyRelay::Settings settings;
    settings.targetPort = silent.serverPort();
    settings.delayMs = 1;
    settings.lifetimeMs = 500;
    LatencyRelay relay;
    QString error;
    QVERIFY2(relay.start(settings, &error), qPrintable(error));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, relay.port());
    QVERIFY(client.waitForConnected(10000));
    client.write("GET / HTTP/1.1\r\n\r\n");
    // Waiting with QTRY keeps the event loop running, which silent needs to notice the connection.
    // It also proves that the relay had reached its target before its lifetime ended.
    QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!relay.isRunning(), 10000);
    QCOMPARE(relay.acceptedConnections(), 1);
    // Not only the open connection has to end: the port must no longer accept new clients either.
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, relay.port());
    QVERIFY(!late.waitForConnected(10000));
}

QTEST_GUILESS_MAIN(tst_ServerFixtures)
#include "tst_serverfixtures.moc"
