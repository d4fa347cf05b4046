#pragma once
#include "transfer/bodyconsumer.h"
#include "transfer/downloader.h"
#include "transfer/fetchpolicy.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class ConnectionProgress;
class QNetworkAccessManager;
class ResumableFetch;

// What a fetch brought: the body (empty when a consumer took it), or why not (the error text with the certificate errors; empty
// after a stall or a cancel).
struct FetchResult {
    bool ok = false;
    QByteArray body;
    QString errorText;
};

// Files fetched ahead of the caller, several at once, taken in any order the caller likes (the
// search takes them in catalogue order). The bytes waiting ahead are bounded by the sizes the
// caller expects; a cancel while the caller waits stops every transfer. Destroying the queue
// aborts and deletes whatever is still in flight.
class FetchQueue : public QObject
{
    Q_OBJECT
public:
    using Ticket = quint64;

    // network: the manager shared with the caller's other downloads; null: one of the queue's own.
    FetchQueue(QNetworkAccessManager* network, const FetchPolicy& policy, QObject* parent = nullptr);
    ~FetchQueue() override;

    // Whether a file of this expected size may wait ahead now (by the policy's bytes and files
    // ahead); an empty queue always has room.
    bool hasRoomFor(qint64 expectedSize) const;
    // consumer: takes the body as it arrives; null: the result holds it.
    Ticket enqueue(const DownloadSettings& settings, qint64 expectedSize,
                   std::shared_ptr<BodyConsumer> consumer = nullptr);
    // Waits for the file as its settings say (a progress dialog naming it, or a loop without a
    // window) and hands it over; it leaves the queue. A cancel fails it and everything queued.
    FetchResult take(Ticket ticket);
    // A file needed at once, before everything queued.
    FetchResult fetchNow(const DownloadSettings& settings, std::shared_ptr<BodyConsumer> consumer = nullptr);
    // Fails everything queued; nothing starts afterwards.
    void abortAll();
    bool isEmpty() const { return queued.isEmpty(); }
    qint64 bytesAhead() const { return expectedAhead; }
    int inFlight() const;
    // Lets transfers that ended start the next ones while the caller is busy elsewhere.
    void serviceNetwork();

private:
    struct Queued {
        Ticket ticket;
        qint64 charged; // against the bytes ahead
        ResumableFetch* fetch;
    };
    Ticket add(const DownloadSettings& settings, qint64 expectedSize, std::shared_ptr<BodyConsumer> consumer,
               int position);
    void startMore();
    // Whether the server is known to answer over HTTP/2, so that requests go as streams of one
    // connection; until its first answer the queue keeps to what HTTP/1.1 allows.
    bool multiplexed() const;
    int inFlightLimit() const;
    // How many access managers the queue sends through: several once the server is known to
    // answer over HTTP/1.1 only, else the shared one.
    int managerCount() const;
    int inFlightThrough(const QNetworkAccessManager* manager) const;
    QNetworkAccessManager* managerWithRoom();
    int waitingLimit() const;
    void waitForNewConnection(bool goAway);
    void drain();
    bool stillDraining();
    void renewConnection();
    void waitFor(ResumableFetch* fetch);

    QNetworkAccessManager* network;
    FetchPolicy policy;
    QUrl server; // of the files queued last
    std::shared_ptr<ConnectionProgress> progress; // of every fetch of the queue
    QList<Queued> queued;
    qint64 expectedAhead = 0;
    Ticket nextTicket = 1;
    bool stopped = false;
    bool draining = false; // a connection ended; nothing is sent until its requests are done
    bool renewing = false; // drained: a new connection is on its way, outside any reply's signals
};
