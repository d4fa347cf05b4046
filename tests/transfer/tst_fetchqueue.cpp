#include "httpspeer.h"
#include "lateendofreply.h"
#include "nginxserver.h"
#include "testsupport.h"
#include "transfer/fetchqueue.h"
#include "transfer/progressinfo.h"
#include "transfer/transferwait.h"

#include <QNetworkAccessManager>
#include <QtTest>

Q_DECLARE_METATYPE(HttpsPeer::Answer)
Q_DECLARE_METATYPE(QList<HttpsPeer::Answer>)

namespace {
QByteArray path(int i)
{
    return "/kvb_update/2031/f" + QByteArray::number(i) + ".bin";
}

QByteArray body(int i)
{
    return QByteArray(1000 + i, char('a' + i));
}

// Bytes that differ along the body, so that a part in the wrong place shows.
QByteArray patterned(int size)
{
    QByteArray bytes(size, 0);
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 23);
    return bytes;
}

// Waits as a run without a window does, up to a bound: a fetch that never ends fails the case
// instead of holding the suite.
class BoundedWait : public TransferWait
{
public:
    bool wait(CProgressThreadInfo* info) override
    {
        info->timeLimitMs = 120000;
        return LoopTransferWait().wait(info);
    }
};

// Notes what the queue has in flight when the caller starts waiting, then waits as told: in an
// event loop, or not at all (a cancel).
class NotingWait : public TransferWait
{
public:
    explicit NotingWait(const FetchQueue& queue, bool cancel) : queue(queue), cancel(cancel) {}
    bool wait(CProgressThreadInfo* info) override
    {
        inFlightAtWait = queue.inFlight();
        return cancel ? false : LoopTransferWait().wait(info);
    }
    const FetchQueue& queue;
    const bool cancel;
    int inFlightAtWait = -1;
};

// Cancels once a reply of network has reported its error.
class CancelAfterError : public TransferWait
{
public:
    explicit CancelAfterError(const QNetworkAccessManager& network) : network(network) {}
    bool wait(CProgressThreadInfo*) override
    {
        errorSeen = QTest::qWaitFor([this] {
            const auto replies = network.findChildren<QNetworkReply*>();
            return std::any_of(replies.cbegin(), replies.cend(),
                               [](const QNetworkReply* r) { return r->error() != QNetworkReply::NoError; });
        }, 30000);
        return false;
    }
    const QNetworkAccessManager& network;
    bool errorSeen = false;
};
}

// The queue's own rules, apart from the search: what may wait ahead, what runs at once, and
// that files are handed over whatever order they are taken in.
class TestFetchQueue : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void boundsTheBytesAhead_data();
    void boundsTheBytesAhead();
    void handsOverInAnyOrder();
    void keepsToItsRequestsInFlight_data();
    void keepsToItsRequestsInFlight();
    void spreadsOverManagersOverHttp1_data();
    void spreadsOverManagersOverHttp1();
    void nginxOverHttp1OpensMoreThanSixConnections();
    void fileNeededNowWaitsForASlot();
    void fileNeededNowGoesOutFirst();
    void cancelAfterAFailureWhoseEndComesLate();
    void servesOverHttp2();
    void failedTryEndsWithoutItsFinish_data();
    void failedTryEndsWithoutItsFinish();
    void silentConnectionIsLeft();
    void shortPartIsContinued_data();
    void shortPartIsContinued();
    void goAway_data();
    void goAway();
    void connectionRenewedBeforeTheServersLimit();

private:
    DownloadSettings settingsFor(int i) const;

    NginxServer nginx;
    std::unique_ptr<HttpsPeer> peer;
    QNetworkAccessManager network;
};

void TestFetchQueue::initTestCase()
{
    QString error;
    QVERIFY2(nginx.start(&error) && trustServerCa(nginx, &error), qPrintable(error));
}

void TestFetchQueue::init()
{
    peer = std::make_unique<HttpsPeer>(nginx.certificatePath(), nginx.keyPath());
    QVERIFY(peer->start());
    for (int i = 0; i < 8; ++i)
        peer->setFile(path(i), body(i));
}

DownloadSettings TestFetchQueue::settingsFor(int i) const
{
    DownloadSettings settings(QStringLiteral("https://%1%2").arg(peer->host(), QString::fromLatin1(path(i))));
    settings.maxBodySize = 1 << 20;
    return settings;
}

void TestFetchQueue::boundsTheBytesAhead_data()
{
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<qint64>("maxBytesAhead");
    QTest::addColumn<int>("maxWaiting");
    QTest::addColumn<int>("queuedBeforeFull");
    QTest::newRow("three of 10000 bytes in 35000") << qint64(10000) << qint64(35000) << 64 << 3;
    QTest::newRow("empty files count as 4096 bytes") << qint64(0) << qint64(20000) << 64 << 4;
    QTest::newRow("one larger than the bound still goes alone") << qint64(50000) << qint64(35000) << 64 << 1;
    QTest::newRow("small files up to the files waiting") << qint64(100) << qint64(1 << 20) << 5 << 5;
}

void TestFetchQueue::boundsTheBytesAhead()
{
    QFETCH(qint64, expectedSize);
    QFETCH(qint64, maxBytesAhead);
    QFETCH(int, maxWaiting);
    QFETCH(int, queuedBeforeFull);
    FetchPolicy policy;
    policy.maxBytesAhead = maxBytesAhead;
    policy.maxWaiting = maxWaiting;
    FetchQueue queue(&network, policy);
    QList<FetchQueue::Ticket> tickets;
    while (queue.hasRoomFor(expectedSize) && tickets.size() < 8)
        tickets.append(queue.enqueue(settingsFor(int(tickets.size())), expectedSize));
    QCOMPARE(int(tickets.size()), queuedBeforeFull);
    // Taking one makes room for one.
    const FetchResult first = queue.take(tickets.takeFirst());
    QVERIFY2(first.ok, qPrintable(first.errorText));
    QCOMPARE(first.body, body(0));
    QVERIFY(queue.hasRoomFor(expectedSize));
    QCOMPARE(queue.bytesAhead(), qint64(tickets.size()) * qMax<qint64>(expectedSize, 4096));
}

void TestFetchQueue::handsOverInAnyOrder()
{
    FetchQueue queue(&network, FetchPolicy());
    QList<FetchQueue::Ticket> tickets;
    for (int i = 0; i < 4; ++i)
        tickets.append(queue.enqueue(settingsFor(i), body(i).size()));
    for (int i : {3, 1, 0, 2}) {
        const FetchResult result = queue.take(tickets.at(i));
        QVERIFY2(result.ok, qPrintable(result.errorText));
        QCOMPARE(result.body, body(i));
    }
    QVERIFY(queue.isEmpty());
    QCOMPARE(queue.bytesAhead(), qint64(0));
}

void TestFetchQueue::keepsToItsRequestsInFlight_data()
{
    QTest::addColumn<int>("maxInFlight");
    QTest::addColumn<int>("expected");
    QTest::newRow("three") << 3 << 3;
    // More would wait unsent for one of Qt's six connections while their clocks ran.
    QTest::newRow("ten asked for, six at most") << 10 << 6;
}

void TestFetchQueue::keepsToItsRequestsInFlight()
{
    QFETCH(int, maxInFlight);
    QFETCH(int, expected);
    for (int i = 0; i < 8; ++i)
        peer->script(path(i), {HttpsPeer::Answer::NeverAnswer});
    FetchPolicy policy;
    policy.maxInFlight = maxInFlight;
    FetchQueue queue(&network, policy);
    for (int i = 0; i < 8; ++i)
        queue.enqueue(settingsFor(i), 1000);
    QTRY_COMPARE(int(peer->requests().size()), expected);
    QCOMPARE(queue.inFlight(), expected);
    QTest::qWait(200); // none of the others may follow while these hang
    QCOMPARE(int(peer->requests().size()), expected);
    queue.abortAll();
    QCOMPARE(queue.inFlight(), 0);
}

void TestFetchQueue::spreadsOverManagersOverHttp1_data()
{
    QTest::addColumn<int>("managers");
    QTest::addColumn<int>("expected");
    QTest::newRow("eight managers: 48 at once") << 8 << 48;
    QTest::newRow("one manager: six, as a browser") << 1 << 6;
    QTest::newRow("more asked for than the bound: 48") << 20 << 48;
}

// Once the server is known to answer over HTTP/1.1 only, the queue sends through several access
// managers, six requests each, each on a connection of its own, and never more than the bound.
void TestFetchQueue::spreadsOverManagersOverHttp1()
{
    QFETCH(int, managers);
    QFETCH(int, expected);
    const int files = 60;
    for (int i = 1; i < files; ++i) {
        peer->setFile(path(i), body(i % 20));
        peer->script(path(i), {HttpsPeer::Answer::NeverAnswer});
    }
    FetchPolicy policy;
    policy.http1Managers = managers;
    FetchQueue queue(&network, policy);
    BoundedWait bounded;
    DownloadSettings first = settingsFor(0);
    first.wait = &bounded;
    const FetchResult answered = queue.fetchNow(first); // tells the server's protocol
    QVERIFY2(answered.ok, qPrintable(answered.errorText));
    for (int i = 1; i < files; ++i)
        queue.enqueue(settingsFor(i), 1000);
    QTRY_COMPARE_WITH_TIMEOUT(int(peer->requests().size()), 1 + expected, 60000); // 48 handshakes on a loaded machine
    QCOMPARE(queue.inFlight(), expected);
    QTest::qWait(200); // none of the others may follow while these hang
    QCOMPARE(int(peer->requests().size()), 1 + expected);
    QSet<int> connections;
    for (const HttpsPeer::Request& request : peer->requests().mid(1)) {
        QVERIFY(!request.http2);
        connections.insert(request.connection);
    }
    QCOMPARE(int(connections.size()), expected);
    QVERIFY2(peer->connections() <= maxAccessManagers * maxRequestsInFlight, qPrintable(QString::number(peer->connections())));
    queue.abortAll();
    QCOMPARE(queue.inFlight(), 0);
}

// The same against nginx: a run of small files over HTTP/1.1 comes whole over more connections
// than one access manager opens (each of the managers has at least one), at most 48.
void TestFetchQueue::nginxOverHttp1OpensMoreThanSixConnections()
{
    const int year = 2031;
    const int files = 150;
    for (int i = 0; i < files; ++i)
        QVERIFY(writeFile(nginx.yearFolder(year) + QStringLiteral("/n%1.bin").arg(i), body(i % 20)));
    const int mark = int(nginx.accessLogLines().size());
    auto settings = [&](int i) {
        DownloadSettings out(QStringLiteral("https://%1/kvb_update/%2/n%3.bin").arg(nginx.host()).arg(year).arg(i));
        out.maxBodySize = 1 << 20;
        return out;
    };
    FetchQueue queue(&network, FetchPolicy());
    const FetchResult first = queue.fetchNow(settings(0)); // tells the server's protocol
    QVERIFY2(first.ok, qPrintable(first.errorText));
    QList<QPair<FetchQueue::Ticket, int>> tickets;
    auto takeFirst = [&] {
        const QPair<FetchQueue::Ticket, int> next = tickets.takeFirst();
        const FetchResult result = queue.take(next.first);
        QVERIFY2(result.ok, qPrintable(result.errorText));
        QCOMPARE(result.body, body(next.second % 20));
    };
    for (int i = 1; i < files; ++i) {
        while (!queue.hasRoomFor(1000))
            takeFirst();
        tickets.append({queue.enqueue(settings(i), 1000), i});
    }
    while (!tickets.isEmpty())
        takeFirst();
    QSet<QString> connections;
    const QStringList lines = nginx.accessLogLines().mid(mark);
    QCOMPARE(int(lines.size()), files);
    for (const QString& line : lines)
        connections.insert(line.section(QLatin1Char(' '), 2, 2));
    QVERIFY2(connections.size() > maxRequestsInFlight, qPrintable(QString::number(connections.size())));
    QVERIFY2(connections.size() <= maxAccessManagers * maxRequestsInFlight, qPrintable(QString::number(connections.size())));
}

// A file needed at once (the full payload after a failed delta) is not a request beyond those in
// flight: over HTTP/1.1 it would wait for a connection while its stall clock ran.
void TestFetchQueue::fileNeededNowWaitsForASlot()
{
    for (int i : {0, 1})
        peer->script(path(i), {HttpsPeer::Answer::NeverAnswer});
    FetchPolicy policy;
    policy.maxInFlight = 2;
    FetchQueue queue(&network, policy);
    for (int i : {0, 1})
        queue.enqueue(settingsFor(i), 1000);
    QTRY_COMPARE(int(peer->requests().size()), 2);
    NotingWait cancelling(queue, true);
    DownloadSettings now = settingsFor(2);
    now.wait = &cancelling;
    const FetchResult result = queue.fetchNow(now);
    QCOMPARE(cancelling.inFlightAtWait, 2);
    QTest::qWait(200); // it must not reach the server while the two hang
    QCOMPARE(int(peer->requestsFor(path(2)).size()), 0);
    QVERIFY(!result.ok);
}

// As soon as a request ends, the file needed at once takes its place, before those queued.
void TestFetchQueue::fileNeededNowGoesOutFirst()
{
    peer->script(path(1), {HttpsPeer::Answer::NeverAnswer});
    FetchPolicy policy;
    policy.maxInFlight = 2;
    // Two requests in flight in all: once the first answer shows HTTP/1.1, the siblings of the
    // manager would bring slots for every file at once.
    policy.http1Managers = 1;
    FetchQueue queue(&network, policy);
    for (int i : {0, 1, 3})
        queue.enqueue(settingsFor(i), 1000);
    NotingWait waiting(queue, false);
    DownloadSettings now = settingsFor(2);
    now.wait = &waiting;
    const FetchResult result = queue.fetchNow(now);
    QVERIFY2(result.ok, qPrintable(result.errorText));
    QCOMPARE(result.body, body(2));
    QList<QByteArray> order;
    for (const HttpsPeer::Request& request : peer->requests())
        order.append(request.path);
    QVERIFY(order.size() >= 3);
    QCOMPARE((QSet<QByteArray>{order.at(0), order.at(1)}), (QSet<QByteArray>{path(0), path(1)}));
    QCOMPARE(order.at(2), path(2));
    queue.abortAll();
}

void TestFetchQueue::cancelAfterAFailureWhoseEndComesLate()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    DownloadSettings refused(QStringLiteral("https://127.0.0.1:%1%2").arg(closed.serverPort()).arg(QString::fromLatin1(path(0))));
    closed.close();
    const LateEndOfReply lateEnd;
    const WarningRecorder recorder;
    FetchQueue queue(&network, FetchPolicy());
    CancelAfterError cancelling(network);
    refused.wait = &cancelling;
    const FetchResult result = queue.fetchNow(refused);
    QVERIFY(cancelling.errorSeen);
    QVERIFY(!result.ok);
    const QStringList fromTheNetwork = recorder.warnings.filter(QStringLiteral("QNetworkReply"));
    QVERIFY2(fromTheNetwork.isEmpty(), qPrintable(fromTheNetwork.join(QLatin1Char('\n'))));
}

void TestFetchQueue::servesOverHttp2()
{
    peer->offerHttp2(true);
    FetchQueue queue(&network, FetchPolicy());
    QList<FetchQueue::Ticket> tickets;
    for (int i = 0; i < 8; ++i)
        tickets.append(queue.enqueue(settingsFor(i), body(i).size()));
    for (int i = 0; i < 8; ++i) {
        const FetchResult result = queue.take(tickets.at(i));
        QVERIFY2(result.ok, qPrintable(result.errorText));
        QCOMPARE(result.body, body(i));
    }
    for (const HttpsPeer::Request& request : peer->requests())
        QVERIFY(request.http2);
    // As streams of one connection: the siblings of the manager are for HTTP/1.1 only.
    QCOMPARE(peer->connections(), 1);
}

void TestFetchQueue::failedTryEndsWithoutItsFinish_data()
{
    using A = HttpsPeer::Answer;
    QTest::addColumn<bool>("http2");
    QTest::addColumn<A>("answer");
    QTest::addColumn<bool>("endHeldBack");
    // Qt 5 reports the error of a stream twice when the connection closes in the middle of a
    // header block while other streams bring their bodies, and never finishes the reply.
    QTest::newRow("HTTP/2: headers never ended, then the close") << true << A::UnendedHeaders << false;
    QTest::newRow("HTTP/2: a cut") << true << A::CutMidBody << false;
    QTest::newRow("HTTP/1.1: a cut whose end never comes") << false << A::CutMidBody << true;
}

// A try whose reply has failed ends, whether or not Qt finishes the reply, and the file comes
// whole with the next; one that failed through an HTTP/2 connection is tried again over HTTP/1.1.
void TestFetchQueue::failedTryEndsWithoutItsFinish()
{
    QFETCH(bool, http2);
    QFETCH(HttpsPeer::Answer, answer);
    QFETCH(bool, endHeldBack);
    peer->offerHttp2(http2);
    const QByteArray large = patterned(300000);
    peer->setFile(path(7), large);
    peer->script(path(7), {answer});
    // Over HTTP/2 the other streams are under way when the connection ends.
    for (int i = 0; i < 7 && http2; ++i)
        peer->script(path(i), {HttpsPeer::Answer::StallMidBody});
    std::unique_ptr<LateEndOfReply> lateEnd(endHeldBack ? new LateEndOfReply : nullptr);
    FetchPolicy policy;
    policy.firstPauseMs = 10;
    policy.stallMs = 20000; // a bound: none of the tries needs to stall
    FetchQueue queue(&network, policy);
    BoundedWait bounded;
    QList<FetchQueue::Ticket> tickets;
    for (int i = 0; i < 8; ++i) {
        // The last once the others are out.
        if (i == 7 && http2)
            QTRY_COMPARE(int(peer->requests().size()), 7);
        DownloadSettings settings = settingsFor(i);
        settings.wait = &bounded;
        tickets.append(queue.enqueue(settings, i == 7 ? large.size() : body(i).size()));
    }
    const FetchResult cut = queue.take(tickets.at(7));
    QVERIFY2(cut.ok, qPrintable(cut.errorText));
    QVERIFY(cut.body == large);
    for (int i = 0; i < 7; ++i) {
        const FetchResult result = queue.take(tickets.at(i));
        QVERIFY2(result.ok, qPrintable(result.errorText));
        QCOMPARE(result.body, body(i));
    }
    const QList<HttpsPeer::Request> requests = peer->requestsFor(path(7));
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).http2, http2);
    QVERIFY(!requests.at(1).http2);
}

// An HTTP/2 connection that went silent under a try (its link died without a close) is not
// tried again: the next try goes over HTTP/1.1 on a connection of its own and resumes.
void TestFetchQueue::silentConnectionIsLeft()
{
    peer->offerHttp2(true);
    const QByteArray large = patterned(300000);
    peer->setFile(path(7), large);
    peer->script(path(7), {HttpsPeer::Answer::SilenceMidBody});
    FetchPolicy policy;
    policy.firstPauseMs = 10;
    policy.stallMs = 2000; // the silent connection's try must stall; how soon does not matter
    policy.attempts = 2;
    FetchQueue queue(&network, policy);
    DownloadSettings settings = settingsFor(7);
    BoundedWait bounded;
    settings.wait = &bounded;
    const FetchResult result = queue.fetchNow(settings);
    QVERIFY2(result.ok, qPrintable(result.errorText));
    QVERIFY(result.body == large);
    const QList<HttpsPeer::Request> requests = peer->requestsFor(path(7));
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests.at(0).http2);
    QVERIFY(!requests.at(1).http2);
    QVERIFY2(requests.at(1).range.startsWith("bytes=") && requests.at(1).range != "bytes=0-", requests.at(1).range.constData());
}

void TestFetchQueue::shortPartIsContinued_data()
{
    using A = HttpsPeer::Answer;
    QTest::addColumn<bool>("http2");
    QTest::addColumn<QList<A>>("answers");
    QTest::addColumn<QList<QByteArray>>("ranges");
    QTest::newRow("HTTP/1.1: the rest after a cut") << false << QList<A>{A::CutMidBody, A::ShortPart}
                                                    << QList<QByteArray>{"", "bytes=150000-", "bytes=225000-"};
    QTest::newRow("HTTP/2: the first answer") << true << QList<A>{A::ShortPart}
                                              << QList<QByteArray>{"", "bytes=150000-"};
}

// A 206 to an open-ended range whose Content-Range total is larger than what came is a part
// like any other: the rest is asked for.
void TestFetchQueue::shortPartIsContinued()
{
    QFETCH(bool, http2);
    QFETCH(QList<HttpsPeer::Answer>, answers);
    QFETCH(QList<QByteArray>, ranges);
    peer->offerHttp2(http2);
    const QByteArray large = patterned(300000);
    peer->setFile(path(7), large);
    peer->script(path(7), answers);
    FetchPolicy policy;
    policy.firstPauseMs = 10;
    FetchQueue queue(&network, policy);
    DownloadSettings settings = settingsFor(7);
    BoundedWait bounded;
    settings.wait = &bounded;
    const FetchResult result = queue.fetchNow(settings);
    QVERIFY2(result.ok, qPrintable(result.errorText));
    QCOMPARE(result.body.size(), large.size());
    QVERIFY(result.body == large);
    QList<QByteArray> asked;
    for (const HttpsPeer::Request& request : peer->requestsFor(path(7))) {
        asked.append(request.range);
        QCOMPARE(request.http2, http2);
    }
    QCOMPARE(asked, ranges);
}

void TestFetchQueue::goAway_data()
{
    QTest::addColumn<int>("requestsPerConnection");
    QTest::addColumn<bool>("staysOnHttp2");
    QTest::addColumn<int>("processedAgain");
    // What is taken back at a GOAWAY includes the stream the server still answers: a
    // connection of one request brings nothing over HTTP/2.
    QTest::newRow("one request per connection: over HTTP/1.1") << 1 << false << 3;
    // Once a connection was ended, the next ones get no more streams than it answered: only
    // the first connection's streams taken back are processed again.
    QTest::newRow("five per connection") << 5 << true << 5;
}

// A server that ends each HTTP/2 connection after a few requests (a GOAWAY naming the last one
// it processes) refuses the streams beyond them: those go again on the next connection, and a
// file refused on connection after connection is no failure while the others come.
void TestFetchQueue::goAway()
{
    QFETCH(int, requestsPerConnection);
    QFETCH(bool, staysOnHttp2);
    QFETCH(int, processedAgain);
    peer->offerHttp2(true);
    peer->goAwayAfterRequests = requestsPerConnection;
    const int files = 40;
    for (int i = 0; i < files; ++i)
        peer->setFile(path(i), body(i % 20));
    FetchPolicy policy;
    policy.firstPauseMs = 10;
    FetchQueue queue(&network, policy);
    BoundedWait bounded;
    QList<FetchQueue::Ticket> tickets;
    for (int i = 0; i < files; ++i) {
        DownloadSettings settings = settingsFor(i);
        settings.wait = &bounded;
        tickets.append(queue.enqueue(settings, 2000));
    }
    for (int i = 0; i < files; ++i) {
        const FetchResult result = queue.take(tickets.at(i));
        QVERIFY2(result.ok, qPrintable(QString::number(i) + ": " + result.errorText));
        QCOMPARE(result.body, body(i % 20));
    }
    QVERIFY2(peer->requests().size() <= files + processedAgain,
             qPrintable(QStringLiteral("%1 requests, %2 connections").arg(peer->requests().size()).arg(peer->connections())));
    QCOMPARE(peer->requests().last().http2, staysOnHttp2);
}

// A GOAWAY that refuses no stream would leave a request handed to Qt after it neither sent nor
// failed, so an HTTP/2 connection carries no more streams than the policy allows before it is
// renewed, while no server has ended one yet.
void TestFetchQueue::connectionRenewedBeforeTheServersLimit()
{
    peer->offerHttp2(true);
    const int files = 25;
    for (int i = 0; i < files; ++i)
        peer->setFile(path(i), body(i % 20));
    FetchPolicy policy;
    policy.streamsPerConnection = 10;
    FetchQueue queue(&network, policy);
    BoundedWait bounded;
    // The first answer shows the protocol; the streams after it are counted.
    DownloadSettings first = settingsFor(0);
    first.wait = &bounded;
    QVERIFY(queue.fetchNow(first).ok);
    QList<FetchQueue::Ticket> tickets;
    for (int i = 1; i < files; ++i) {
        DownloadSettings settings = settingsFor(i);
        settings.wait = &bounded;
        tickets.append(queue.enqueue(settings, 2000));
    }
    for (int i = 1; i < files; ++i) {
        const FetchResult result = queue.take(tickets.at(i - 1));
        QVERIFY2(result.ok, qPrintable(QString::number(i) + ": " + result.errorText));
        QCOMPARE(result.body, body(i % 20));
    }
    QMap<int, int> perConnection;
    for (const HttpsPeer::Request& request : peer->requests()) {
        QVERIFY(request.http2);
        ++perConnection[request.connection];
    }
    QCOMPARE(peer->requests().size(), files);
    QVERIFY2(perConnection.size() >= 3, qPrintable(QString::number(perConnection.size())));
    for (auto it = perConnection.cbegin(); it != perConnection.cend(); ++it)
        QVERIFY2(it.value() <= (it.key() == 1 ? 11 : 10), qPrintable(QString("%1: %2").arg(it.key()).arg(it.value())));
}

QTEST_MAIN(TestFetchQueue)
#include "tst_fetchqueue.moc"
