#include "latencyrelay.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <deque>

namespace {
// What a socket buffers ahead of the relay's own reads; small, so that a direction's window
// decides how much is held.
const qint64 socketReadBuffer = 256 * 1024;

// Bytes read from one side, written to the other once due; closes: the source ended after them.
struct Chunk {
    qint64 dueNs;
    QByteArray bytes;
    bool closes;
};

// One direction of a relayed connection, in arrival order.
struct Direction {
    QTcpSocket* from = nullptr;
    QTcpSocket* to = nullptr;
    std::deque<Chunk> chunks;
    qint64 heldBytes = 0; // in chunks
    bool ended = false;   // the source has closed; its close is queued
};

// Both sockets of one accepted connection; the relay's handlers use it as their context, so
// none of them runs once it is gone.
class RelayConnection : public QObject
{
public:
    RelayConnection(QTcpSocket* accepted, QObject* parent)
        : QObject(parent)
        , client(accepted)
        , upstream(new QTcpSocket(this))
    {
        client->setParent(this);
        outward.from = client;
        outward.to = upstream;
        back.from = upstream;
        back.to = client;
    }

    bool finished() const
    {
        return client->state() == QAbstractSocket::UnconnectedState
            && upstream->state() == QAbstractSocket::UnconnectedState;
    }

    QTcpSocket* client;
    QTcpSocket* upstream;
    Direction outward;
    Direction back;
};

bool isConnecting(const QTcpSocket* socket)
{
    return socket->state() == QAbstractSocket::HostLookupState
        || socket->state() == QAbstractSocket::ConnectingState;
}
}

// Lives in the relay's thread: the listening socket, the connections and the one timer that
// writes out whatever has become due.
class RelayWorker : public QObject
{
public:
    RelayWorker(const LatencyRelay::Settings& settings, std::atomic<int>& accepted)
        : settings(settings)
        , accepted(accepted)
    {
    }

    bool listen(quint16* port, QString* error)
    {
        server = new QTcpServer(this);
        if (!server->listen(QHostAddress::LocalHost, 0)) {
            if (error)
                *error = QStringLiteral("relay cannot listen: %1").arg(server->errorString());
            return false;
        }
        connect(server, &QTcpServer::newConnection, this, &RelayWorker::acceptConnections);
        timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, &RelayWorker::deliverDue);
        QTimer::singleShot(settings.lifetimeMs, this, [] { QThread::currentThread()->quit(); });
        clock.start();
        *port = server->serverPort();
        return true;
    }

private:
    void acceptConnections()
    {
        while (QTcpSocket* client = server->nextPendingConnection()) {
            ++accepted;
            auto* connection = new RelayConnection(client, this);
            connections.append(connection);
            watch(connection, connection->outward);
            watch(connection, connection->back);
            connect(connection->upstream, &QTcpSocket::connected, connection, [this] { schedule(); });
            connection->upstream->connectToHost(settings.targetHost, settings.targetPort);
        }
    }

    void watch(RelayConnection* connection, Direction& direction)
    {
        direction.from->setReadBufferSize(socketReadBuffer);
        connect(direction.from, &QTcpSocket::readyRead, connection, [this, &direction] {
            take(direction);
            schedule();
        });
        connect(direction.to, &QTcpSocket::bytesWritten, connection, [this, &direction] {
            take(direction);
            schedule();
        });
        connect(direction.from, &QAbstractSocket::stateChanged, connection,
                [this, &direction](QAbstractSocket::SocketState state) {
                    if (state != QAbstractSocket::UnconnectedState)
                        return;
                    end(direction);
                    schedule();
                    QMetaObject::invokeMethod(this, [this] { sweep(); }, Qt::QueuedConnection);
                });
    }

    qint64 held(const Direction& direction) const { return direction.heldBytes + direction.to->bytesToWrite(); }

    void hold(Direction& direction, const QByteArray& bytes, bool closes)
    {
        direction.chunks.push_back(Chunk{clock.nsecsElapsed() + qint64(settings.delayMs) * 1000000, bytes, closes});
        direction.heldBytes += bytes.size();
    }

    // Reads what the source has, as far as the window allows.
    void take(Direction& direction)
    {
        while (!direction.ended && direction.from->bytesAvailable() > 0 && held(direction) < settings.windowBytes) {
            const qint64 room = settings.windowBytes - held(direction);
            hold(direction, direction.from->read(qMin(direction.from->bytesAvailable(), room)), false);
        }
    }

    // The source closed: what it still buffers goes out, then the close, each after the delay.
    void end(Direction& direction)
    {
        if (direction.ended)
            return;
        direction.ended = true;
        hold(direction, direction.from->readAll(), true);
    }

    void deliverDue()
    {
        const qint64 now = clock.nsecsElapsed();
        const QList<RelayConnection*> current = connections;
        for (RelayConnection* connection : current) {
            deliver(connection->outward, now);
            deliver(connection->back, now);
        }
        schedule();
    }

    // Writes the due chunks in order. Bytes for a side that is gone are dropped; a side still
    // connecting gets them once it is there.
    void deliver(Direction& direction, qint64 now)
    {
        if (isConnecting(direction.to))
            return;
        while (!direction.chunks.empty() && direction.chunks.front().dueNs <= now) {
            const Chunk chunk = std::move(direction.chunks.front());
            direction.chunks.pop_front();
            direction.heldBytes -= chunk.bytes.size();
            if (direction.to->state() != QAbstractSocket::ConnectedState)
                continue;
            if (!chunk.bytes.isEmpty())
                direction.to->write(chunk.bytes);
            if (chunk.closes)
                direction.to->disconnectFromHost(); // after what is still buffered
        }
        take(direction);
    }

    void schedule()
    {
        qint64 next = -1;
        for (const RelayConnection* connection : qAsConst(connections)) {
            for (const Direction* direction : {&connection->outward, &connection->back}) {
                if (direction->chunks.empty() || isConnecting(direction->to))
                    continue;
                const qint64 due = direction->chunks.front().dueNs;
                next = next < 0 ? due : qMin(next, due);
            }
        }
        if (next < 0) {
            timer->stop();
            return;
        }
        const qint64 waitNs = next - clock.nsecsElapsed();
        timer->start(waitNs <= 0 ? 0 : int((waitNs + 999999) / 1000000)); // never early
    }

    void sweep()
    {
        for (int i = connections.size() - 1; i >= 0; --i) {
            if (connections.at(i)->finished())
                connections.takeAt(i)->deleteLater();
        }
    }

    const LatencyRelay::Settings settings;
    std::atomic<int>& accepted;
    QTcpServer* server = nullptr;
    QTimer* timer = nullptr;
    QElapsedTimer clock;
    QList<RelayConnection*> connections;
};

LatencyRelay::~LatencyRelay()
{
    stop();
}

bool LatencyRelay::start(const Settings& settings, QString* error)
{
    stop();
    auto* worker = new RelayWorker(settings, accepted);
    worker->moveToThread(&thread);
    // Deferred deletions still run when the thread's loop has ended: the sockets close there.
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    thread.start();
    bool listening = false;
    QMetaObject::invokeMethod(
        worker, [&] { listening = worker->listen(&listenPort, error); }, Qt::BlockingQueuedConnection);
    if (!listening)
        stop();
    return listening;
}

void LatencyRelay::stop()
{
    thread.quit();
    thread.wait();
}

QString LatencyRelay::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(listenPort);
}
