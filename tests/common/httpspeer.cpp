/*
 * Runs an HTTPS server that answers requests from files held in memory, or misbehaves as scripted,
 * over HTTP/1.1 or HTTP/2. The protocol agreed in the TLS handshake decides whether a socket's
 * bytes go to the text parser or to an Http2Connection. Both append a Request to the shared log
 * and reach answer(), which picks the path's next scripted Answer; serve() then writes through a
 * PeerOutput, whatever the protocol. An answer may wait in held or on a timer and outlive its
 * connection, so serve() and trickle() ask open() before they write.
 */
#include "httpspeer.h"

#include <QFile>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QtEndian>

#include <nghttp2/nghttp2.h>

using Fields = QList<QPair<QByteArray, QByteArray>>;

// Where one request's answer goes: an HTTP/1.1 connection, or a stream of an HTTP/2 one.
class PeerOutput
{
public:
    virtual ~PeerOutput() = default;
    virtual bool open() const = 0; // the client still listens
    virtual void head(int status, const Fields& fields) = 0;
    virtual void data(const QByteArray& bytes, bool last) = 0;
    virtual void unendedHead(int status) = 0; // headers that never end, then the close
    virtual void close() = 0; // the connection, after what is written
    virtual void silence() {} // the connection from now on: no frame either way
};

namespace {
// An unreadable file gives an empty array, which later shows as a null certificate or key in
// start().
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

// The content-length matters over HTTP/1.1, where the connection stays open and nothing else marks
// the end of the text.
void sendPage(PeerOutput& output, int status, const QByteArray& text)
{
    output.head(status, {{"content-type", "text/plain"}, {"content-length", QByteArray::number(text.size())}});
    output.data(text, true);
}

class Http1Output : public PeerOutput
{
public:
    explicit Http1Output(QSslSocket* socket) : socket(socket) {}
    bool open() const override { return socket && socket->state() == QAbstractSocket::ConnectedState; }
    void head(int status, const Fields& fields) override
    {
        QByteArray head = statusLine(status);
        for (const auto& field : fields)
            head += field.first + ": " + field.second + "\r\n";
        socket->write(head + "\r\n");
    }
    // The last flag is not needed here: the client finds the end of the body by the content-length
    // sent in the head.
    void data(const QByteArray& bytes, bool) override { socket->write(bytes); }
    void unendedHead(int status) override
    {
        // The filler's value gets no line end, so the client is still inside the header when the
        // connection closes.
        socket->write(statusLine(status) + "content-type: application/octet-stream\r\nx-filler: ");
        close();
    }
    void close() override { socket->disconnectFromHost(); } // after what is written has gone

private:
    // Becomes null when the socket is deleted, which can happen while this output is held or
    // trickling; open() then returns false.
    QPointer<QSslSocket> socket;
};

// Frame types and flags of HTTP/2 (RFC 7540, section 6).
enum FrameType : quint8 { Data = 0, Headers = 1, RstStream = 3, Settings = 4, Ping = 6, GoAway = 7,
                          WindowUpdate = 8, Continuation = 9 };
constexpr quint8 endStreamFlag = 0x1;
constexpr quint8 ackFlag = 0x1;
constexpr quint8 endHeadersFlag = 0x4;
constexpr quint8 paddedFlag = 0x8;
constexpr quint8 priorityFlag = 0x20;
constexpr int frameHeaderSize = 9;
constexpr int maxFramePayload = 16384; // the least every client takes
constexpr quint16 maxConcurrentStreamsSetting = 0x3;
constexpr quint16 initialWindowSizeSetting = 0x4;
constexpr quint32 refusedStream = 0x7;
const QByteArray clientPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

// Big-endian, as HTTP/2 writes its numbers: the bytes 00 40 00 give 16384. The cast to quint8
// keeps a byte of 0x80 or more from being sign-extended into the higher bits.
quint32 readUInt(const char* p, int bytes)
{
    quint32 value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | quint8(p[i]);
    return value;
}

// The reverse of readUInt, filled from the last byte backwards: 16384 in 3 bytes gives 00 40 00.
// Bits that do not fit into the given bytes are dropped.
QByteArray uintBytes(quint32 value, int bytes)
{
    QByteArray out(bytes, 0);
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[i] = char(value & 0xff);
    return out;
}

// An HPACK integer with a prefix of prefixBits (RFC 7541, 5.1), the first byte's other bits 0.
QByteArray hpackInteger(quint32 value, int prefixBits)
{
    // A value below the limit fits into the first byte. Otherwise that byte holds the limit and
    // the rest follows in groups of 7 bits, lowest first, with the top bit set on all but the
    // last. With 7 prefix bits, 8 gives the single byte 8, and 200 gives 127 and then 73.
    const quint32 limit = (1u << prefixBits) - 1;
    if (value < limit)
        return QByteArray(1, char(value));
    QByteArray out(1, char(limit));
    value -= limit;
    while (value >= 128) {
        out += char((value % 128) + 128);
        value /= 128;
    }
    return out + char(value);
}

// A literal field, neither indexed nor Huffman coded: every decoder takes it.
QByteArray hpackField(const QByteArray& name, const QByteArray& value)
{
    // The leading 0 byte announces a literal with a new name that is not added to the table, so
    // sending needs no compression state. HTTP/2 requires lower-case field names.
    return QByteArray(1, 0) + hpackInteger(quint32(name.size()), 7) + name.toLower()
        + hpackInteger(quint32(value.size()), 7) + value;
}
}

// One HTTP/2 connection of the peer: the frames both ways, flow control for what it sends.
// A child of its socket.
class Http2Connection : public QObject
{
public:
    Http2Connection(QSslSocket* socket, HttpsPeer* peer, int number)
        : QObject(socket)
        , socket(socket)
        , peer(peer)
        , number(number)
    {
        // readRequests() finds this object by the name and casts it without a check, so no other
        // direct child of the socket may carry it.
        setObjectName(QStringLiteral("http2"));
        // The inflater keeps the client's header table for the whole connection, so there is one
        // per connection and not one per request.
        nghttp2_hd_inflate_new(&inflater);
        QByteArray settings;
        // A negative limit is not announced, and headersDone() then refuses no stream for it.
        if (peer->maxConcurrentStreams >= 0)
            settings += uintBytes(maxConcurrentStreamsSetting, 2) + uintBytes(quint32(peer->maxConcurrentStreams), 4);
        // Sent even when it holds no setting, because HTTP/2 wants SETTINGS as the first frame
        // from the server.
        frame(Settings, 0, 0, settings);
    }
    ~Http2Connection() override { nghttp2_hd_inflate_del(inflater); }

    void read()
    {
        input += socket->readAll();
        // A silent connection still empties its socket, but what the client sends is thrown away
        // and brings no reaction.
        if (silent) {
            input.clear();
            return;
        }
        // The client's first bytes must be the fixed preface. A shorter input stays in the buffer
        // until the next read; a different one ends the connection.
        if (!prefaceSeen) {
            if (input.size() < clientPreface.size())
                return;
            if (!input.startsWith(clientPreface)) {
                socket->abort();
                return;
            }
            input.remove(0, clientPreface.size());
            prefaceSeen = true;
        }
        while (input.size() >= frameHeaderSize) {
            const int length = int(readUInt(input.constData(), 3));
            // An incomplete frame stays in input, header included, and is parsed again from its
            // start when more bytes have come.
            if (input.size() < frameHeaderSize + length)
                return;
            const quint8 type = quint8(input.at(3));
            const quint8 flags = quint8(input.at(4));
            // The top bit of the stream number is reserved and must be ignored.
            const quint32 stream = readUInt(input.constData() + 5, 4) & 0x7fffffff;
            const QByteArray payload = input.mid(frameHeaderSize, length);
            input.remove(0, frameHeaderSize + length);
            handle(type, flags, stream, payload);
            // Handling a frame may have closed or aborted the connection; the frames still in the
            // buffer are then left alone.
            if (socket->state() != QAbstractSocket::ConnectedState)
                return;
        }
    }

    // A stream counts as open from the moment its request is accepted until its answer is out to
    // the end or the client resets it.
    bool streamOpen(quint32 id) const
    {
        return socket->state() == QAbstractSocket::ConnectedState && streams.contains(id);
    }

    void head(quint32 id, int status, const Fields& fields)
    {
        // The :status pseudo-field has to come before the ordinary fields. The block goes out as a
        // single frame, so it must stay within maxFramePayload.
        QByteArray block = hpackField(":status", QByteArray::number(status));
        for (const auto& field : fields)
            block += hpackField(field.first, field.second);
        frame(Headers, endHeadersFlag, id, block);
    }

    void data(quint32 id, const QByteArray& bytes, bool last)
    {
        Stream& stream = streams[id];
        // Bytes are queued first and leave through flush(), so a body larger than the flow-control
        // windows waits here for the client's WINDOW_UPDATE.
        stream.pending += bytes;
        stream.ends = stream.ends || last;
        flush();
    }

    // The block's first part, then CONTINUATION frames of a header that goes on, none ending it.
    void unendedHead(quint32 id, int status)
    {
        frame(Headers, 0, id, hpackField(":status", QByteArray::number(status)));
        // Opens a field whose value claims 1 MiB. The frames of 1000 bytes that follow belong to
        // that value, so the decoder keeps waiting for its end.
        const QByteArray filler = QByteArray(1, 0) + hpackInteger(8, 7) + "x-filler" + hpackInteger(1 << 20, 7);
        frame(Continuation, 0, id, filler);
        // Starts at 1 because the filler frame above is the first CONTINUATION: a
        // continuationFrames of 5 gives that one and four more.
        for (int i = 1; i < peer->continuationFrames; ++i)
            frame(Continuation, 0, id, QByteArray(1000, 'f'));
        close();
    }

    void close() { socket->disconnectFromHost(); }
    void silence() { silent = true; }

private:
    struct Stream {
        qint64 window = 0;
        QByteArray pending;
        bool ends = false;
    };

    // All outgoing frames pass here, so this one check is enough to make a silent connection mute,
    // including its answers to PING and SETTINGS.
    void frame(quint8 type, quint8 flags, quint32 stream, const QByteArray& payload)
    {
        if (silent)
            return;
        socket->write(uintBytes(quint32(payload.size()), 3) + char(type) + char(flags) + uintBytes(stream, 4) + payload);
    }

    void handle(quint8 type, quint8 flags, quint32 stream, const QByteArray& payload)
    {
        switch (type) {
        case Settings:
            // An acknowledgement must not be acknowledged again, or both sides would go on
            // answering each other.
            if (!(flags & ackFlag))
                takeSettings(payload);
            break;
        case Ping:
            if (!(flags & ackFlag))
                frame(Ping, ackFlag, 0, payload);
            break;
        case WindowUpdate:
            if (payload.size() == 4)
                widen(stream, readUInt(payload.constData(), 4) & 0x7fffffff);
            break;
        case RstStream:
            // Dropping the stream discards its pending bytes and makes open() false for its
            // output. It may have been the last one a GOAWAY was waiting for, hence the call of
            // ended().
            streams.remove(stream);
            ended();
            break;
        case Headers:
            startHeaders(flags, stream, payload);
            break;
        case Continuation:
            // Header blocks share the connection's compression state, so a split block is put
            // together before it is inflated.
            block += payload;
            if (flags & endHeadersFlag)
                headersDone();
            break;
        default:
            break; // DATA (a GET has none), PRIORITY, GOAWAY
        }
    }

    void takeSettings(const QByteArray& payload)
    {
        // Each setting takes 6 bytes, 2 for its number and 4 for its value; an incomplete rest is
        // ignored.
        for (int at = 0; at + 6 <= payload.size(); at += 6) {
            const quint32 id = readUInt(payload.constData() + at, 2);
            const qint64 value = readUInt(payload.constData() + at + 2, 4);
            if (id == initialWindowSizeSetting) {
                // A new initial window shifts the open streams by the difference, and a window may
                // become negative. One that has sent 60000 of 65535 bytes has 5535 left; a new
                // value of 16384 makes that -43616, and send() waits until updates lift it above
                // 0. The connection's window is not affected.
                for (Stream& open : streams)
                    open.window += value - streamWindow;
                streamWindow = value;
            }
        }
        frame(Settings, ackFlag, 0, QByteArray());
        flush();
    }

    void widen(quint32 stream, quint32 increment)
    {
        // Stream 0 stands for the whole connection. An update for a stream already answered is
        // normal, since the client may send it late, and is ignored.
        if (stream == 0)
            connectionWindow += increment;
        else if (streams.contains(stream))
            streams[stream].window += increment;
        flush();
    }

    void startHeaders(quint8 flags, quint32 stream, QByteArray payload)
    {
        int padding = 0;
        // The padding length comes before the 5 priority bytes, and the padding itself lies at the
        // end, so the front is removed in this order and the end is chopped afterwards.
        if (flags & paddedFlag) {
            padding = quint8(payload.at(0));
            payload.remove(0, 1);
        }
        if (flags & priorityFlag)
            payload.remove(0, 5);
        payload.chop(padding);
        block = payload;
        blockStream = stream;
        if (flags & endHeadersFlag)
            headersDone();
    }

    void headersDone()
    {
        HttpsPeer::Request request;
        request.http2 = true;
        request.connection = number;
        const auto* in = reinterpret_cast<const uint8_t*>(block.constData());
        size_t left = size_t(block.size());
        // Each call yields at most one field, so the loop runs until the inflater reports the end
        // of the block.
        for (;;) {
            nghttp2_nv field;
            int inflated = 0;
            const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &field, &inflated, in, left, 1);
            if (used < 0) {
                socket->abort();
                return;
            }
            in += used;
            left -= size_t(used);
            if (inflated & NGHTTP2_HD_INFLATE_EMIT) {
                const QByteArray name(reinterpret_cast<const char*>(field.name), int(field.namelen));
                const QByteArray value(reinterpret_cast<const char*>(field.value), int(field.valuelen));
                if (name == ":path")
                    request.path = value;
                else if (name == "range")
                    request.range = value;
            }
            if (inflated & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater);
                break;
            }
            if (left == 0 && !(inflated & NGHTTP2_HD_INFLATE_EMIT))
                break;
        }
        block.clear();
        const quint32 id = blockStream;
        // Asked after the inflating, not before: a block that is skipped would leave the header
        // table out of step with the client's, and later requests would decode wrongly.
        if (goneAway)
            return; // above the GOAWAY's last stream: not processed
        // With a limit of 2 and two answers unfinished, the third stream is reset. It is neither
        // logged nor counted in requests. The refused-stream code tells the client that nothing
        // was processed, so it may send the request again.
        if (peer->maxConcurrentStreams >= 0 && streams.size() >= peer->maxConcurrentStreams) {
            frame(RstStream, 0, id, uintBytes(refusedStream, 4));
            return;
        }
        streams[id].window = streamWindow;
        ++requests;
        // The GOAWAY names the current stream as the last one, so this request is still answered
        // while later ones are ignored.
        if (peer->goAwayAfterRequests > 0 && requests >= peer->goAwayAfterRequests) {
            goneAway = true;
            frame(GoAway, 0, 0, uintBytes(id, 4) + uintBytes(0, 4));
        }
        peer->takeRequest(std::make_shared<StreamOutput>(this, id), request);
    }

    // Sends what the windows allow, each stream in turn.
    void flush()
    {
        // A finished stream is erased during the walk, so the iterator is taken from erase() and
        // not incremented.
        for (auto it = streams.begin(); it != streams.end();) {
            if (send(it.key(), it.value()))
                it = streams.erase(it);
            else
                ++it;
        }
        ended();
    }

    // Whether the stream's answer is out to its end.
    bool send(quint32 id, Stream& stream)
    {
        // A frame takes the least of maxFramePayload, the pending bytes and both windows. With
        // 40000 bytes pending and windows of 65535, frames of 16384, 16384 and 7232 bytes go out,
        // and the third carries the end flag if the answer is complete.
        while (!stream.pending.isEmpty() && connectionWindow > 0 && stream.window > 0) {
            const qint64 room = qMin(connectionWindow, stream.window);
            const int n = int(qMin<qint64>(qMin<qint64>(maxFramePayload, stream.pending.size()), room));
            const bool last = stream.ends && n == stream.pending.size();
            frame(Data, last ? endStreamFlag : 0, id, stream.pending.left(n));
            stream.pending.remove(0, n);
            connectionWindow -= n;
            stream.window -= n;
            if (last)
                return true;
        }
        if (!stream.pending.isEmpty() || !stream.ends)
            return false;
        // Reached when the answer ends with nothing left to send, as with an empty body. An empty
        // DATA frame uses no window, so it can go out even when the windows are at 0.
        frame(Data, endStreamFlag, id, QByteArray());
        return true;
    }

    // After a GOAWAY the connection closes once its last answer is out.
    void ended()
    {
        if (goneAway && streams.isEmpty())
            close();
    }

    class StreamOutput : public PeerOutput
    {
    public:
        StreamOutput(Http2Connection* connection, quint32 id) : connection(connection), id(id) {}
        bool open() const override { return connection && connection->streamOpen(id); }
        void head(int status, const Fields& fields) override { connection->head(id, status, fields); }
        void data(const QByteArray& bytes, bool last) override { connection->data(id, bytes, last); }
        void unendedHead(int status) override { connection->unendedHead(id, status); }
        // Closes the whole connection, so the other streams on it lose their answers too.
        void close() override { connection->close(); }
        void silence() override { connection->silence(); }

    private:
        // Null once the connection is gone, as the output may still be held or trickling then.
        QPointer<Http2Connection> connection;
        quint32 id;
    };

    QSslSocket* socket;
    HttpsPeer* peer;
    int number;
    nghttp2_hd_inflater* inflater = nullptr;
    QByteArray input;
    bool prefaceSeen = false;
    QByteArray block; // of a header block not yet ended
    quint32 blockStream = 0;
    QMap<quint32, Stream> streams; // processed, not yet answered to the end
    qint64 connectionWindow = 65535;
    qint64 streamWindow = 65535;
    int requests = 0;
    bool goneAway = false;
    bool silent = false;
};

HttpsPeer::HttpsPeer(const QString& certificatePath, const QString& keyPath, QObject* parent)
    : QTcpServer(parent)
    , certificate(readAll(certificatePath))
    , key(readAll(keyPath), QSsl::Ec)
{
}

bool HttpsPeer::start()
{
    // Port 0 lets the system choose a free port, so host() is meaningful only after this has
    // succeeded.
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
    // Connections are numbered from 1 in the order they arrive; Request::connection carries the
    // number, so the log shows which requests shared one.
    const int number = ++accepted;
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    if (http2Offered) {
        // Taken after the certificate and key are set, because setSslConfiguration() replaces the
        // whole configuration. It must also happen before the handshake starts, in which the
        // protocol is agreed.
        QSslConfiguration configuration = socket->sslConfiguration();
        configuration.setAllowedNextProtocols({QSslConfiguration::ALPNProtocolHTTP2,
                                               QSslConfiguration::NextProtocolHttp1_1});
        socket->setSslConfiguration(configuration);
    }
    connect(socket, &QSslSocket::encrypted, this, [this, socket, number] { encrypted(socket, number); });
    connect(socket, &QSslSocket::readyRead, this, [this, socket, number] { readRequests(socket, number); });
    // The signal can come while a read of this socket is still running. Deferred deletion keeps
    // the socket and its Http2Connection alive until that has returned.
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    socket->startServerEncryption();
}

void HttpsPeer::encrypted(QSslSocket* socket, int connection)
{
    // The Http2Connection has to exist before the first bytes are read. Without it the HTTP/2
    // preface would be parsed as an HTTP/1.1 request for the path "*".
    if (socket->sslConfiguration().nextNegotiatedProtocol() == QSslConfiguration::ALPNProtocolHTTP2)
        new Http2Connection(socket, this, connection);
}

// Over HTTP/1.1 one request at a time per connection: the client sends the next only after an answer.
void HttpsPeer::readRequests(QSslSocket* socket, int connection)
{
    // Not a Q_OBJECT class, so found by its name.
    if (auto* http2 = socket->findChild<QObject*>(QStringLiteral("http2"), Qt::FindDirectChildrenOnly)) {
        static_cast<Http2Connection*>(http2)->read();
        return;
    }
    // An unfinished request is kept in a property of the socket between two signals, and so goes
    // away together with the socket.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    int end;
    while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        buffer.remove(0, end + 4);
        Request request;
        // The second word of the request line: "GET /a.bin HTTP/1.1" gives "/a.bin". The lines
        // keep their '\r', which trimmed() removes from the range.
        request.path = lines.value(0).split(' ').value(1);
        request.connection = connection;
        for (const QByteArray& line : lines) {
            if (line.toLower().startsWith("range:"))
                request.range = line.mid(6).trimmed();
        }
        log.append(request);
        answer(std::make_shared<Http1Output>(socket), int(log.size()) - 1);
    }
    socket->setProperty("buffer", buffer);
}

void HttpsPeer::takeRequest(const std::shared_ptr<PeerOutput>& output, const Request& request)
{
    log.append(request);
    answer(output, int(log.size()) - 1);
}

void HttpsPeer::answer(const std::shared_ptr<PeerOutput>& output, int logIndex)
{
    QList<Answer>& answers = scripts[log.at(logIndex).path];
    // Each request uses up one scripted answer of its path, and after the last the file is served
    // normally. With NotFound scripted once, the first request gets 404 and the next one the file.
    const Answer next = answers.isEmpty() ? Answer::Serve : answers.takeFirst();
    if (next == Answer::HoldUntilOthers) {
        held.append(Held{output, logIndex});
    } else {
        serve(output, logIndex, next);
    }
    // Runs after every request, since the one just logged may be the other path that a held answer
    // waits for.
    releaseHeld();
}

void HttpsPeer::releaseHeld()
{
    for (int i = 0; i < held.size();) {
        QSet<QByteArray> others;
        for (const Request& request : qAsConst(log)) {
            // Counts different paths over the whole log, earlier requests included. With a
            // holdCount of 2, a held "/a" goes out once "/b" and "/c" have been asked for; "/b"
            // twice is not enough.
            if (request.path != log.at(held.at(i).logIndex).path)
                others.insert(request.path);
        }
        if (others.size() < holdCount) {
            ++i;
            continue;
        }
        // takeAt() moves the next entry to position i, so i stays as it is.
        const Held release = held.takeAt(i);
        serve(release.output, release.logIndex, Answer::Serve);
    }
}

void HttpsPeer::serve(const std::shared_ptr<PeerOutput>& output, int logIndex, Answer answer)
{
    Request& request = log[logIndex];
    if (answer == Answer::NeverAnswer || !output->open())
        return;
    if (answer == Answer::CloseBeforeAnswer) {
        output->close();
        return;
    }
    if (answer == Answer::ServiceUnavailable) {
        request.status = 503;
        sendPage(*output, 503, "busy\n");
        return;
    }
    const auto file = files.constFind(request.path);
    // A path without a file is a 404 whatever was scripted, except for the answers handled above.
    if (answer == Answer::NotFound || file == files.constEnd()) {
        request.status = 404;
        sendPage(*output, 404, "not here\n");
        return;
    }
    if (answer == Answer::UnendedHeaders) {
        output->unendedHead(200);
        return;
    }
    qint64 first = 0;
    qint64 last = file->size() - 1;
    // "bytes=100-199" gives 100 to 199, cut to the end of the file, and "bytes=100-" runs to the
    // end. When ranges are not honoured, the header is ignored and the whole file goes out with
    // 200.
    const bool ranged = rangesHonoured && request.range.startsWith("bytes=");
    if (ranged) {
        const QList<QByteArray> bounds = request.range.mid(6).split('-');
        first = bounds.value(0).toLongLong();
        if (!bounds.value(1).isEmpty())
            last = qMin(last, bounds.value(1).toLongLong());
    }
    // Starts at byte 1 whatever the client asked for, and the content-range below says so
    // truthfully.
    if (answer == Answer::OtherPart)
        first = 1;
    // The second condition lets an empty file through when it is asked for from its start.
    if (first >= file->size() && first > 0) {
        request.status = 416;
        sendPage(*output, 416, "range\n");
        return;
    }
    // Halves the part but leaves at least one byte: 100 to 199 becomes 100 to 149. The
    // content-length and content-range describe the shortened part, so the answer is consistent in
    // itself.
    if (answer == Answer::ShortPart)
        last = first + qMax<qint64>(1, (last - first + 1) / 2) - 1;
    const QByteArray body = file->mid(int(first), int(last - first + 1));
    request.status = ranged || first > 0 || answer == Answer::ShortPart ? 206 : 200;
    Fields fields{{"content-type", "application/octet-stream"},
                  {"etag", '"' + QByteArray::number(qHash(*file), 16) + '"'},
                  {"content-length", QByteArray::number(body.size())}};
    if (request.status == 206)
        fields.append({"content-range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last)
                                            + '/' + QByteArray::number(file->size())});
    output->head(request.status, fields);
    if (answer == Answer::Trickle) {
        trickle(output, body);
        return;
    }
    // The head has promised the full length, but half is queued: 500 bytes of 1001. CutMidBody
    // then closes. StallMidBody leaves the connection open, and over HTTP/2 it still answers PING.
    // SilenceMidBody stops that as well; over HTTP/1.1, where silence() does nothing, it equals a
    // stall.
    if (answer == Answer::CutMidBody || answer == Answer::StallMidBody || answer == Answer::SilenceMidBody) {
        output->data(body.left(body.size() / 2), false);
        if (answer == Answer::CutMidBody)
            output->close();
        if (answer == Answer::SilenceMidBody)
            output->silence();
        return;
    }
    output->data(body, true);
}

// Until the client gives up on the connection.
void HttpsPeer::trickle(std::shared_ptr<PeerOutput> output, QByteArray rest)
{
    if (!output->open() || rest.isEmpty())
        return;
    // One byte every 20 ms, about 50 a second; the last one carries the end mark.
    output->data(rest.left(1), rest.size() == 1);
    rest.remove(0, 1);
    // The copied shared pointer keeps the output alive until the next step, and with this as
    // context the timer does not fire after the peer is destroyed.
    QTimer::singleShot(20, this, [this, output, rest] { trickle(output, rest); });
}
