#pragma once
#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// A plain-TCP peer on 127.0.0.1 that misbehaves on purpose, for each connection it accepts.
class FaultyPeer : public QTcpServer
{
    Q_OBJECT
public:
    enum class Behaviour {
        NeverAnswers,   // accepts and stays silent
        ClosesMidBody,  // announces a body, sends part of it, closes
        Slow,           // sends a complete response in small pieces, one per timer tick
        EndlessBody,    // a body without a total size that does not end (up to floodSize)
        HugeLength      // announces Content-Length 10^12, then sends as EndlessBody
    };

    explicit FaultyPeer(Behaviour behaviour, QObject* parent = nullptr)
        : QTcpServer(parent)
        , behaviour(behaviour)
    {
        connect(this, &QTcpServer::newConnection, this, &FaultyPeer::serve);
    }

    static QByteArray slowBody() { return QByteArray(4000, 'k'); }
    // How much a flooding peer sends at most, so that a client without a limit ends at its
    // time limit instead of running out of memory.
    static constexpr qint64 floodSize = qint64(256) << 20;
    int connections = 0;
    qint64 floodSent = 0;
    QList<QByteArray> requestLines; // first line of each request

private:
    void serve()
    {
        while (QTcpSocket* socket = nextPendingConnection()) {
            ++connections;
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
        }
    }

    void answer(QTcpSocket* socket)
    {
        if (!socket->canReadLine() || socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        requestLines << socket->readLine().trimmed();
        switch (behaviour) {
        case Behaviour::NeverAnswers:
            return;
        case Behaviour::ClosesMidBody:
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + QByteArray(100, 'x'));
            socket->flush();
            socket->disconnectFromHost();
            return;
        case Behaviour::Slow:
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: "
                          + QByteArray::number(slowBody().size()) + "\r\n\r\n");
            sendPiece(socket, 0);
            return;
        case Behaviour::EndlessBody:
            socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            flood(socket);
            return;
        case Behaviour::HugeLength:
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
            flood(socket);
            return;
        }
    }

    // Keeps a few pieces queued, topped up as they leave, while the client reads.
    void flood(QTcpSocket* socket)
    {
        connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] { topUp(socket); });
        topUp(socket);
    }

    void topUp(QTcpSocket* socket)
    {
        static const QByteArray piece(64 * 1024, 'f');
        while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 4 * piece.size()
               && floodSent < floodSize) {
            socket->write(piece);
            floodSent += piece.size();
        }
    }

    void sendPiece(QTcpSocket* socket, int offset)
    {
        if (offset >= slowBody().size())
            return;
        socket->write(slowBody().mid(offset, 400));
        QTimer::singleShot(20, socket, [this, socket, offset] { sendPiece(socket, offset + 400); });
    }

    Behaviour behaviour;
};
Q_DECLARE_METATYPE(FaultyPeer::Behaviour)
