#pragma once
#include "transfer/bodyconsumer.h"
#include "transfer/downloader.h"
#include "transfer/fetchpolicy.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QTimer>

#include <memory>

class QNetworkAccessManager;

// What the fetches of one queue received together. Over HTTP/2 their tries are streams of one
// connection, which splits its bytes among as many streams as are open and holds back those
// beyond the server's limit, so a try there is judged by what the connection brings.
class ConnectionProgress
{
public:
    explicit ConnectionProgress(qint64 streamsPerConnection = 0)
        : streamLimit(qMax<qint64>(0, streamsPerConnection))
    {
    }
    void received(qint64 bytes, qint64 stallBytes);
    qint64 total() const { return bytes; }
    // The answers whose headers came, of every fetch of the queue.
    void answered()
    {
        ++answers;
        ++answersOnConnection;
    }
    qint64 answerCount() const { return answers; }
    // Requests that went as streams of the current HTTP/2 connection. One handed to a connection
    // after its GOAWAY may wait for ever in Qt 5, so once a server has ended a connection, no more
    // go to one than the server answered on that before it ended it.
    void sentAsStream() { ++streamsOnConnection; }
    bool roomOnConnection() const { return streamLimit <= 0 || streamsOnConnection < streamLimit; }
    void connectionEnded()
    {
        const qint64 answered = qMax<qint64>(1, answersOnConnection);
        streamLimit = streamLimit > 0 ? qMin(streamLimit, answered) : answered;
    }
    void newConnection()
    {
        streamsOnConnection = 0;
        answersOnConnection = 0;
    }
    // Since stallBytes last came in all; very long when nothing came yet.
    qint64 msSinceStallBytes() const;

private:
    QElapsedTimer sinceStallBytes;
    qint64 bytes = 0;
    qint64 sinceCheck = 0;
    qint64 answers = 0;
    qint64 answersOnConnection = 0;
    qint64 streamsOnConnection = 0;
    qint64 streamLimit = 0; // 0: none
};

// One file fetched without waiting for it: a try that fails on the way is tried again after a
// pause, asking only for the rest of the body where the server honours ranges (206). The caller
// checks the body; a fetch cannot tell a wrong body from a right one.
// Over HTTP/2 a large body taken by a consumer comes in parts (policy.http2PartBytes), each a
// request of its own within the same try; a server that answers a part with the whole body is
// asked for it again over HTTP/1.1 on a connection of its own, where Qt reads no further ahead
// than the reply's read buffer.
class ResumableFetch : public QObject
{
    Q_OBJECT
public:
    // consumer: takes the body as it comes, in place of takeBody(); null: the fetch holds it.
    ResumableFetch(QNetworkAccessManager* network, const DownloadSettings& settings, const FetchPolicy& policy,
                   std::shared_ptr<BodyConsumer> consumer = nullptr, QObject* parent = nullptr);
    ~ResumableFetch() override;

    void start();
    // Sends its requests through manager (a sibling of network, over HTTP/1.1) instead of network,
    // which still keeps what is known of the server; call before start().
    void sendThrough(QNetworkAccessManager* manager) { through = manager; }
    QNetworkAccessManager* sender() const { return through ? through : network; }
    // Ends the fetch as failed without an error text, as a cancel does.
    void abort();

    // While held, the fetch sends no request: one that is due waits for release().
    void hold();
    void release();
    // Takes back a request that has no byte of an answer yet, to be sent again on release().
    void withdrawUnanswered();
    // Deletes the reply of the last request, which has ended: called outside its signals, before
    // the queue drops the network's connections.
    void deleteRetiredReply() { delete retired; }
    // Shared by the fetches of one queue: over HTTP/2 a try stalls only when the connection does.
    void shareProgress(std::shared_ptr<ConnectionProgress> progress) { shared = std::move(progress); }
    // A request of this fetch is out and not yet ended.
    bool isSending() const { return !reply.isNull(); }
    bool isStarted() const { return started; }
    bool isFinished() const { return ended; }
    bool succeeded() const { return ended && ok; }
    int percent() const { return lastPercent; }
    const DownloadSettings& settings() const { return fetchSettings; }
    QByteArray takeBody();
    // Empty after a stall and after abort(), like the downloader's text after its time limit.
    QString errorText() const { return error; }
    QList<QSslError> certificateErrors() const { return sslErrors; }

signals:
    void progressed(int percent);
    void finished();
    // The headers of an answer came (and with them the protocol it came over).
    void answered();
    // A request went unprocessed because its connection ended (goAway: by the server's GOAWAY);
    // the fetch sends it again unless it is held, in which case it waits for release().
    void unprocessed(bool goAway);
    // The next request waits for release(): the HTTP/2 connection has had as many streams as
    // the server takes on one.
    void connectionFull();
    // No request of this fetch is out for now: a try failed and the next waits for its pause, or
    // the next request (a part of the body, a try again) waits for release().
    void paused();

private:
    void startTry();
    enum class Clocks { Restart, Continue };
    void sendRequest(Clocks clocks = Clocks::Restart);
    void startClocks();
    qint64 partEnd(const QUrl& url) const;
    bool partFollows() const;
    void askOverOwnConnection();
    void checkRate();
    void stallClockRanOut();
    bool judgedByConnection() const;
    void readHeaders();
    void readBody();
    void reportProgress(qint64 received, qint64 total);
    void endTry();
    void stall();
    void refuseOversizedBody();
    void keep(const QByteArray& piece);
    void dropHeld();
    bool resumesAt(qint64 offset) const;
    bool mayHaveBeenHttp2() const;
    void retireReply();
    void finish(bool success, const QString& text);

    QNetworkAccessManager* network;
    QNetworkAccessManager* through = nullptr; // null: network
    DownloadSettings fetchSettings;
    FetchPolicy policy;
    QPointer<QNetworkReply> reply;
    QPointer<QNetworkReply> retired; // the last try's reply, deleted outside its own signals
    QTimer stallTimer;
    QTimer rateTimer;
    QTimer pauseTimer;
    QTimer resendTimer;
    QElapsedTimer tryClock; // since this try's request went out
    std::shared_ptr<BodyConsumer> consumer;
    std::shared_ptr<ConnectionProgress> shared;
    qint64 sharedAtTryStart = 0; // what the connection had brought when this try went out
    qint64 answersAtRefusal = -1; // the queue's answers when a request of this fetch was last not taken
    QByteArray body;
    qint64 held = 0; // bytes of the body received so far, kept here or handed to the consumer
    QByteArray entityTag;
    QList<QSslError> sslErrors;
    QString error;
    qint64 bodyLimit = -1;
    qint64 errorPageBytes = 0;
    qint64 bytesSinceStallCheck = 0; // since the stall timer last started
    qint64 tryOffset = 0; // bytes held before this request, which continues after them
    qint64 tryBytes = 0; // of this try's answers (every part of the body it asked for), error page or body
    qint64 requestBytes = 0; // of this request's answer
    qint64 askedEnd = -1; // the last byte of the body this request asked for; -1: to its end
    qint64 wholeSize = -1; // of the body, as the last answer gave it; -1: not known
    int tries = 0;
    int resends = 0; // requests sent again because the server never took them
    int status = 0;
    int lastPercent = 0;
    bool started = false;
    bool ended = false;
    bool ok = false;
    bool stalled = false;
    bool wrongRange = false;
    bool headersRead = false;
    bool onHold = false;
    bool waitingToSend = false;
    bool ownConnection = false; // over HTTP/1.1 on a connection of its own, not as a stream
    bool http2Allowed = false; // for the request out
};
