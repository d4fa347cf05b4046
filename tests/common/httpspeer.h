#pragma once
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

#include <memory>

class QSslSocket;
class PeerOutput;

// An HTTPS server on 127.0.0.1 that serves files from memory, honouring "Range: bytes=N-"
// and "bytes=N-M" with 206, and misbehaves as a test scripts it: per path, a list of answers, one per request,
// after which the file is served. It speaks HTTP/1.1, and HTTP/2 as well once offered
// (offerHttp2), to a client that chooses it by ALPN. It runs in the caller's thread: it answers
// while the client side waits in an event loop. Its certificate must be one the client trusts.
class HttpsPeer : public QTcpServer
{
    Q_OBJECT
public:
    enum class Answer {
        Serve,           // the file, or the requested rest of it
        ServiceUnavailable, // 503 with a small page
        NotFound,        // 404 with a small page
        CutMidBody,      // announces the body, sends half of it and closes the connection
        StallMidBody,    // announces the body, sends half of it, then nothing more
        NeverAnswer,     // reads the request and stays silent
        HoldUntilOthers, // answers (as Serve) once requests for holdCount other files have come
        OtherPart,       // a 206 from the second byte, whatever range was asked for
        Trickle,         // announces the body, then sends one byte of it every 20 ms
        CloseBeforeAnswer, // reads the request and closes the connection without a byte of answer
        // The start of an answer's headers that never end: over HTTP/2 a HEADERS frame without
        // END_HEADERS and continuationFrames CONTINUATION frames, over HTTP/1.1 header lines
        // without the blank line; then the connection is closed.
        UnendedHeaders,
        // A 206 with the first half of the range asked for, its Content-Range giving the body's
        // whole size: the rest is the client's to ask for.
        ShortPart,
        // Announces the body, sends half of it, and from then on the connection is silent both
        // ways, as one whose link died without a close; over HTTP/1.1 as StallMidBody.
        SilenceMidBody
    };
    struct Request {
        QByteArray path;
        QByteArray range; // the Range header, empty when none
        int status = 0;   // what was answered; 0: nothing (yet)
        bool http2 = false;
        int connection = 0; // 1 for the first connection accepted, and so on
    };

    HttpsPeer(const QString& certificatePath, const QString& keyPath, QObject* parent = nullptr);
    bool start(); // listens on a free port
    QString host() const; // "127.0.0.1:<port>"

    void setFile(const QByteArray& path, const QByteArray& body) { files.insert(path, body); }
    void script(const QByteArray& path, const QList<Answer>& answers) { scripts.insert(path, answers); }
    void setRangesHonoured(bool honoured) { rangesHonoured = honoured; }
    // Offers "h2" by ALPN ahead of "http/1.1"; call before the first connection.
    void offerHttp2(bool offered) { http2Offered = offered; }
    int holdCount = 3;
    int continuationFrames = 3; // of an UnendedHeaders answer over HTTP/2
    // HTTP/2 only. SETTINGS_MAX_CONCURRENT_STREAMS sent at the start of each connection (a
    // stream beyond it is refused with REFUSED_STREAM); negative: not sent, no limit.
    int maxConcurrentStreams = -1;
    // HTTP/2 only. After this many requests on a connection, a GOAWAY naming the last of them;
    // later streams are not processed, and the connection closes once its answers are out.
    // 0: never.
    int goAwayAfterRequests = 0;

    const QList<Request>& requests() const { return log; }
    int connections() const { return accepted; } // TCP connections, whether TLS came up or not
    QList<Request> requestsFor(const QByteArray& path) const;
    // Appends a request received over HTTP/2 and answers it; for the connection's framing.
    void takeRequest(const std::shared_ptr<PeerOutput>& output, const Request& request);

private:
    void incomingConnection(qintptr descriptor) override;
    void encrypted(QSslSocket* socket, int connection);
    void readRequests(QSslSocket* socket, int connection);
    void answer(const std::shared_ptr<PeerOutput>& output, int logIndex);
    void serve(const std::shared_ptr<PeerOutput>& output, int logIndex, Answer answer);
    void releaseHeld();
    void trickle(std::shared_ptr<PeerOutput> output, QByteArray rest);

    QSslCertificate certificate;
    QSslKey key;
    QHash<QByteArray, QByteArray> files;
    QHash<QByteArray, QList<Answer>> scripts;
    QList<Request> log;
    struct Held {
        std::shared_ptr<PeerOutput> output; // its connection gone when the client gave up on it
        int logIndex;
    };
    QList<Held> held;
    bool rangesHonoured = true;
    bool http2Offered = false;
    int accepted = 0;
};
