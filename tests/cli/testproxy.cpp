/*
 * Runs a local proxy on a thread of its own, taking HTTP CONNECT and SOCKS5 clients on one port.
 * The calling thread starts it and waits on a semaphore until listening has succeeded or failed;
 * from then on, sockets are handled in the proxy thread's event loop. A tunnel per client parses
 * the handshake, checks credentials if a user is set, connects upstream and relays bytes both
 * ways. Outcomes and the authentication schemes clients answered with go into two lists under a
 * mutex, so the calling thread can read them while tunnels append.
 */
#include "testproxy.h"

#include <QCryptographicHash>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

namespace {

// Points at the semaphore on startListening()'s stack, so it is valid only while that call waits;
// run() releases it from the new thread.
QSemaphore* startedSignal = nullptr;

// The 407 challenge and digestMatches() both use these constants, so an answer can be checked
// without remembering which challenge it belongs to.
const QByteArray digestRealm = "test";
const QByteArray digestNonce = "kv-proxy-nonce";

QByteArray md5Hex(const QByteArray& text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

// The parameters of a Digest answer: name=value or name="value", separated by commas.
QHash<QByteArray, QByteArray> digestParameters(const QByteArray& text)
{
    // For username="kv", nc=1 the first pass finds '=' at 8 and the closing quote at 12, takes kv,
    // and goes on after the comma at 13. A name given twice keeps its last value.
    QHash<QByteArray, QByteArray> parameters;
    int at = 0;
    while (at < text.size()) {
        const int equals = text.indexOf('=', at);
        if (equals < 0)
            break;
        const QByteArray name = text.mid(at, equals - at).trimmed();
        int end;
        QByteArray value;
        if (text.mid(equals + 1, 1) == "\"") {
            end = text.indexOf('"', equals + 2);
            value = text.mid(equals + 2, end - equals - 2);
            // Looking for the comma from the closing quote onwards keeps commas inside a quoted
            // value from splitting it.
            end = text.indexOf(',', end);
        } else {
            end = text.indexOf(',', equals);
            value = text.mid(equals + 1, end < 0 ? -1 : end - equals - 1).trimmed();
        }
        parameters.insert(name, value);
        if (end < 0)
            break;
        at = end + 1;
    }
    return parameters;
}

// Whether a Digest answer to a CONNECT proves the password (RFC 2617, qop "auth" or none).
bool digestMatches(const QByteArray& answer, const QString& user, const QString& password)
{
    const QHash<QByteArray, QByteArray> p = digestParameters(answer);
    if (p.value("username") != user.toUtf8() || p.value("realm") != digestRealm || p.value("nonce") != digestNonce)
        return false;
    const QByteArray ha1 = md5Hex(user.toUtf8() + ':' + digestRealm + ':' + password.toUtf8());
    const QByteArray ha2 = md5Hex("CONNECT:" + p.value("uri"));
    // The client's nc and cnonce enter the hash only if it chose a qop; without one the shorter,
    // older formula applies.
    const QByteArray expected = p.value("qop").isEmpty()
        ? md5Hex(ha1 + ':' + digestNonce + ':' + ha2)
        : md5Hex(ha1 + ':' + digestNonce + ':' + p.value("nc") + ':' + p.value("cnonce") + ':' + p.value("qop") + ':' + ha2);
    return p.value("response") == expected;
}

// One client connection: the proxy handshake, then the tunnel in both directions.
class Tunnel : public QObject
{
public:
    Tunnel(QTcpSocket* client, TestProxy& proxy, QObject* parent) : QObject(parent), client(client), proxy(proxy)
    {
        // The server handed the socket over as its own child; reparenting makes it go away
        // together with the tunnel.
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, [this] { clientData(); });
        connect(client, &QTcpSocket::disconnected, this, [this] { finish(); });
    }

private:
    // HTTP goes from Start through HttpRequest to Connecting; SOCKS goes through SocksGreeting,
    // SocksAuth if a user is set, and SocksRequest. Both meet in Connecting and end in Open.
    enum class State { Start, HttpRequest, SocksGreeting, SocksAuth, SocksRequest, Connecting, Open };

    // Bytes may arrive in pieces or several messages at once, so step() repeats until it neither
    // changes the state nor consumes anything. An incomplete message stays in the buffer for the
    // next readyRead.
    void clientData()
    {
        buffer += client->readAll();
        for (;;) {
            const State before = state;
            const int size = buffer.size();
            step();
            if (state == before && buffer.size() == size)
                return;
        }
    }

    void step()
    {
        switch (state) {
        case State::Start:
            // The first byte is looked at but not consumed: 5 is the SOCKS version, anything else
            // is read as HTTP. The chosen handler parses the message from its beginning.
            if (!buffer.isEmpty())
                state = buffer.at(0) == 5 ? State::SocksGreeting : State::HttpRequest;
            return;
        case State::HttpRequest:
            return httpRequest();
        case State::SocksGreeting:
            return socksGreeting();
        case State::SocksAuth:
            return socksAuth();
        case State::SocksRequest:
            return socksRequest();
        case State::Connecting:
            // Data the client sends before the upstream connection stands stays in the buffer
            // until opened() passes it on.
            return;
        case State::Open:
            if (!buffer.isEmpty())
                upstream->write(buffer);
            buffer.clear();
            return;
        }
    }

    // An empty user name turns authentication off for both protocols.
    bool authenticationRequired() const { return !proxy.proxySettings().user.isEmpty(); }

    void httpRequest()
    {
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> headers = buffer.left(end).split('\n');
        // The header block is consumed before it is judged, so after a 405 or 407 the state is
        // still HttpRequest and the client can send another request on the same connection.
        buffer.remove(0, end + 4);
        const QList<QByteArray> request = headers.value(0).trimmed().split(' ');
        if (request.value(0) != "CONNECT") {
            client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        target = QString::fromLatin1(request.value(1));
        kind = QStringLiteral("CONNECT");
        if (authenticationRequired()) {
            const TestProxy::Settings& expected = proxy.proxySettings();
            bool authorised = false;
            for (const QByteArray& header : headers) {
                const int colon = header.indexOf(':');
                if (colon <= 0 || header.left(colon).trimmed().toLower() != "proxy-authorization")
                    continue;
                const QByteArray value = header.mid(colon + 1).trimmed();
                const QByteArray scheme = value.left(value.indexOf(' '));
                const QByteArray answer = value.mid(scheme.size() + 1);
                // Recorded before the check against the offered challenges, so answeredSchemes()
                // also shows a scheme the proxy did not ask for.
                proxy.recordScheme(QString::fromLatin1(scheme));
                if (!expected.challenges.contains(QString::fromLatin1(scheme), Qt::CaseInsensitive))
                    continue;
                if (scheme.toLower() == "basic")
                    authorised = answer == (expected.user + ':' + expected.password).toUtf8().toBase64();
                else if (scheme.toLower() == "digest")
                    authorised = digestMatches(answer, expected.user, expected.password);
            }
            if (!authorised) {
                proxy.record(kind + ' ' + target + " 407");
                QByteArray answer = "HTTP/1.1 407 Proxy Authentication Required\r\n";
                for (const QString& challenge : expected.challenges) {
                    answer += "Proxy-Authenticate: " + challenge.toLatin1() + " realm=\"" + digestRealm + '"';
                    if (challenge.compare(QLatin1String("Digest"), Qt::CaseInsensitive) == 0)
                        answer += ", nonce=\"" + digestNonce + "\", qop=\"auth\"";
                    answer += "\r\n";
                }
                client->write(answer + "Content-Length: 0\r\n\r\n");
                return;
            }
        }
        // Splits at the last colon: example.org:443 gives host example.org and port 443.
        const int colon = target.lastIndexOf(':');
        connectUpstream(target.left(colon), quint16(target.mid(colon + 1).toUInt()));
    }

    void socksGreeting()
    {
        // The second byte counts the methods that follow: 05 02 00 02 is complete at four bytes
        // and offers methods 0 and 2.
        if (buffer.size() < 2 || buffer.size() < 2 + quint8(buffer.at(1)))
            return;
        const QByteArray methods = buffer.mid(2, quint8(buffer.at(1)));
        buffer.remove(0, 2 + methods.size());
        kind = QStringLiteral("SOCKS5");
        const char wanted = authenticationRequired() ? 2 : 0;
        if (!methods.contains(wanted)) {
            // No target is known yet at this point, so a dash stands in its place; 407 marks
            // refused authentication as it does for CONNECT.
            proxy.record(kind + " - 407");
            client->write(QByteArray("\x05\xff", 2));
            client->disconnectFromHost();
            return;
        }
        client->write(QByteArray("\x05", 1) + QByteArray(1, wanted));
        state = wanted == 2 ? State::SocksAuth : State::SocksRequest;
    }

    void socksAuth()
    {
        if (buffer.size() < 2)
            return;
        const int userLength = quint8(buffer.at(1));
        // The first test makes sure the password's length byte has arrived before the second reads
        // it. User kv with password pw takes 3 + 2 + 2 = 7 bytes, with that length byte at index
        // 4.
        if (buffer.size() < 3 + userLength || buffer.size() < 3 + userLength + quint8(buffer.at(2 + userLength)))
            return;
        const QString user = QString::fromUtf8(buffer.mid(2, userLength));
        const int passwordLength = quint8(buffer.at(2 + userLength));
        const QString password = QString::fromUtf8(buffer.mid(3 + userLength, passwordLength));
        buffer.remove(0, 3 + userLength + passwordLength);
        if (user != proxy.proxySettings().user || password != proxy.proxySettings().password) {
            proxy.record(kind + " - 407");
            client->write(QByteArray("\x01\x01", 2));
            client->disconnectFromHost();
            return;
        }
        client->write(QByteArray("\x01\x00", 2));
        state = State::SocksRequest;
    }

    void socksRequest()
    {
        if (buffer.size() < 5)
            return;
        const char type = buffer.at(3);
        // A name carries its own length byte, counted here too: example.org gives 1 + 11 = 12, so
        // the port starts at byte 16 and the request is 18 bytes long. Byte 4 is read here, hence
        // the minimum of five above.
        int addressLength = type == 1 ? 4 : type == 4 ? 16 : 1 + quint8(buffer.at(4));
        if (buffer.size() < 4 + addressLength + 2)
            return;
        QString host;
        if (type == 3) {
            host = QString::fromLatin1(buffer.mid(5, addressLength - 1));
        } else if (type == 1) {
            host = QHostAddress(qFromBigEndian<quint32>(buffer.constData() + 4)).toString();
        } else {
            host = QHostAddress(reinterpret_cast<const quint8*>(buffer.constData() + 4)).toString();
        }
        const quint16 port = qFromBigEndian<quint16>(buffer.constData() + 4 + addressLength);
        buffer.remove(0, 4 + addressLength + 2);
        target = host + ':' + QString::number(port);
        connectUpstream(host, port);
    }

    void connectUpstream(const QString& host, quint16 port)
    {
        state = State::Connecting;
        upstream = new QTcpSocket(this);
        connect(upstream, &QTcpSocket::connected, this, [this] { opened(); });
        connect(upstream, &QTcpSocket::errorOccurred, this, [this] {
            // While connecting, an error is reported to the client in its own protocol; once the
            // tunnel is open the bytes belong to the two ends, so it is just closed.
            if (state != State::Connecting)
                return finish();
            proxy.record(kind + ' ' + target + " 502");
            // The explicit length is needed because the reply contains zero bytes, at which a
            // plain string literal would end.
            client->write(kind == QLatin1String("SOCKS5") ? QByteArray("\x05\x04\x00\x01\0\0\0\0\0\0", 10)
                                                          : QByteArray("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
            client->disconnectFromHost();
        });
        connect(upstream, &QTcpSocket::readyRead, this, [this] { client->write(upstream->readAll()); });
        connect(upstream, &QTcpSocket::disconnected, this, [this] { finish(); });
        // The names setting can send a host name to another address; a host without an entry is
        // used as it is. The recorded target keeps what the client asked for.
        upstream->connectToHost(proxy.proxySettings().names.value(host, host), port);
    }

    void opened()
    {
        proxy.record(kind + ' ' + target + " 200");
        client->write(kind == QLatin1String("SOCKS5") ? QByteArray("\x05\x00\x00\x01\0\0\0\0\0\0", 10)
                                                      : QByteArray("HTTP/1.1 200 Connection established\r\n\r\n"));
        state = State::Open;
        // Flushes what the client sent while connecting; otherwise it would wait for the client's
        // next readyRead, which may not come.
        step();
    }

    // Reached from the disconnect of either socket and from upstream errors, and closing one
    // socket can lead back here, hence the flag. Deletion is deferred because a signal of a child
    // socket may still be running.
    void finish()
    {
        if (finished)
            return;
        finished = true;
        if (upstream && upstream->state() == QAbstractSocket::ConnectedState)
            upstream->disconnectFromHost();
        if (client->state() == QAbstractSocket::ConnectedState)
            client->disconnectFromHost();
        deleteLater();
    }

    QTcpSocket* client;
    QTcpSocket* upstream = nullptr;
    TestProxy& proxy;
    State state = State::Start;
    QByteArray buffer;
    QString kind;
    QString target;
    bool finished = false;
};

} // namespace

TestProxy::~TestProxy()
{
    // The thread has to be out of run() before the members it uses are destroyed.
    quit();
    wait();
}

bool TestProxy::startListening(QString* error)
{
    QSemaphore started;
    startedSignal = &started;
    start();
    started.acquire();
    startedSignal = nullptr;
    // Read without the mutex: run() writes the listening results before it releases the semaphore
    // acquired above.
    if (!listening)
        *error = listenError;
    return listening;
}

QStringList TestProxy::requests() const
{
    QMutexLocker lock(&mutex);
    return lines;
}

void TestProxy::record(const QString& line)
{
    QMutexLocker lock(&mutex);
    lines.append(line);
}

QStringList TestProxy::answeredSchemes() const
{
    QMutexLocker lock(&mutex);
    return schemes;
}

void TestProxy::recordScheme(const QString& scheme)
{
    QMutexLocker lock(&mutex);
    schemes.append(scheme);
}

void TestProxy::run()
{
    // Created inside run() so that it and its sockets belong to this thread. Tunnels are its
    // children, so those still open are deleted when run() returns.
    QTcpServer server;
    // Without a port argument the system picks a free one, which is read back on the next line.
    listening = server.listen(QHostAddress::LocalHost);
    listenPort = server.serverPort();
    listenError = server.errorString();
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
        while (QTcpSocket* client = server.nextPendingConnection())
            new Tunnel(client, *this, &server);
    });
    // Released on failure too, or startListening() would wait forever. Clients connecting before
    // exec() starts wait in the listen queue.
    startedSignal->release();
    if (listening)
        exec();
}
