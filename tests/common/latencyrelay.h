#pragma once
#include <QString>
#include <QThread>
#include <atomic>

class RelayWorker;

// A TCP relay on 127.0.0.1 that forwards every connection it accepts to a target and holds each
// direction's bytes back by a fixed time, in order: a link whose round trip is twice that delay.
// It passes bytes only, so TLS goes through untouched and the target's certificate still fits.
// It serves from its own thread, so a caller that blocks its own thread meanwhile is still
// relayed, and it stops by itself after its lifetime, so a relay left running cannot hang a run.
class LatencyRelay
{
public:
    struct Settings {
        QString targetHost = QStringLiteral("127.0.0.1");
        quint16 targetPort = 0;
        int delayMs = 20;          // each direction
        int lifetimeMs = 180000;   // from start() on
        // What one direction of one connection holds at most before the relay stops reading its
        // source: the link's window. The source's own flow control waits then.
        qint64 windowBytes = qint64(16) << 20;
    };

    LatencyRelay() = default;
    ~LatencyRelay();
    LatencyRelay(const LatencyRelay&) = delete;
    LatencyRelay& operator=(const LatencyRelay&) = delete;

    // Listens on a free port of 127.0.0.1 and starts relaying.
    bool start(const Settings& settings, QString* error);
    // Closes every relayed connection and the port; the lifetime's end does the same.
    void stop();
    bool isRunning() const { return thread.isRunning(); }
    // Blocks until the relay has stopped (at the latest when its lifetime ends).
    void waitUntilStopped() { thread.wait(); }

    quint16 port() const { return listenPort; }
    QString host() const; // "127.0.0.1:<port>", for a server host setting
    int acceptedConnections() const { return accepted.load(); }

private:
    QThread thread;
    quint16 listenPort = 0;
    std::atomic<int> accepted{0};
};
