#include "transfer/fetchqueue.h"

#include "transfer/progressinfo.h"
#include "transfer/resumablefetch.h"
#include "transfer/serverprotocol.h"
#include "transfer/transferwait.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QTimer>

namespace {
// What a queued file counts against the bytes ahead at least: its request and reply cost memory
// too, so a catalogue of empty files cannot queue without bound.
constexpr qint64 leastCharge = 4096;

qint64 charge(qint64 expectedSize)
{
    return qMax(expectedSize, leastCharge);
}
}

FetchQueue::FetchQueue(QNetworkAccessManager* network, const FetchPolicy& policy, QObject* parent)
    : QObject(parent)
    , network(network ? network : sharedAccessManager(this))
    , policy(policy)
    , progress(std::make_shared<ConnectionProgress>(policy.streamsPerConnection))
{
}

// The fetches go with the queue as its children, each aborted first.
FetchQueue::~FetchQueue()
{
    abortAll();
}

bool FetchQueue::hasRoomFor(qint64 expectedSize) const
{
    return queued.isEmpty()
        || (expectedAhead + charge(expectedSize) <= policy.maxBytesAhead && queued.size() < waitingLimit());
}

bool FetchQueue::multiplexed() const
{
    return knownServerProtocol(network, server) == ServerProtocol::Http2 && !keepsToHttp1(network, server);
}

int FetchQueue::inFlightLimit() const
{
    return multiplexed() ? qBound(1, policy.maxStreams, maxStreamsInFlight)
                         : qBound(1, policy.maxInFlight, maxRequestsInFlight) * managerCount();
}

int FetchQueue::managerCount() const
{
    const bool http1 = keepsToHttp1(network, server) || knownServerProtocol(network, server) == ServerProtocol::Http1;
    return http1 ? qBound(1, policy.http1Managers, maxAccessManagers) : 1;
}

int FetchQueue::inFlightThrough(const QNetworkAccessManager* manager) const
{
    int count = 0;
    for (const Queued& entry : queued)
        count += entry.fetch->isStarted() && !entry.fetch->isFinished() && entry.fetch->sender() == manager ? 1 : 0;
    return count;
}

// Over HTTP/1.1 each manager takes no more requests than Qt opens connections for it; null when
// every one the queue may use is full.
QNetworkAccessManager* FetchQueue::managerWithRoom()
{
    if (multiplexed())
        return network;
    const int perManager = qBound(1, policy.maxInFlight, maxRequestsInFlight);
    const int count = managerCount();
    for (int i = 0; i < count; ++i) {
        QNetworkAccessManager* manager = i == 0 ? network : siblingAccessManager(network, i);
        if (inFlightThrough(manager) < perManager)
            return manager;
    }
    return nullptr;
}

// Over HTTP/2 more files wait ahead, so that every stream stays busy while the caller takes
// them in its order; the bytes ahead stay bounded all the same.
int FetchQueue::waitingLimit() const
{
    return multiplexed() ? qMax(policy.maxWaiting, policy.maxWaitingHttp2) : policy.maxWaiting;
}

FetchQueue::Ticket FetchQueue::enqueue(const DownloadSettings& settings, qint64 expectedSize,
                                       std::shared_ptr<BodyConsumer> consumer)
{
    return add(settings, expectedSize, std::move(consumer), int(queued.size()));
}

FetchQueue::Ticket FetchQueue::add(const DownloadSettings& settings, qint64 expectedSize,
                                   std::shared_ptr<BodyConsumer> consumer, int position)
{
    // A child, deleted as soon as it is taken: its reply does not outlive it.
    auto* fetch = new ResumableFetch(network, settings, policy, std::move(consumer), this);
    server = QUrl(settings.url, QUrl::TolerantMode);
    fetch->shareProgress(progress);
    connect(fetch, &ResumableFetch::finished, this, &FetchQueue::startMore);
    // The first answer tells the protocol: over HTTP/2 the queue widens at once.
    connect(fetch, &ResumableFetch::answered, this, &FetchQueue::startMore);
    connect(fetch, &ResumableFetch::unprocessed, this, &FetchQueue::waitForNewConnection);
    connect(fetch, &ResumableFetch::connectionFull, this, &FetchQueue::drain);
    // A fetch with no request out (between two parts of its body, before a try again) may have
    // been the last one the drain waited for.
    connect(fetch, &ResumableFetch::paused, this, &FetchQueue::startMore, Qt::QueuedConnection);
    if (draining)
        fetch->hold();
    const Ticket ticket = nextTicket++;
    queued.insert(position, Queued{ticket, charge(expectedSize), fetch});
    expectedAhead += charge(expectedSize);
    startMore();
    return ticket;
}

int FetchQueue::inFlight() const
{
    int count = 0;
    for (const Queued& entry : queued)
        count += entry.fetch->isStarted() && !entry.fetch->isFinished() ? 1 : 0;
    return count;
}

// A connection the server ended (an HTTP/2 GOAWAY) still carries the answers it promised, but
// a request handed to it after the GOAWAY waits for ever (Qt 5 neither sends nor fails it). So
// the requests without an answer yet are taken back, nothing is sent until the answers under
// way are done, and then everything goes out on a new connection.
void FetchQueue::waitForNewConnection(bool goAway)
{
    if (goAway)
        progress->connectionEnded();
    draining = true;
    for (const Queued& entry : qAsConst(queued)) {
        entry.fetch->hold();
        entry.fetch->withdrawUnanswered();
    }
    startMore();
}

// The connection has had as many streams as the server takes on one: the answers under way
// finish on it, then everything goes out on a new one.
void FetchQueue::drain()
{
    draining = true;
    for (const Queued& entry : qAsConst(queued))
        entry.fetch->hold();
    startMore();
}

bool FetchQueue::stillDraining()
{
    if (!draining)
        return false;
    for (const Queued& entry : qAsConst(queued)) {
        if (entry.fetch->isSending())
            return true;
    }
    // Usually called from the end of a reply, which renewConnection() deletes: later, outside
    // its signals.
    if (!renewing) {
        renewing = true;
        QTimer::singleShot(0, this, &FetchQueue::renewConnection);
    }
    return true;
}

// The ended connection must not take a request while it closes: Qt 5 would hold it unsent.
// Nothing of the queue is out now, so the requests go on a connection of their own. Dropping the
// connections waits for Qt's network thread, which may itself be waiting on a reply of ours that
// has ended (a signal it delivers blocking, such as the end of a handshake): those replies go
// first, which sets that thread free instead of holding this one for up to 5 s.
void FetchQueue::renewConnection()
{
    renewing = false;
    draining = false;
    for (const Queued& entry : qAsConst(queued))
        entry.fetch->deleteRetiredReply();
    network->clearConnectionCache();
    for (QNetworkAccessManager* sibling : network->findChildren<QNetworkAccessManager*>(QString(), Qt::FindDirectChildrenOnly))
        sibling->clearConnectionCache();
    progress->newConnection();
    if (stopped)
        return;
    for (const Queued& entry : qAsConst(queued))
        entry.fetch->release();
    startMore();
}

void FetchQueue::startMore()
{
    if (stopped || stillDraining())
        return;
    int running = inFlight();
    const int limit = inFlightLimit();
    for (const Queued& entry : qAsConst(queued)) {
        if (running >= limit)
            return;
        if (!entry.fetch->isStarted()) {
            QNetworkAccessManager* manager = managerWithRoom();
            if (!manager)
                return;
            entry.fetch->sendThrough(manager);
            entry.fetch->start();
            ++running;
        }
    }
}

FetchResult FetchQueue::take(Ticket ticket)
{
    int position = 0;
    while (position < queued.size() && queued.at(position).ticket != ticket)
        ++position;
    if (position == queued.size())
        return FetchResult();
    ResumableFetch* fetch = queued.at(position).fetch;
    // The file waited for is the next to start, but within the requests in flight: one started
    // beyond them would wait for a connection while its stall clock runs. After a cancel it
    // fails at once.
    if (stopped) {
        fetch->abort();
    } else if (!fetch->isStarted()) {
        queued.move(position, 0);
        position = 0;
        startMore();
    }
    waitFor(fetch);

    FetchResult result;
    result.ok = fetch->succeeded();
    result.body = fetch->takeBody();
    result.errorText = fetch->errorText();
    if (!result.ok && !fetch->certificateErrors().isEmpty())
        result.errorText += QLatin1String(": ") + certificateErrorText(fetch->certificateErrors());
    expectedAhead -= queued.at(position).charged;
    queued.removeAt(position);
    delete fetch;
    startMore();
    return result;
}

FetchResult FetchQueue::fetchNow(const DownloadSettings& settings, std::shared_ptr<BodyConsumer> consumer)
{
    return take(add(settings, 0, std::move(consumer), 0));
}

void FetchQueue::waitFor(ResumableFetch* fetch)
{
    if (fetch->isFinished())
        return;
    const DownloadSettings& settings = fetch->settings();
    auto* info = new CProgressThreadInfo;
    info->cancelable = true;
    info->title = settings.caption;
    info->labelText = settings.url;
    // A stall ends a try and a try has its limit; a file that keeps coming may take its time.
    info->timeLimitMs = 0;
    info->postValue(fetch->percent());
    connect(fetch, &ResumableFetch::progressed, info, [info](int percent) { info->postValue(percent); });
    connect(fetch, &ResumableFetch::finished, info, [info] { info->announceEnd(); });

    LoopTransferWait withoutWindow;
    TransferWait* wait = settings.wait ? settings.wait : &withoutWindow;
    wait->wait(info);
    // Cancelled, or the dialog closed: nothing of the search goes on.
    if (!fetch->isFinished())
        abortAll();
}

void FetchQueue::abortAll()
{
    stopped = true; // the aborted fetches' ends must not start the ones behind them
    for (const Queued& entry : qAsConst(queued))
        entry.fetch->abort();
}

void FetchQueue::serviceNetwork()
{
    // Posted events only: what the network thread handed over and the requests to start, never
    // a window's close or a click in the middle of the caller's work.
    if (inFlight() > 0)
        QCoreApplication::sendPostedEvents();
}
