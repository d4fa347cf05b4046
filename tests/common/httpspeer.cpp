/*
 * Runs a local HTTPS server that serves bodies from memory and can misbehave on request. Each
 * connection's bytes are gathered until a header block is complete, then the request is logged and
 * given the next scripted answer for its path. The log, scripts and held requests are shared by
 * all connections, so a request on one connection can release an answer waiting on another.
 */
#include "httpspeer.h"

#include <QFile>
#include <QPointer>
#include <QSet>
#include <QSslSocket>
#include <QTimer>

namespace {
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray statusLine(int status)
{
    switch (status) {
    case 200: return "HTTP/1.1 200 OK\r\n";
    case 206: return "HTTP/1.1 206 Partial Content\r\n";
    case 404: return "HTTP/1.1 404 Not Found\r\n";
    case 416: return "HTTP/1.1 416 Range Not Satisfiable\r\n";
    default: return "HTTP/1.1 503 Service Unavailable\r\n";
    }
}

QByteArray page(int status, const QByteArray& text)
{
    return statusLine(status) + "Content-Type: text/plain\r\nContent-Length: " + QByteArray::number(text.size())
        + "\r\n\r\n" + text;
}
}

HttpsPeer::HttpsPeer(const QString& certificatePath, const QString& keyPath, QObject* parent)
    : QTcpServer(parent)
    , certificate(readAll(certificatePath))
    , key(readAll(keyPath), QSsl::Ec)
{
}

// An unreadable file or a key that is not an elliptic curve key leaves a null certificate or key,
// and the server then refuses to start. Port 0 lets the system choose a free port, so host() is
// useful only after this succeeds.
bool HttpsPeer::start()
{
    return !certificate.isNull() && !key.isNull() && listen(QHostAddress::LocalHost, 0);
}

QString HttpsPeer::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(serverPort());
}

QList<HttpsPeer::Request> HttpsPeer::requestsFor(const QByteArray& path) const
{
    QList<Request> found;
    for (const Request& request : log) {
        if (request.path == path)
            found.append(request);
    }
    return found;
}

void HttpsPeer::incomingConnection(qintptr descriptor)
{
    // Counted before the TLS handshake, so connections that fail it are included.
    ++accepted;
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { readRequests(socket); });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    socket->startServerEncryption();
}

// One request at a time per connection: the client sends the next only after an answer.
void HttpsPeer::readRequests(QSslSocket* socket)
{
    // A read may end in the middle of a header, so the unfinished rest is kept on the socket as a
    // property until more bytes arrive.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    int end;
    while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        buffer.remove(0, end + 4);
        Request request;
        request.path = lines.value(0).split(' ').value(1);
        for (const QByteArray& line : lines) {
            // Splitting at the line feed leaves a carriage return on the line, which trimmed()
            // removes: "Range: bytes=4-9" becomes "bytes=4-9".
            if (line.toLower().startsWith("range:"))
                request.range = line.mid(6).trimmed();
        }
        log.append(request);
        // Passes an index because a later append may move the list's storage and invalidate a
        // reference.
        answer(socket, int(log.size()) - 1);
    }
    socket->setProperty("buffer", buffer);
}

void HttpsPeer::answer(QSslSocket* socket, int logIndex)
{
    QList<Answer>& answers = scripts[log.at(logIndex).path];
    // Each scripted answer is used once, in order; when none are left, the path is served
    // normally.
    const Answer next = answers.isEmpty() ? Answer::Serve : answers.takeFirst();
    if (next == Answer::HoldUntilOthers) {
        held.append(Held{socket, logIndex});
    } else {
        serve(socket, logIndex, next);
    }
    releaseHeld();
}

void HttpsPeer::releaseHeld()
{
    for (int i = 0; i < held.size();) {
        // Counts distinct other paths over the whole log, including requests older than the held
        // one. With holdCount 2, a held /a stays after /b and /b again, and goes out once /c
        // arrives.
        QSet<QByteArray> others;
        for (const Request& request : qAsConst(log)) {
            if (request.path != log.at(held.at(i).logIndex).path)
                others.insert(request.path);
        }
        if (others.size() < holdCount) {
            ++i;
            continue;
        }
        // Removing the entry moves the next one to index i, so i advances only when an entry stays
        // held.
        const Held release = held.takeAt(i);
        if (release.socket)
            serve(release.socket, release.logIndex, Answer::Serve);
    }
}

void HttpsPeer::serve(QSslSocket* socket, int logIndex, Answer answer)
{
    Request& request = log[logIndex];
    if (answer == Answer::NeverAnswer)
        return;
    if (answer == Answer::CloseBeforeAnswer) {
        socket->disconnectFromHost();
        return;
    }
    if (answer == Answer::ServiceUnavailable) {
        request.status = 503;
        socket->write(page(503, "busy\n"));
        return;
    }
    const auto file = files.constFind(request.path);
    if (answer == Answer::NotFound || file == files.constEnd()) {
        request.status = 404;
        socket->write(page(404, "not here\n"));
        return;
    }
    // Bounds are inclusive. For a 10-byte file, "bytes=4-" gives first 4 and last 9, so 6 bytes;
    // "bytes=4-99" is cut to the same range.
    qint64 first = 0;
    qint64 last = file->size() - 1;
    const bool ranged = rangesHonoured && request.range.startsWith("bytes=");
    if (ranged) {
        const QList<QByteArray> bounds = request.range.mid(6).split('-');
        first = bounds.value(0).toLongLong();
        if (!bounds.value(1).isEmpty())
            last = qMin(last, bounds.value(1).toLongLong());
    }
    // Starts at byte 1 whatever was asked, so even a request without a range gets a 206.
    if (answer == Answer::OtherPart)
        first = 1;
    // The second condition lets an empty file requested without a range through: first 0 and last
    // -1 give a 200 with length 0.
    if (first >= file->size() && first > 0) {
        request.status = 416;
        socket->write(page(416, "range\n"));
        return;
    }
    const QByteArray body = file->mid(int(first), int(last - first + 1));
    request.status = ranged || first > 0 ? 206 : 200;
    // The ETag is derived from the content, so it stays the same within a run while the bytes do,
    // and a client can match a resumed part to the earlier one.
    QByteArray head = statusLine(request.status) + "Content-Type: application/octet-stream\r\n"
        + "ETag: \"" + QByteArray::number(qHash(*file), 16) + "\"\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n";
    if (request.status == 206)
        head += "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last)
            + '/' + QByteArray::number(file->size()) + "\r\n";
    // The length sent here is that of the full body, even for answers that deliver less, so the
    // client can notice the shortfall.
    socket->write(head + "\r\n");
    if (answer == Answer::Trickle) {
        trickle(socket, body);
        return;
    }
    // Half is rounded down, so 5 bytes become 2. The stalled variant leaves the connection open
    // with the rest outstanding.
    if (answer == Answer::CutMidBody || answer == Answer::StallMidBody) {
        socket->write(body.left(body.size() / 2));
        if (answer == Answer::CutMidBody)
            socket->disconnectFromHost(); // after what is written has gone
        return;
    }
    socket->write(body);
}

// Until the client gives up on the connection.
void HttpsPeer::trickle(QPointer<QSslSocket> socket, QByteArray rest)
{
    // The socket may be deleted between two timer calls; the QPointer is then null and the chain
    // ends.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState || rest.isEmpty())
        return;
    socket->write(rest.left(1));
    rest.remove(0, 1);
    // One byte every 20 ms is at most about 50 bytes a second, without blocking other connections.
    QTimer::singleShot(20, this, [this, socket, rest] { trickle(socket, rest); });
}
