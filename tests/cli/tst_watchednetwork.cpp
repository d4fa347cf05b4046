// The command line's access manager counts every byte the run fetches, also those that come
// through its siblings, which the fetch queue sends through over HTTP/1.1.
#include "cli/watchednetwork.h"
#include "nginxserver.h"
#include "testsupport.h"
#include "transfer/fetchqueue.h"

#include <QtTest>

class TestWatchedNetwork : public QObject
{
    Q_OBJECT
private slots:
    void siblingsCountIntoTheRunsManager();
};

void TestWatchedNetwork::siblingsCountIntoTheRunsManager()
{
    NginxServer nginx;
    QString error;
    QVERIFY2(nginx.start(&error) && trustServerCa(nginx, &error), qPrintable(error));
    const int year = 2031;
    const int files = 40;
    qint64 total = 0;
    for (int i = 0; i < files; ++i) {
        const QByteArray body(1000 + i, char('a' + i % 26));
        QVERIFY(writeFile(nginx.yearFolder(year) + QStringLiteral("/w%1.bin").arg(i), body));
        total += body.size();
    }
    QObject owner;
    WatchedNetwork* network = watchedNetwork(&owner);
    QVERIFY(qobject_cast<WatchedNetwork*>(siblingAccessManager(network, 1)));
    auto settings = [&](int i) {
        DownloadSettings out(QStringLiteral("https://%1/kvb_update/%2/w%3.bin").arg(nginx.host()).arg(year).arg(i));
        out.maxBodySize = 1 << 20;
        return out;
    };
    FetchQueue queue(network, FetchPolicy());
    QVERIFY(queue.fetchNow(settings(0)).ok); // tells that the server answers over HTTP/1.1
    QList<FetchQueue::Ticket> tickets;
    for (int i = 1; i < files; ++i)
        tickets.append(queue.enqueue(settings(i), 2000));
    for (FetchQueue::Ticket ticket : tickets)
        QVERIFY(queue.take(ticket).ok);
    // More than six at once: some came through siblings.
    QSet<QString> connections;
    for (const QString& line : nginx.accessLogLines())
        connections.insert(line.section(QLatin1Char(' '), 2, 2));
    QVERIFY2(connections.size() > maxRequestsInFlight, qPrintable(QString::number(connections.size())));
    QCOMPARE(network->bytesReceived(), total);
    const QString last = settings(files - 1).url;
    QCOMPARE(network->transfer(last).received, qint64(1000 + files - 1));
}

QTEST_GUILESS_MAIN(TestWatchedNetwork)
#include "tst_watchednetwork.moc"
