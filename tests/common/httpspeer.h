#pragma once
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

class QSslSocket;

// An HTTPS/1.1 server on 127.0.0.1 that serves files from memory, honouring "Range: bytes=N-"
// and "bytes=N-M" with 206, and misbehaves as a test scripts it: per path, a list of answers, one per request,
// after which the file is served. It runs in the caller's thread: it answers while the client
// side waits in an event loop. Its certificate must be one the client trusts.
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
        CloseBeforeAnswer // reads the request and closes the connection without a byte of answer
    };
    struct Request {
        QByteArray path;
        QByteArray range; // the Range header, empty when none
        int status = 0;   // what was answered; 0: nothing (yet)
    };

    HttpsPeer(const QString& certificatePath, const QString& keyPath, QObject* parent = nullptr);
    bool start(); // listens on a free port
    QString host() const; // "127.0.0.1:<port>"

    void setFile(const QByteArray& path, const QByteArray& body) { files.insert(path, body); }
    void script(const QByteArray& path, const QList<Answer>& answers) { scripts.insert(path, answers); }
    void setRangesHonoured(bool honoured) { rangesHonoured = honoured; }
    int holdCount = 3;

    const QList<Request>& requests() const { return log; }
    int connections() const { return accepted; } // TCP connections, whether TLS came up or not
    QList<Request> requestsFor(const QByteArray& path) const;

private:
    void incomingConnection(qintptr descriptor) override;
    void readRequests(QSslSocket* socket);
    void answer(QSslSocket* socket, int logIndex);
    void serve(QSslSocket* socket, int logIndex, Answer answer);
    void releaseHeld();
    void trickle(QPointer<QSslSocket> socket, QByteArray rest);

    QSslCertificate certificate;
    QSslKey key;
    QHash<QByteArray, QByteArray> files;
    QHash<QByteArray, QList<Answer>> scripts;
    QList<Request> log;
    struct Held {
        QPointer<QSslSocket> socket; // gone when the client gave up on it
        int logIndex;
    };
    QList<Held> held;
    bool rangesHonoured = true;
    int accepted = 0;
};
